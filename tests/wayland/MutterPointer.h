#pragma once

#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QPoint>

#include <initializer_list>
#include <iterator>
#include <optional>

// Moves the desktop's real pointer through mutter's own remote-desktop service, which places it
// in the coordinates of a screen cast of the monitor that the service's session records; types on
// the session's own keyboard too.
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

    // A shortcut on the session's keyboard: the keys (evdev codes) go down in turn and come up in
    // the reverse order. The keyboard comes with its first key, which no window receives: a Shift
    // goes first.
    bool chord(std::initializer_list<quint32> downs)
    {
        constexpr quint32 Shift = 42;
        if (!m_typed && !(key(Shift, true) && key(Shift, false)))
            return false;
        m_typed = true;
        for (const quint32 code : downs) {
            if (!key(code, true))
                return false;
        }
        for (auto code = std::rbegin(downs); code != std::rend(downs); ++code) {
            if (!key(*code, false))
                return false;
        }
        return true;
    }

private:
    bool key(quint32 code, bool pressed)
    {
        return m_session->call("NotifyKeyboardKeycode", code, pressed).type() ==
            QDBusMessage::ReplyMessage;
    }

    std::optional<QDBusInterface> m_session;
    bool m_typed = false;
    QString m_stream;
};
