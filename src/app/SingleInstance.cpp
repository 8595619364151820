#include "app/SingleInstance.h"

#include "core/AppLog.h"
#include "core/Paths.h"
#include "core/PrivateFolder.h"
#include "platform/WebAuthSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Long enough for a busy running instance to answer, short enough that a hung one does not keep
// the desktop's launcher waiting.
constexpr int handOffTimeoutMs = 5000;
// A hand-off is a handful of paths; anything longer is not one.
constexpr qint64 maxMessage = 1 << 20;

bool isUrl(const QString &arg)
{
    const QUrl url(arg);
    return url.isValid() && url.scheme().size() > 1;
}

// The user at the other end of a local connection, as the kernel recorded it when the
// connection (or, for a server, its socket) was made.
std::optional<uid_t> peerUser(const QLocalSocket &socket)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::nullopt;
    return peer.uid;
}

QString describe(std::optional<uid_t> user)
{
    return user ? QStringLiteral("user %1").arg(*user) : QStringLiteral("an unknown user");
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_path(std::move(socketPath))
{
    // No socket options: with them Qt binds elsewhere and renames the socket over the path, which
    // would silently take the path from a live instance. The folder is owner-only, and the
    // socket is made owner-only right after it is bound.
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

QString SingleInstance::defaultPath()
{
    return Paths::socketDir() + QStringLiteral("/velko-ai.instance");
}

bool SingleInstance::claim(const QStringList &args)
{
    if (const std::optional<QString> refused = PrivateFolder::ensure(QFileInfo(m_path).path())) {
        AppLog::write(QStringLiteral("single instance: ") + *refused);
        return true;
    }
    if (handOff(args))
        return false;
    std::optional<QString> error = listen();
    // Another instance may have started between the hand-off and the listen.
    if (error && handOff(args))
        return false;
    if (error)
        AppLog::write(QStringLiteral("single instance: ") + *error);
    return true;
}

bool SingleInstance::handOff(const QStringList &args) const
{
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(handOffTimeoutMs))
        return false;
    // The arguments carry sign-in codes and file paths: only this user's own instance gets them.
    const std::optional<uid_t> server = peerUser(socket);
    if (server != ::geteuid()) {
        AppLog::write(QStringLiteral("single instance: %1 is served by %2, not by this user")
                          .arg(m_path, describe(server)));
        return false;
    }
    QJsonArray list;
    for (const QString &arg : args)
        list.append(portable(arg));
    socket.write(QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(handOffTimeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(handOffTimeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

std::optional<QString> SingleInstance::listen()
{
    if (m_server.listen(m_path))
        return makeOwnerOnly();
    if (m_server.serverError() != QAbstractSocket::AddressInUseError)
        return QStringLiteral("could not listen on %1: %2").arg(m_path, m_server.errorString());
    // The socket file exists. A live instance answers on it; a dead one's file is replaced.
    QLocalSocket probe;
    probe.connectToServer(m_path);
    if (probe.waitForConnected(1000) && peerUser(probe) == ::geteuid())
        return QStringLiteral("another instance listens on %1").arg(m_path);
    // A dead instance's socket, or another user's left from when the folder was open to others.
    QLocalServer::removeServer(m_path);
    if (!m_server.listen(m_path))
        return QStringLiteral("could not listen on %1: %2").arg(m_path, m_server.errorString());
    return makeOwnerOnly();
}

std::optional<QString> SingleInstance::makeOwnerOnly()
{
    if (!QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner))
        return QStringLiteral("could not make %1 owner-only").arg(m_path);
    return std::nullopt;
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const std::optional<uid_t> client = peerUser(*socket);
        if (client != ::geteuid()) {
            AppLog::write(QStringLiteral("single instance: refused a hand-off from %1")
                              .arg(describe(client)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxMessage)
                    socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(maxMessage);
            const QJsonDocument document = QJsonDocument::fromJson(line);
            if (!document.isArray()) {
                AppLog::write(QStringLiteral("single instance: refused a malformed hand-off"));
                socket->abort();
                return;
            }
            QStringList args;
            for (const QJsonValue value : document.array())
                if (value.isString())
                    args << value.toString();
            socket->write("ok\n");
            socket->disconnectFromServer();
            // A hot key toggles the recording behind whatever is in front, opening nothing.
            if (args.contains(toggleRecording)) {
                Q_EMIT toggleRecordingRequested();
                return;
            }
            dispatch(args);
            Q_EMIT activated();
        });
    }
}

void SingleInstance::dispatch(const QStringList &args)
{
    QList<QUrl> files;
    for (const QString &arg : args) {
        if (arg.startsWith(u'-'))
            continue;
        if (isUrl(arg)) {
            const QUrl url(arg);
            if (url.isLocalFile())
                files << url;
            else if (!WebAuthSession::deliver(url))
                AppLog::write(
                    QStringLiteral("single instance: nothing waits for %1:").arg(url.scheme()));
            continue;
        }
        files << QUrl::fromLocalFile(QFileInfo(arg).absoluteFilePath());
    }
    if (!files.isEmpty())
        Q_EMIT filesOpened(files);
}

QString SingleInstance::portable(const QString &arg)
{
    if (arg.startsWith(u'-') || isUrl(arg))
        return arg;
    return QFileInfo(arg).absoluteFilePath();
}
