/*
 * Binds one global shortcut through the desktop portal on the session bus. create first checks the
 * GlobalShortcuts version; start then subscribes to Activated and ShortcutsChanged and sends
 * CreateSession. Each request's Response comes to a slot that is connected to the request path
 * built from a fresh token. A created session either already holds the shortcut, or the shortcut
 * is sent to BindShortcuts. Every report of what is bound goes through takeBound and setBound,
 * which calls onBound only when the keys change, and presses pass only when both session and id
 * match.
 */
#include "platform/linux/wayland/PortalGlobalShortcut.h"

#include "platform/linux/wayland/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QKeySequence>

// Last: its macros would rename Qt's own words.
#include <X11/Xlib.h>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// Reads the interface's version property, blocking for at most 3 seconds. An error reply, an empty
// answer or version 0 all count as no portal. The value arrives wrapped in a QDBusVariant.
bool portalOffersShortcuts(const QDBusConnection &bus)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    message << shortcuts << QStringLiteral("version");
    const QDBusMessage reply = bus.call(message, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
        reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt() >= 1;
}

// One shortcut of BindShortcuts: a(sa{sv}).
struct Shortcut
{
    // Compared with m_purpose.id to find this shortcut in the portal's lists.
    QString id;
    QVariantMap properties;
};

// Marshalled as a struct (sa{sv}). Both directions are needed for qDBusRegisterMetaType.
QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// Lets a Shortcut list go into a QVariant, as wanted() does.
Q_DECLARE_METATYPE(Shortcut)

std::unique_ptr<PortalGlobalShortcut>
PortalGlobalShortcut::create(Qt::Key key, Qt::KeyboardModifiers modifiers, ShortcutPurpose purpose,
                             std::function<void()> onPressed, std::function<void()> onBound)
{
    // Gives null without the portal. The constructor is private, hence the plain new.
    if (!portalOffersShortcuts(QDBusConnection::sessionBus()))
        return {};
    std::unique_ptr<PortalGlobalShortcut> shortcut(new PortalGlobalShortcut(
        trigger(key, modifiers), std::move(purpose), std::move(onPressed), std::move(onBound)));
    shortcut->start();
    return shortcut;
}

PortalGlobalShortcut::PortalGlobalShortcut(QString trigger, ShortcutPurpose purpose,
                                           std::function<void()> onPressed,
                                           std::function<void()> onBound)
    : m_bus(QDBusConnection::sessionBus())
    , m_trigger(std::move(trigger))
    , m_purpose(std::move(purpose))
    , m_onPressed(std::move(onPressed))
    , m_onBound(std::move(onBound))
{
    // Registers the element and the list before any call marshals them.
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
}

QVariant PortalGlobalShortcut::wanted() const
{
    // A one-element list whose preferred_trigger comes from trigger().
    return QVariant::fromValue(
        QList<Shortcut> {{m_purpose.id,
                          {{QStringLiteral("description"), m_purpose.description},
                           {QStringLiteral("preferred_trigger"), m_trigger}}}});
}

PortalGlobalShortcut::~PortalGlobalShortcut()
{
    // An empty path means no session was made, or it was refused. NoBlock sends Close without
    // waiting for a reply.
    if (m_session.isEmpty())
        return;
    m_bus.call(QDBusMessage::createMethodCall(portalService, m_session,
                                              QStringLiteral("org.freedesktop.portal.Session"),
                                              QStringLiteral("Close")),
               QDBus::NoBlock);
}

QString PortalGlobalShortcut::trigger(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QStringList parts;
    // Modifiers always come in the order CTRL, ALT, SHIFT, LOGO: Ctrl+Alt+Meta+R gives
    // "CTRL+ALT+LOGO+r".
    if (modifiers & Qt::ControlModifier)
        parts << QStringLiteral("CTRL");
    if (modifiers & Qt::AltModifier)
        parts << QStringLiteral("ALT");
    if (modifiers & Qt::ShiftModifier)
        parts << QStringLiteral("SHIFT");
    if (modifiers & Qt::MetaModifier)
        parts << QStringLiteral("LOGO");
    // A character key by its key symbol's name ("period", not "."): Qt's keys and the symbols
    // share the codes of Latin-1, the symbols' letters being the small ones.
    const char *symbol = key >= Qt::Key_Space && key <= Qt::Key_ydiaeresis
        ? XKeysymToString(QChar(key).toLower().unicode())
        : nullptr;
    // Keys outside Latin-1 fall back to Qt's portable text in lower case: F5 gives "f5".
    parts << (symbol ? QString::fromLatin1(symbol)
                     : QKeySequence(key).toString(QKeySequence::PortableText).toLower());
    return parts.join(QLatin1Char('+'));
}

QString PortalGlobalShortcut::sessionToken(const QString &trigger)
{
    // '+' becomes '_', ASCII letters and digits stay, and anything else becomes its code in hex:
    // "CTRL+ALT+LOGO+r" gives the prefix followed by "CTRL_ALT_LOGO_r".
    QString token = QStringLiteral("Velko_AI_");
    for (const QChar c : trigger) {
        if (c == QLatin1Char('+'))
            token += QLatin1Char('_');
        else if (c.isLetterOrNumber() && c.unicode() < 0x80)
            token += c;
        else
            token += QString::number(c.unicode(), 16);
    }
    return token;
}

void PortalGlobalShortcut::start()
{
    // The signals carry the session's path and are filtered in their slots.
    m_bus.connect(portalService, portalPath, shortcuts, QStringLiteral("Activated"), this,
                  SLOT(onActivated(QDBusMessage)));
    m_bus.connect(portalService, portalPath, shortcuts, QStringLiteral("ShortcutsChanged"), this,
                  SLOT(onShortcutsChanged(QDBusMessage)));
    const QString token = sessionToken(m_trigger);
    // The path the portal will give a session with this token; the answer's session_handle
    // replaces it where given.
    m_session = PortalRequest::objectPath(m_bus, QStringLiteral("session"), token);
    // Plasma 5's portal binds the shortcuts a session is created with and no others; the
    // portals that follow the interface's description ignore them.
    request(
        QStringLiteral("CreateSession"), {},
        {{QStringLiteral("session_handle_token"), token}, {QStringLiteral("shortcuts"), wanted()}},
        SLOT(onSessionCreated(uint, QVariantMap)));
}

void PortalGlobalShortcut::request(const QString &method, const QVariantList &arguments,
                                   QVariantMap options, const char *slot)
{
    // Each request gets a new handle_token. Response is listened for on the path that token
    // implies before the call is sent. The reply itself is not waited for; the answer comes
    // through `slot` alone.
    const QString token = PortalRequest::newToken();
    options.insert(QStringLiteral("handle_token"), token);
    if (slot)
        m_bus.connect(portalService,
                      PortalRequest::objectPath(m_bus, QStringLiteral("request"), token),
                      QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"),
                      this, slot);
    QDBusMessage message =
        QDBusMessage::createMethodCall(portalService, portalPath, shortcuts, method);
    message.setArguments(QVariantList(arguments) << options);
    m_bus.asyncCall(message);
}

void PortalGlobalShortcut::onSessionCreated(uint code, const QVariantMap &results)
{
    if (code != PortalRequest::success) {
        // Clearing the path means the destructor closes nothing and the signal slots ignore
        // everything.
        m_session.clear();
        return;
    }
    m_session = results.value(QStringLiteral("session_handle"), m_session).toString();
    // Already bound as the session was created: binding again would only open the desktop's
    // shortcut settings, at every start.
    if (takeBound(results.value(QStringLiteral("shortcuts"))))
        return;
    // The desktop may ask the user to confirm; the answer says which keys it bound.
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(m_session)), wanted(), QString()}, {},
            SLOT(onShortcutsBound(uint, QVariantMap)));
}

void PortalGlobalShortcut::onShortcutsBound(uint code, const QVariantMap &results)
{
    // A refusal, or a list without this shortcut, clears m_bound, which onBound reports as
    // unbound.
    if (code != PortalRequest::success || !takeBound(results.value(QStringLiteral("shortcuts"))))
        setBound({});
}

void PortalGlobalShortcut::onShortcutsChanged(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    // Changes in other sessions are ignored.
    if (arguments.size() < 2 || arguments.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    if (!takeBound(arguments.at(1)))
        setBound({});
}

bool PortalGlobalShortcut::takeBound(const QVariant &shortcuts)
{
    // The list arrives as a QDBusArgument of a(sa{sv}) and is read with qdbus_cast. Only the entry
    // with this purpose's id counts, and its trigger_description may be empty.
    if (!shortcuts.canConvert<QDBusArgument>())
        return false;
    for (const Shortcut &shortcut : qdbus_cast<QList<Shortcut>>(shortcuts.value<QDBusArgument>())) {
        if (shortcut.id == m_purpose.id) {
            setBound(shortcut.properties.value(QStringLiteral("trigger_description")).toString());
            return true;
        }
    }
    return false;
}

void PortalGlobalShortcut::setBound(const QString &keys)
{
    // The callback runs only on a real change, so repeated reports of the same keys stay silent.
    if (keys == m_bound)
        return;
    m_bound = keys;
    if (m_onBound)
        m_onBound();
}

void PortalGlobalShortcut::onActivated(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    const QString session = arguments.at(0).value<QDBusObjectPath>().path();
    // Presses of other sessions or other shortcuts are dropped.
    if (session == m_session && arguments.at(1).toString() == m_purpose.id && m_onPressed)
        m_onPressed();
}
