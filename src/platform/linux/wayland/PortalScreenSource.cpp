#include "platform/linux/wayland/PortalScreenSource.h"

#include "platform/linux/wayland/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QSettings>

#include <chrono>
#include <mutex>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");

// Source types and cursor modes of the screen-cast portal.
constexpr uint monitorSource = 1;
constexpr uint cursorHidden = 1;
constexpr uint cursorEmbedded = 2;
constexpr uint cursorMetadata = 4;
// Remembered until the user revokes it, across restarts.
constexpr uint persistUntilRevoked = 2;

// Quick calls; those that may show the chooser wait for the user.
constexpr auto quickCall = 10s;
constexpr auto userChoice = 180s;

std::optional<uint> property(const QDBusConnection &bus, const QString &name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    message << screenCast << name;
    const QDBusMessage reply = bus.call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bool isNumber = false;
    const uint value =
        reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt(&isNumber);
    return isNumber ? std::optional<uint>(value) : std::nullopt;
}

QPoint pair(const QVariant &value)
{
    int first = 0;
    int second = 0;
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginStructure();
        argument >> first >> second;
        argument.endStructure();
    }
    return {first, second};
}

struct Stream
{
    quint32 node = 0;
    QRect rect;
};

QList<Stream> streams(const QVariant &value)
{
    QList<Stream> found;
    if (!value.canConvert<QDBusArgument>())
        return found;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Stream stream;
        QVariantMap properties;
        argument.beginStructure();
        argument >> stream.node >> properties;
        argument.endStructure();
        const QPoint position = pair(properties.value(QStringLiteral("position")));
        const QPoint size = pair(properties.value(QStringLiteral("size")));
        stream.rect = QRect(position, QSize(size.x(), size.y()));
        found.append(stream);
    }
    argument.endArray();
    return found;
}

// The source whose cast tells where the pointer is; one recording at a time.
std::mutex activeMutex;
PortalScreenSource *active = nullptr;

QString portalFailure(const PortalRequest::Answer &answer, const QString &step)
{
    return answer.error.value_or(QStringLiteral("the screen-cast portal could not %1 (answer %2)")
                                     .arg(step)
                                     .arg(answer.code));
}

} // namespace

// A connection of its own: the portal's answers reach this thread whatever the main thread does,
// and the desktop ends the session should this process go away without closing it.
PortalScreenSource::PortalScreenSource()
    : m_bus(QDBusConnection::connectToBus(
          QDBusConnection::SessionBus,
          QStringLiteral("velko.capture.portal.%1").arg(PortalRequest::newToken())))
{ }

PortalScreenSource::~PortalScreenSource()
{
    {
        std::lock_guard lock(activeMutex);
        if (active == this)
            active = nullptr;
    }
    closeSession();
    QDBusConnection::disconnectFromBus(m_bus.name());
}

bool PortalScreenSource::available()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const std::optional<uint> types = property(bus, QStringLiteral("AvailableSourceTypes"));
    return types && (*types & monitorSource);
}

bool PortalScreenSource::accessible()
{
    return available();
}

ScreenSource::Choice PortalScreenSource::choose(bool always)
{
    closeSession();
    Choice choice;
    const uint version = property(m_bus, QStringLiteral("version")).value_or(1);

    // Known before the call, so that a session whose answer came too late is still closed.
    const QString sessionToken = PortalRequest::newToken();
    m_session = PortalRequest::objectPath(m_bus, QStringLiteral("session"), sessionToken);
    m_sessionWatch = std::make_unique<PortalSessionWatch>(m_bus, m_session);
    PortalRequest::Answer answer =
        PortalRequest::call(m_bus, screenCast, QStringLiteral("CreateSession"), {},
                            {{QStringLiteral("session_handle_token"), sessionToken}}, quickCall);
    if (answer.code != PortalRequest::success) {
        choice.error = portalFailure(answer, QStringLiteral("open a session"));
        return choice;
    }
    const QString handle =
        answer.results.value(QStringLiteral("session_handle"), m_session).toString();
    // Portals older than handle tokens choose the path themselves.
    if (handle != m_session) {
        m_session = handle;
        m_sessionWatch = std::make_unique<PortalSessionWatch>(m_bus, m_session);
    }
    const QDBusObjectPath session(m_session);

    QVariantMap options {{QStringLiteral("types"), monitorSource},
                         {QStringLiteral("multiple"), false}};
    if (version >= 2) {
        // The cursor drawn in where the desktop can, though apart it would tell where the pointer
        // is: mutter 43 then sends a cursor's change in a buffer of its own and may send nothing
        // for a change of the picture right after it, so that a window that opened under the
        // pointer stays half drawn in the recording until the screen changes again (a pointer
        // move draws nothing then).
        const uint cursors = property(m_bus, QStringLiteral("AvailableCursorModes")).value_or(0);
        m_cursorApart = !(cursors & cursorEmbedded) && (cursors & cursorMetadata);
        options.insert(QStringLiteral("cursor_mode"),
                       cursors & cursorEmbedded ? cursorEmbedded
                           : m_cursorApart      ? cursorMetadata
                                                : cursorHidden);
    }
    QSettings settings;
    if (version >= 4) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        const QString token = settings.value(restoreTokenKey).toString();
        if (!always && !token.isEmpty())
            options.insert(QStringLiteral("restore_token"), token);
    }
    answer = PortalRequest::call(m_bus, screenCast, QStringLiteral("SelectSources"),
                                 {QVariant::fromValue(session)}, options, userChoice);
    if (answer.code == PortalRequest::cancelled)
        return choice;
    if (answer.code != PortalRequest::success) {
        choice.error = portalFailure(answer, QStringLiteral("offer the monitors"));
        return choice;
    }

    answer = PortalRequest::call(m_bus, screenCast, QStringLiteral("Start"),
                                 {QVariant::fromValue(session), QString()}, {}, userChoice);
    if (answer.code == PortalRequest::cancelled)
        return choice;
    if (answer.code != PortalRequest::success) {
        choice.error = portalFailure(answer, QStringLiteral("start sharing the screen"));
        return choice;
    }
    const QList<Stream> shared = streams(answer.results.value(QStringLiteral("streams")));
    if (shared.isEmpty()) {
        choice.error = QStringLiteral("the screen-cast portal shared no monitor");
        return choice;
    }
    const QString restoreToken = answer.results.value(QStringLiteral("restore_token")).toString();
    if (!restoreToken.isEmpty())
        settings.setValue(restoreTokenKey, restoreToken);

    QDBusMessage open = QDBusMessage::createMethodCall(portalService, portalPath, screenCast,
                                                       QStringLiteral("OpenPipeWireRemote"));
    open << QVariant::fromValue(session) << QVariantMap();
    const QDBusMessage reply =
        m_bus.call(open, QDBus::Block, int(std::chrono::milliseconds(quickCall).count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        choice.error = QStringLiteral("the screen-cast portal gave no PipeWire remote: %1")
                           .arg(reply.errorMessage());
        return choice;
    }
    const QDBusUnixFileDescriptor remote =
        reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!remote.isValid()) {
        choice.error = QStringLiteral("the screen-cast portal gave no PipeWire remote");
        return choice;
    }

    const Stream chosen = shared.constFirst();
    m_stream.emplace();
    if (std::optional<QString> error =
            m_stream->open(::dup(remote.fileDescriptor()), chosen.node)) {
        choice.error = *error;
        return choice;
    }
    if (!m_stream->waitStreaming(quickCall)) {
        choice.error =
            m_stream->failure().value_or(QStringLiteral("the screen's stream did not start"));
        return choice;
    }
    Monitor monitor;
    monitor.name = QStringLiteral("portal");
    monitor.rect = chosen.rect;
    monitor.id = chosen.node;
    monitor.primary = true;
    m_monitors = {monitor};
    choice.chosen = true;
    if (m_cursorApart) {
        std::lock_guard lock(activeMutex);
        active = this;
    }
    return choice;
}

std::optional<QPoint> PortalScreenSource::pointer()
{
    std::lock_guard lock(activeMutex);
    if (!active || !active->m_stream || active->m_monitors.isEmpty())
        return std::nullopt;
    const std::optional<QPoint> place = active->m_stream->cursor().position();
    if (!place)
        return std::nullopt;
    return StreamCursor::toScreen(*place, active->m_stream->size(),
                                  active->m_monitors.constFirst().rect);
}

QList<ScreenSource::Monitor> PortalScreenSource::monitors()
{
    return m_monitors;
}

QImage PortalScreenSource::grab(const QRect &)
{
    // The stream shows the chosen monitor whole; without a new picture the last one stands, until
    // the share ended.
    if (!m_stream || failure())
        return {};
    quint64 sequence = 0;
    QImage picture = m_stream->last(&sequence);
    if (!m_cursorApart || picture.isNull())
        return picture;
    const StreamCursor cursor = m_stream->cursor();
    if (m_drawn.isNull() || sequence != m_drawnSequence || cursor.serial() != m_drawnCursor) {
        cursor.drawInto(picture);
        m_drawn = picture;
        m_drawnSequence = sequence;
        m_drawnCursor = cursor.serial();
    }
    return m_drawn;
}

std::optional<QString> PortalScreenSource::failure() const
{
    if (!m_stream)
        return std::nullopt;
    if (std::optional<QString> closed = m_sessionWatch ? m_sessionWatch->failure() : std::nullopt)
        return closed;
    return m_stream->failure();
}

void PortalScreenSource::closeSession()
{
    {
        std::lock_guard lock(activeMutex);
        if (active == this)
            active = nullptr;
    }
    m_drawn = QImage();
    m_stream.reset();
    m_monitors.clear();
    if (m_session.isEmpty())
        return;
    const QDBusMessage close = QDBusMessage::createMethodCall(
        portalService, m_session, QStringLiteral("org.freedesktop.portal.Session"),
        QStringLiteral("Close"));
    m_bus.call(close, QDBus::Block, 2000);
    m_session.clear();
    m_sessionWatch.reset();
}
