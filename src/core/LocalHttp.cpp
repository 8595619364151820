/*
 * Sends HTTP requests to a port on the loopback address in two forms. request() opens a raw
 * socket, writes an HTTP/1.0 message and blocks until a status line arrives or the deadline
 * passes. get() and post() build a request with prepare(), hand it to a QNetworkAccessManager,
 * suspend in finished() until the reply ends, and turn the reply into an Answer with take(), which
 * also schedules the reply's deletion. sharedManager() creates one proxy-free manager on first
 * use, parented to the application.
 */
#include "core/LocalHttp.h"

#include "core/SignalWait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

namespace LocalHttp {

int request(quint16 port, const QByteArray &method, const QString &path, const Headers &headers,
            const QByteArray &body, std::chrono::milliseconds timeout)
{
    // One deadline covers connecting, writing and reading, so each wait gets only what is left of
    // it: with 2000 ms and a connect that takes 300 ms, writing may wait at most 1700 ms.
    const QDeadlineTimer deadline(timeout);
    QTcpSocket socket;
    // Without a proxy, the connection goes straight to the local port and not through one set in
    // the environment.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return 0;

    QByteArray message = method + ' ' + path.toUtf8() +
        " HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    for (const auto &[name, value] : headers)
        message += name + ": " + value + "\r\n";
    // A null body sends no Content-Length, while an empty but non-null body sends "Content-Length:
    // 0".
    if (!body.isNull())
        message += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    message += "\r\n" + body;
    socket.write(message);
    // Loops because one waitForBytesWritten may flush only part of the message; an expired
    // deadline or a failed wait returns 0, the same as no answer.
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(int(deadline.remainingTime())))
            return 0;
    }

    QByteArray answer;
    // Reads only until the first CRLF, which ends the status line, so headers and body are never
    // waited for; a timeout leaves whatever arrived to the match below.
    while (!answer.contains("\r\n")) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        answer += socket.readAll();
    }
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/\\d\\.\\d (\\d{3})"));
    // Only the first 32 bytes are matched: "HTTP/1.1 404 Not Found" captures "404" and returns
    // 404, while a reply without a version and three digits returns 0.
    const auto match = statusLine.match(QString::fromLatin1(answer.left(32)));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

std::optional<QJsonObject> Answer::object() const
{
    // A parse error, or valid JSON whose top level is an array or a scalar, gives nullopt.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QNetworkAccessManager *sharedManager()
{
    // The QPointer turns null if the manager is destroyed, so the next call creates a new manager
    // instead of returning a dangling pointer.
    static QPointer<QNetworkAccessManager> instance;
    if (!instance) {
        instance = new QNetworkAccessManager(QCoreApplication::instance());
        instance->setProxy(QNetworkProxy::NoProxy);
    }
    return instance;
}

QNetworkRequest prepare(int port, const QString &path, const QString &token,
                        std::chrono::milliseconds timeout)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    if (!token.isEmpty())
        request.setRawHeader("X-Velko-Token", token.toUtf8());
    // The reply is aborted once no data has moved for this long, so finished() ends with an error
    // instead of waiting forever.
    request.setTransferTimeout(int(timeout.count()));
    // Redirects are not followed; a 3xx answer comes back with its own status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QCoro::Task<> finished(QNetworkReply *reply)
{
    QPointer<QNetworkReply> guard(reply);
    if (!guard || guard->isFinished())
        co_return;
    // Wakes on either finished or destroyed, so a reply deleted elsewhere still resumes the
    // waiter.
    SignalWait done([reply](const SignalWait::Wake &wake) {
        return QList {QObject::connect(reply, &QNetworkReply::finished, reply, wake),
                      QObject::connect(reply, &QObject::destroyed, reply, wake)};
    });
    co_await done;
}

Answer take(QNetworkReply *reply)
{
    Answer answer;
    if (!reply)
        return answer;
    // The status attribute is invalid when no HTTP answer arrived, such as on a refused, timed-out
    // or aborted request; the Answer then keeps status 0 and an empty body.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        answer.status = status.toInt();
        answer.body = reply->readAll();
    }
    reply->deleteLater();
    return answer;
}

QCoro::Task<Answer> get(QNetworkAccessManager *manager, int port, QString path, QString token,
                        std::chrono::milliseconds timeout)
{
    // Held in a QPointer across the suspension: if the reply is deleted meanwhile, take() receives
    // null and returns an empty Answer.
    QPointer<QNetworkReply> reply = manager->get(prepare(port, path, token, timeout));
    co_await finished(reply);
    co_return take(reply);
}

QCoro::Task<Answer> post(QNetworkAccessManager *manager, int port, QString path, QString token,
                         QByteArray body, std::chrono::milliseconds timeout)
{
    QNetworkRequest post = prepare(port, path, token, timeout);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QPointer<QNetworkReply> reply = manager->post(post, body);
    co_await finished(reply);
    co_return take(reply);
}

} // namespace LocalHttp
