/*
 * Discards a hidden page after the timer's delay and makes it active again when it is shown.
 * loadFinished clears the resting flag and emits woke once the reloaded page is active.
 */
#include "ui/PageRest.h"

#include <QWebEnginePage>

PageRest::PageRest(QWebEnginePage *page, std::chrono::milliseconds delay)
    : QObject(page)
    , m_page(page)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(delay);
    connect(&m_timer, &QTimer::timeout, this, &PageRest::rest);
    connect(page, &QWebEnginePage::visibleChanged, this, &PageRest::follow);
    // A page that loads while hidden, as it does when the application starts in the tray, rests
    // once it is there.
    connect(page, &QWebEnginePage::loadFinished, this, [this] {
        if (m_page->lifecycleState() == QWebEnginePage::LifecycleState::Active) {
            m_resting = false;
            Q_EMIT woke();
        }
        follow(m_page->isVisible());
    });
    follow(page->isVisible());
}

void PageRest::follow(bool visible)
{
    if (!visible) {
        // Started once per hidden spell and only for an active page, so repeated hide signals do
        // not push the delay back.
        if (!m_timer.isActive() &&
            m_page->lifecycleState() == QWebEnginePage::LifecycleState::Active)
            m_timer.start();
        return;
    }
    m_timer.stop();
    if (m_page->lifecycleState() != QWebEnginePage::LifecycleState::Active)
        m_page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
}

void PageRest::rest()
{
    // The page may have been shown again, or never given an address; either way it is left as it
    // is.
    if (m_page->isVisible() || m_page->url().isEmpty())
        return;
    m_resting = true;
    m_page->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
}
