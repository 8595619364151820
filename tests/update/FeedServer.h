/*
 * Listens on a free loopback port and answers each HTTP request from a table of routes keyed by
 * exact request path, so tests can point a client at url(path). Bytes are gathered until the blank
 * line that ends the request head. The request is then answered once and the connection closed.
 * The path of each answered request is appended to requested, in arrival order, for later checks.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A local HTTP server for update feeds and archives: each path answers with its body, in full or
// cut off after a number of bytes while the header still announces all of it.
class FeedServer : public QObject
{
public:
    struct Route
    {
        QByteArray body;
        int status = 200;
        // Negative sends the whole body; otherwise only the first cutAfter bytes go out while
        // Content-Length still gives the full size, so the client sees the transfer end early.
        qsizetype cutAfter = -1;
    };

    FeedServer()
    {
        // No port is given, so the system picks a free one; url() reads it back with serverPort().
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    QUrl url(const QString &path) const
    {
        // The path is appended verbatim and should start with a slash, e.g. port 40000 and "/a"
        // give ":40000/a" on the loopback host.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    void set(const QString &path, const Route &route) { m_routes.insert(path, route); }
    void close() { m_server.close(); }
    QStringList requested;

private:
    void serve(QTcpSocket *socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            m_pending[socket] += socket->readAll();
            // Data may arrive in pieces, so bytes are kept per socket until the head is complete;
            // any request body is never read.
            if (!m_pending[socket].contains("\r\n\r\n"))
                return;
            const QByteArray head = m_pending.take(socket);
            // Second space-separated token of the request line, e.g. "GET /x?y HTTP/1.1" gives
            // "/x?y", so a query string must match the route key too.
            const QString path = QString::fromLatin1(head.split(' ').value(1));
            requested << path;
            const Route route = m_routes.value(path, Route {"not found", 404, -1});
            socket->write("HTTP/1.1 " + QByteArray::number(route.status) +
                          " X\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(route.body.size()) + "\r\n\r\n");
            socket->write(route.cutAfter < 0 ? route.body : route.body.left(route.cutAfter));
            // With Connection: close, disconnecting marks the end of the response; the
            // disconnected signal then deletes the socket.
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    QHash<QString, Route> m_routes;
    QHash<QTcpSocket *, QByteArray> m_pending;
};
