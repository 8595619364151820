#pragma once

#include "platform/GlobalShortcut.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QVariantMap>

#include <functional>
#include <memory>

// The record shortcut through the desktop portal's global shortcuts, where a Wayland desktop
// offers them: bound once in a session of this process, suggested as the application's own
// combination, which the desktop may let the user change. Created on the main thread; presses
// arrive there.
class PortalGlobalShortcut : public QObject, public GlobalShortcut
{
    Q_OBJECT

public:
    // Empty when the desktop has no global-shortcuts portal.
    static std::unique_ptr<PortalGlobalShortcut>
    create(Qt::Key key, Qt::KeyboardModifiers modifiers, ShortcutPurpose purpose,
           std::function<void()> onPressed, std::function<void()> onBound);
    ~PortalGlobalShortcut() override;

    // The portal's own description of the trigger, once it has said what it bound.
    QString boundKeys() const override { return m_bound; }

    // The combination in the portal's notation ("CTRL+ALT+LOGO+r").
    static QString trigger(Qt::Key key, Qt::KeyboardModifiers modifiers);

private Q_SLOTS:
    void onSessionCreated(uint code, const QVariantMap &results);
    void onShortcutsBound(uint code, const QVariantMap &results);
    // ShortcutsChanged (session, shortcuts): the user chose other keys.
    void onShortcutsChanged(const QDBusMessage &message);
    // Activated (session, shortcut, timestamp, options).
    void onActivated(const QDBusMessage &message);

private:
    PortalGlobalShortcut(QString trigger, ShortcutPurpose purpose, std::function<void()> onPressed,
                         std::function<void()> onBound);
    // Takes the trigger's description of this shortcut from a list of the session's shortcuts,
    // if it is among them; true when it was.
    bool takeBound(const QVariant &shortcuts);
    void setBound(const QString &keys);
    // What is bound: this shortcut, suggested as its trigger.
    QVariant wanted() const;
    // The session's token for `trigger`, the same in every run: Plasma 5 keeps a session's
    // shortcuts under its token, where the keys the user chose survive a restart (and a new
    // token would find the keys still held by the last run's), and shows the token in its
    // shortcut settings.
    static QString sessionToken(const QString &trigger);
    void start();
    // Sends `method` with `options`, the answer going to `slot` (Response's signature) if any.
    void request(const QString &method, const QVariantList &arguments, QVariantMap options,
                 const char *slot);

    QDBusConnection m_bus;
    QString m_trigger;
    ShortcutPurpose m_purpose;
    std::function<void()> m_onPressed;
    std::function<void()> m_onBound;
    QString m_session;
    QString m_bound;
};
