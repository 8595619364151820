/*
 * Implements FakePipeline as a minimal HTTP/1.1 server on QTcpServer: each accepted socket buffers
 * bytes until a complete request, headers plus Content-Length body, has arrived, then serve()
 * records it and answers once. "/api/stream" requests are either refused with the configured
 * status or kept open as event streams that send() and sendEvent() write into. Other paths are
 * answered from m_answers, with a 404 JSON body for unknown ones, and the connection is closed.
 * requestReceived is emitted after the answer has been written or scheduled.
 */
#include "support/FakePipeline.h"

#include <QJsonDocument>
#include <QTimer>

namespace {

// Only 200 gets the reason "OK"; any other status reads "Error", e.g. 503 gives "HTTP/1.1 503
// Error\r\n".
QByteArray statusLine(int status)
{
    const char *reason = status == 200 ? "OK" : "Error";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

} // namespace

FakePipeline::FakePipeline(QObject *parent)
    : QObject(parent)
{
    // No port is given, so the server takes a free one, which port() reads back.
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // m_pending is keyed by socket pointer; removing the entry on destruction keeps a
            // later socket at the same address from inheriting stale bytes.
            connect(socket, &QObject::destroyed, this,
                    [this, socket] { m_pending.remove(socket); });
        }
    });
    // A status answer exists before the test sets any state, reporting the idle phase.
    setState(QJsonObject {{"phase", "idle"}});
}

FakePipeline::~FakePipeline()
{
    // The sockets outlive the members their signals reach.
    const auto sockets = findChildren<QTcpSocket *>() + m_server.findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
}

void FakePipeline::setState(const QJsonObject &state)
{
    const QJsonObject status {{"state", state}, {"caps", QJsonObject {{"backend", "native"}}}};
    m_answers["/api/status"] = Answer {200, QJsonDocument(status).toJson(QJsonDocument::Compact)};
}

void FakePipeline::send(const QByteArray &raw)
{
    // Entries are QPointers, so sockets already deleted read as null and are skipped; they stay in
    // the list until dropStreams().
    for (const auto &socket : std::as_const(m_streams)) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(raw);
            socket->flush();
        }
    }
}

void FakePipeline::sendEvent(const QJsonObject &event)
{
    // Server-sent-events framing: one "data:" line per event, ended by a blank line, e.g.
    // {"type":"x"} goes out as data: {"type":"x"}\n\n.
    send("data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\n");
}

void FakePipeline::dropStreams()
{
    for (const auto &socket : std::as_const(m_streams)) {
        if (socket)
            socket->disconnectFromHost();
    }
    // The list is emptied at once, so openStreams() returns 0 even while those sockets are still
    // closing.
    m_streams.clear();
}

int FakePipeline::openStreams() const
{
    // Counts only entries still connected, so streams the client closed drop out, while
    // streamsOpened() keeps the total ever accepted.
    return int(std::count_if(m_streams.begin(), m_streams.end(), [](const auto &socket) {
        return socket && socket->state() == QAbstractSocket::ConnectedState;
    }));
}

QList<FakePipeline::Request> FakePipeline::requests(const QByteArray &path) const
{
    if (path.isEmpty())
        return m_requests;
    QList<Request> matching;
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

void FakePipeline::serve(QTcpSocket *socket)
{
    // operator[] creates an empty buffer on a socket's first read.
    QByteArray &buffer = m_pending[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    // Until the blank line ending the headers has arrived, the bytes stay buffered and serve()
    // waits for the next readyRead.
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    // "GET /api/status HTTP/1.1" splits into method GET and path /api/status; a query string stays
    // part of the path, so it has to match the answers table as written.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // colon > 0 skips lines without a header name; trimmed() also strips the \r left by
        // splitting on \n.
        if (colon > 0)
            request.headers[lines[i].left(colon).trimmed().toLower()] =
                lines[i].mid(colon + 1).trimmed();
    }
    // A missing or unparseable Content-Length counts as 0; with headers ending at offset 100 and a
    // length of 20, the request is complete at 124 bytes.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    m_pending.remove(socket);
    m_requests.append(request);
    // Only one request is served per connection: once readyRead no longer reaches serve(), later
    // bytes on this socket are ignored.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    if (request.path == "/api/stream") {
        ++m_streamsOpened;
        // A refused stream still counts in streamsOpened(), but is never added to m_streams.
        if (m_streamStatus != 200) {
            socket->write(statusLine(m_streamStatus) +
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        } else {
            socket->write(statusLine(200) +
                          "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                          "Connection: close\r\n\r\n");
            socket->flush();
            m_streams.append(socket);
        }
        emit requestReceived(request.path);
        return;
    }

    const Answer answer = m_answers.value(request.path, Answer {404, R"({"error":"not found"})"});
    // The guard lets a reply that runs later see that the socket is gone and do nothing.
    const QPointer<QTcpSocket> guard(socket);
    auto reply = [guard, answer] {
        if (!guard)
            return;
        // abort() drops the connection at once, so the client gets no status line at all.
        if (answer.status == 0) { // no HTTP answer at all
            guard->abort();
            return;
        }
        guard->write(statusLine(answer.status) + "Content-Type: application/json\r\n" +
                     "Content-Length: " + QByteArray::number(answer.body.size()) +
                     "\r\nConnection: close\r\n\r\n" + answer.body);
        guard->disconnectFromHost();
    };
    // With the socket as context, the delayed reply is cancelled if the socket is destroyed first.
    if (answer.delayMs > 0)
        QTimer::singleShot(answer.delayMs, socket, reply);
    else
        reply();
    emit requestReceived(request.path);
}
