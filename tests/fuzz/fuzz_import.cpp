// A workflow file handed to the application for import, and the pipeline's answer to it: the
// file is refused or sent, and whatever the pipeline answers becomes one message for the user.
#include "FuzzCheck.h"
#include "app/Import.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

struct World
{
    QTemporaryDir dir;
    QTcpServer server;
    QNetworkAccessManager manager;
    QByteArray answer; // what the next connection hears; empty: it is closed unanswered
};

World *world;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    new QCoreApplication(*argc, *argv);
    world = new World;
    world->manager.setProxy(QNetworkProxy::NoProxy);
    FUZZ_CHECK(world->server.listen(QHostAddress::LocalHost));
    QObject::connect(&world->server, &QTcpServer::newConnection, &world->server, [] {
        while (QTcpSocket *peer = world->server.nextPendingConnection()) {
            // The answer goes out once the request is in, so the request is never cut short.
            QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                peer->readAll();
                peer->write(world->answer);
                peer->disconnectFromHost();
            });
            QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    static const int statuses[] = {200, 400, 404, 500};
    const int status = statuses[input.ConsumeIntegralInRange(0, 3)];
    const std::string body = input.ConsumeRandomLengthString(512);
    world->answer = QStringLiteral("HTTP/1.1 %1 Answer\r\nContent-Type: application/json\r\n"
                                   "Content-Length: %2\r\nConnection: close\r\n\r\n")
                        .arg(status)
                        .arg(body.size())
                        .toLatin1() +
        QByteArray::fromStdString(body);

    const QString path = world->dir.filePath(QStringLiteral("workflow.json"));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const std::string bundle = input.ConsumeRemainingBytesAsString();
        file.write(bundle.data(), qint64(bundle.size()));
    }
    const Import::Result result = QCoro::waitFor(
        Import::send(&world->manager, world->server.serverPort(), QString(64, u'a'), path));
    FUZZ_CHECK(!result.message.isEmpty());
    return 0;
}
