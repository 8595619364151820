#pragma once

#include "ui/PageView.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>

// Carries navigation to the pipeline's page: a page asked for while no view shows the page, or
// while it loads, waits and is handed over once it can be (window.__velkoOpen and the event
// 'velko-open'); a settings section to reopen after a reload waits a limited time for it.
// Main thread only.
class PageNavigator : public QObject
{
    Q_OBJECT

public:
    using Page = QMap<QString, QString>;

    explicit PageNavigator(std::chrono::milliseconds expiry, QObject *parent = nullptr);

    // The view showing the pipeline's page, held weakly.
    void setView(PageView *view);
    PageView *view() const { return m_view; }

    std::optional<Page> pending() const { return m_pending; }
    void setPending(const std::optional<Page> &page) { m_pending = page; }

    // Shows `page` now or as soon as the view can.
    void open(const Page &page);
    // Hands a waiting page to the view when it is there and loaded.
    void flush();
    // The settings section to show again once the page has reloaded, unless it expires first.
    void reopenAfterReload(const QString &section);

private:
    std::chrono::milliseconds m_expiry;
    QPointer<PageView> m_view;
    std::optional<Page> m_pending;
};
