/*
 * Holds at most one page request and hands it to the view as a JSON object in window.__velkoOpen,
 * followed by a 'velko-open' event. open() replaces any waiting request and tries at once. Nothing
 * here listens for the view, so flush() must be called again once a view is set or has loaded.
 */
#include "app/PageNavigator.h"

#include "ui/PageView.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

PageNavigator::PageNavigator(std::chrono::milliseconds expiry, QObject *parent)
    : QObject(parent)
    , m_expiry(expiry)
{ }

void PageNavigator::setView(PageView *view)
{
    m_view = view;
}

void PageNavigator::open(const Page &page)
{
    m_pending = page;
    flush();
}

void PageNavigator::flush()
{
    if (!m_pending || !m_view || m_view->isLoading())
        return;
    QJsonObject map;
    for (auto it = m_pending->cbegin(); it != m_pending->cend(); ++it)
        map.insert(it.key(), it.value());
    // Cleared before evaluating so that a later flush() cannot hand the same page over twice.
    m_pending.reset();
    const QString json = QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact));
    m_view->evaluate(QStringLiteral("window.__velkoOpen = %1; "
                                    "window.dispatchEvent(new Event('velko-open'));")
                         .arg(json));
}

void PageNavigator::reopenAfterReload(const QString &section)
{
    const Page page {{QStringLiteral("page"), QStringLiteral("settings")},
                     {QStringLiteral("section"), section}};
    // Only parked, not flushed: the page waits for the reload, and the timer drops it if nothing
    // took it first.
    m_pending = page;
    QTimer::singleShot(m_expiry, this, [this, page] {
        if (m_pending == page)
            m_pending.reset();
    });
}
