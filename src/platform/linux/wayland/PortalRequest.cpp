/*
 * Sends a request to a desktop portal and blocks until its Response arrives. call adds a fresh
 * handle_token, listens on the request path that follows from it, sends the method, and then waits
 * for the answer in a nested event loop. The result is the answer's code and results, or an error
 * message when the call is refused or the answer is late. newToken and objectPath are also used by
 * PortalGlobalShortcut to build its own request paths.
 */
#include "platform/linux/wayland/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

} // namespace

QString PortalRequest::newToken()
{
    // A fixed prefix and eight hex digits from 32 random bits: 0x1a2b gives the prefix plus
    // "00001a2b".
    return QStringLiteral("velko%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                         QLatin1Char('0'));
}

QString PortalRequest::objectPath(const QDBusConnection &bus, const QString &kind,
                                  const QString &token)
{
    // The unique bus name without its colon, with '.' turned into '_': ":1.42" gives "1_42".
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/%1/%2/%3").arg(kind, sender, token);
}

PortalRequest::PortalRequest(QObject *parent)
    : QObject(parent)
{ }

void PortalRequest::onResponse(uint code, const QVariantMap &results)
{
    // Only the first answer counts, since the predicted path and the returned path may both be
    // listened to.
    if (m_answered)
        return;
    m_answered = true;
    m_answer.code = code;
    m_answer.results = results;
    Q_EMIT answered();
}

PortalRequest::Answer PortalRequest::call(const QDBusConnection &connection,
                                          const QString &interface, const QString &method,
                                          const QVariantList &arguments, QVariantMap options,
                                          std::chrono::milliseconds timeout)
{
    QDBusConnection bus = connection;
    // The request's path follows from our bus name and the token, so the answer is listened
    // for before the call can produce it.
    const QString token = newToken();
    options.insert(QStringLiteral("handle_token"), token);
    const QString expected = objectPath(bus, QStringLiteral("request"), token);

    PortalRequest request;
    const auto listen = [&](const QString &path) {
        bus.connect(portalService, path, requestInterface, QStringLiteral("Response"), &request,
                    SLOT(onResponse(uint, QVariantMap)));
    };
    listen(expected);

    QDBusMessage message =
        QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
    message.setArguments(QVariantList(arguments) << options);
    // A successful reply's first argument is the request's path.
    const QDBusMessage reply = bus.call(message, QDBus::Block, int(timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        Answer failed;
        failed.error = QStringLiteral("the screen-cast portal refused %1: %2")
                           .arg(method, reply.errorMessage());
        return failed;
    }
    // Portals older than handle tokens choose the path themselves.
    const QString path = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    if (path != expected)
        listen(path);

    // The wait is skipped if the answer was already delivered. The timeout applies again here,
    // after the call's own.
    if (!request.m_answered) {
        QEventLoop loop;
        QObject::connect(&request, &PortalRequest::answered, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!request.m_answered) {
        Answer late;
        late.error = QStringLiteral("the screen-cast portal did not answer %1").arg(method);
        return late;
    }
    return request.m_answer;
}
