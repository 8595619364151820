#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <mutex>
#include <optional>

// Hears the end of one screen-cast portal session, which the desktop may close at any time (the
// user stopped sharing in the desktop's own indicator, the monitor went away). The portal's signal
// comes on a thread of the watch's own, since the recording's threads run no events.
class PortalSessionWatch : public QObject
{
    Q_OBJECT

public:
    PortalSessionWatch(const QDBusConnection &bus, const QString &session);
    ~PortalSessionWatch() override;

    // Set once the desktop closed the session. Any thread.
    std::optional<QString> failure() const;

private Q_SLOTS:
    void onClosed(const QVariantMap &details);

private:
    QDBusConnection m_bus;
    const QString m_session;
    QThread m_thread;
    mutable std::mutex m_mutex;
    std::optional<QString> m_failure;
};
