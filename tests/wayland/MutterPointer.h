#pragma once

#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QPoint>

#include <optional>

// Moves the desktop's real pointer through mutter's own remote-desktop service, which places it
// in the coordinates of a screen cast of the monitor that the service's session records.
class MutterPointer
{
public:
    MutterPointer()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QDBusInterface remote("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                              "org.gnome.Mutter.RemoteDesktop", bus);
        const QDBusReply<QDBusObjectPath> session = remote.call("CreateSession");
        if (!session.isValid())
            return;
        m_session.emplace("org.gnome.Mutter.RemoteDesktop", session.value().path(),
                          "org.gnome.Mutter.RemoteDesktop.Session", bus);
        const QString id = m_session->property("SessionId").toString();
        QDBusInterface cast("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                            "org.gnome.Mutter.ScreenCast", bus);
        const QDBusReply<QDBusObjectPath> castSession =
            cast.call("CreateSession", QVariantMap {{"remote-desktop-session-id", id}});
        if (!castSession.isValid())
            return;
        QDBusInterface recorder("org.gnome.Mutter.ScreenCast", castSession.value().path(),
                                "org.gnome.Mutter.ScreenCast.Session", bus);
        const QDBusReply<QDBusObjectPath> stream =
            recorder.call("RecordMonitor", QString(), QVariantMap());
        if (!stream.isValid())
            return;
        m_stream = stream.value().path();
        const QDBusMessage started = m_session->call("Start");
        if (started.type() != QDBusMessage::ReplyMessage)
            m_stream.clear();
    }
    ~MutterPointer()
    {
        if (m_session)
            m_session->call("Stop");
    }
    bool ready() const { return !m_stream.isEmpty(); }
    bool moveTo(QPoint point)
    {
        return m_session
                   ->call("NotifyPointerMotionAbsolute", m_stream, double(point.x()),
                          double(point.y()))
                   .type() == QDBusMessage::ReplyMessage;
    }

private:
    std::optional<QDBusInterface> m_session;
    QString m_stream;
};
