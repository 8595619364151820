// One connection to the control socket carrying whatever a peer may send: the first line with
// its token and command, then the lines of a recording. Every answer is a whole JSON line with a
// type, and the connection always ends.
#include "FuzzCheck.h"
#include "capture/HostControl.h"
#include "support/FakeScreenSource.h"
#include "support/SilentAudioSource.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct World
{
    QTemporaryDir dir;
    std::shared_ptr<FakeScreenSource::Screen> screen = std::make_shared<FakeScreenSource::Screen>();
    std::unique_ptr<HostControl> host;
};

World *world;

int connectToHost()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(world->host->path());
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    // A connection the host never ends is a finding, not a fuzzer that waits for ever.
    const timeval limit {20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    world = new World;
    world->screen->monitors = {{"LEFT", QRect(0, 0, 320, 200), 7, true}};
    // The seeds' token.
    world->host = std::make_unique<HostControl>(world->dir.filePath("host.sock"), QString(64, 'a'));
    world->host->setRecorderFactory(
        [](NativeRecorder::Options opts, NativeRecorder::Emit sendLine) {
            // Whatever folders the line names, the recording stays in the temporary one.
            opts.framesDir = world->dir.filePath("recording/frames");
            opts.audioDir = world->dir.filePath("recording/audio");
            return std::make_shared<NativeRecorder>(
                std::move(opts), std::move(sendLine),
                [] { return std::make_unique<FakeScreenSource>(world->screen); },
                &SilentAudioSource::create);
        });
    world->host->start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = connectToHost();
    for (size_t sent = 0; sent < size;) {
        const ssize_t written = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break; // the host hung up first, as it may after a refusal
        sent += size_t(written);
    }
    ::shutdown(fd, SHUT_WR);

    QByteArray answers;
    for (;;) {
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        FUZZ_CHECK(got >= 0);
        if (got == 0)
            break;
        answers.append(chunk, got);
    }
    ::close(fd);
    FUZZ_CHECK(answers.isEmpty() || answers.endsWith('\n'));
    for (const QByteArray &line : answers.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument answer = QJsonDocument::fromJson(line);
        FUZZ_CHECK(answer.isObject() && answer.object().value("type").isString());
    }
    QDir(world->dir.filePath("recording")).removeRecursively();
    return 0;
}
