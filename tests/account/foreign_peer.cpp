// Another user on the same machine, for the single-instance tests. Started as root, it becomes
// the user "nobody" and then
//   foreign_peer serve PATH   listens on PATH, prints "listening", then prints every line it
//                             receives and answers each with "ok", as a running instance would;
//   foreign_peer send PATH LINE
//                             sends LINE as a later instance would and exits 0 when the answer
//                             is "ok", 1 when the connection ends without one, 2 when it cannot
//                             connect.
// It exits 4 when it cannot become "nobody".
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

bool becomeNobody()
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
        ::setuid(nobody->pw_uid) == 0;
}

void print(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

int serve(const QString &path)
{
    QLocalServer server;
    if (!server.listen(path)) {
        std::fprintf(stderr, "foreign_peer: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                while (socket->canReadLine()) {
                    print(socket->readLine());
                    socket->write("ok\n");
                }
            });
        }
    });
    print("listening\n");
    return QCoreApplication::exec();
}

int send(const QString &path, const QByteArray &line)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000))
        return 2;
    socket.write(line + '\n');
    socket.waitForBytesWritten(5000);
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(5000))
            return 1;
    }
    return socket.readLine().trimmed() == "ok" ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!becomeNobody())
        return 4;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1StringView("serve"))
        return serve(args[1]);
    if (args.size() == 3 && args[0] == QLatin1StringView("send"))
        return send(args[1], args[2].toUtf8());
    std::fprintf(stderr, "usage: foreign_peer serve PATH | send PATH LINE\n");
    return 2;
}
