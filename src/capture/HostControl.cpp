#include "capture/HostControl.h"

#include "core/DomainError.h"
#include "core/JsonField.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// One accepted connection. Lines written after it closed or stalled are dropped under the lock,
// so late event lines of a finished recording never reach a descriptor the system has reused.
class HostControl::Connection
{
public:
    enum class Read { Line, TooLong, Closed };

    Connection(int fd, std::chrono::milliseconds writeTimeout)
        : m_fd(fd)
    {
        // A peer that stops reading cannot hold the writer, and with it the recorder, for ever.
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(writeTimeout).count();
        const timeval limit {time_t(micros / 1000000), suseconds_t(micros % 1000000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    // The next line as an object (an empty one when it is not a JSON object). A line longer than
    // maxLine is skipped up to its end and reported as TooLong, never kept in memory.
    Read readLine(QJsonObject &object)
    {
        for (;;) {
            const qsizetype end = m_buf.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = m_buf.left(end);
                m_buf.remove(0, end + 1);
                if (std::exchange(m_skipping, false))
                    continue;
                const QJsonDocument document = QJsonDocument::fromJson(line);
                object = document.isObject() ? document.object() : QJsonObject();
                return Read::Line;
            }
            if (m_buf.size() > maxLine) {
                m_buf.clear();
                if (!std::exchange(m_skipping, true))
                    return Read::TooLong;
            }
            char chunk[4096];
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return Read::Closed;
            m_buf.append(chunk, got);
        }
    }

    void send(const QJsonObject &object)
    {
        QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
        if (bytes.isEmpty())
            return;
        bytes.append('\n');
        // Lines stay whole: one writer at a time. The state has a lock of its own, so a hang-up
        // never waits behind a write that the peer does not take.
        std::lock_guard writing(m_writeLock);
        if (ended())
            return;
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t written =
                ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // Stalled past the timeout, or gone: the reader sees the end of the connection.
                hangUp();
                return;
            }
            sent += written;
        }
    }

    // Ends the conversation in both directions; the serving thread's read returns Closed.
    void hangUp()
    {
        std::lock_guard lock(m_stateLock);
        if (m_closed || m_hungUp)
            return;
        m_hungUp = true;
        // Also wakes a write blocked on this descriptor.
        ::shutdown(m_fd, SHUT_RDWR);
    }

    void close()
    {
        // After any write in progress: the descriptor number must not be reused under it.
        std::lock_guard writing(m_writeLock);
        std::lock_guard lock(m_stateLock);
        if (m_closed)
            return;
        m_closed = true;
        ::close(m_fd);
    }

private:
    bool ended()
    {
        std::lock_guard lock(m_stateLock);
        return m_closed || m_hungUp;
    }

    const int m_fd;
    std::mutex m_writeLock;
    std::mutex m_stateLock; // m_closed, m_hungUp and the descriptor's shutdown and close
    QByteArray m_buf; // the serving thread's only
    bool m_skipping = false; // the serving thread's only: the rest of a too long line
    bool m_closed = false;
    bool m_hungUp = false;
};

struct HostControl::Shared
{
    QString token;
    std::mutex lock;
    std::condition_variable recordingEnded;
    std::shared_ptr<NativeRecorder> recorder; // guarded by lock
    std::shared_ptr<Connection> recording; // the recorder's connection, guarded by lock
    bool ending = false; // guarded by lock: the last recorder is being destroyed
    bool closing = false; // guarded by lock: the host stops, a recording ends untranscribed
    RecorderFactory factory; // guarded by lock
    NativeRecorder::Emit listener; // guarded by lock
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(5); // guarded by lock
};

namespace {

using Connection = HostControl::Connection;

QJsonObject errorReply(const QString &message)
{
    return {{"type", "error"}, {"error", message}};
}

QString failureText(const std::exception &error)
{
    if (const auto *domain = dynamic_cast<const DomainError *>(&error))
        return domain->description();
    return QString::fromLocal8Bit(error.what());
}

QJsonObject startFailure(const std::exception &error)
{
    QJsonObject reply = errorReply(failureText(error));
    reply.insert("fatal", true);
    if (const auto *domain = dynamic_cast<const DomainError *>(&error);
        domain && domain->domain() == QLatin1String("VelkoPermission"))
        reply.insert("permission", "screen");
    return reply;
}

void record(HostControl::Shared &shared, const std::shared_ptr<Connection> &conn,
            const QJsonObject &first)
{
    std::shared_ptr<NativeRecorder> recorder;
    {
        std::unique_lock lock(shared.lock);
        if (shared.recorder || shared.ending || shared.closing) {
            lock.unlock();
            conn->send(errorReply("already recording"));
            return;
        }
        const QJsonValue frames = first.value("frames_dir");
        const QJsonValue audio = first.value("audio_dir");
        if (!frames.isString() || !audio.isString()) {
            lock.unlock();
            conn->send(errorReply("frames_dir and audio_dir are required"));
            return;
        }
        NativeRecorder::Options opts;
        opts.framesDir = frames.toString();
        opts.audioDir = audio.toString();
        // A value of the wrong JSON type counts as absent.
        opts.display = JsonField::integer(first, QStringLiteral("display")).value_or(1);
        opts.audio = JsonField::boolean(first, QStringLiteral("audio")).value_or(true);
        opts.microphone = JsonField::boolean(first, QStringLiteral("microphone")).value_or(true);
        opts.screen = JsonField::boolean(first, QStringLiteral("screen")).value_or(true);
        NativeRecorder::Emit sendLine = [conn,
                                         listener = shared.listener](const QJsonObject &line) {
            conn->send(line);
            if (listener)
                listener(line);
        };
        recorder = shared.factory
            ? shared.factory(std::move(opts), std::move(sendLine))
            : std::make_shared<NativeRecorder>(std::move(opts), std::move(sendLine),
                                               &ScreenSource::create, &AudioSource::create,
                                               &NativeRecorder::liveActivity);
        shared.recorder = recorder;
        shared.recording = conn;
    }
    // Whatever happens below, the next recording can start afterwards.
    // Whatever happens below, the next recording can start afterwards. The recorder is destroyed
    // outside the lock (it drains its queues) and before anyone hears that it has ended.
    const auto release = qScopeGuard([&] {
        std::shared_ptr<NativeRecorder> last;
        {
            std::lock_guard lock(shared.lock);
            last = std::move(shared.recorder);
            shared.recording.reset();
            shared.ending = true;
        }
        recorder.reset();
        last.reset();
        std::lock_guard lock(shared.lock);
        shared.ending = false;
        shared.recordingEnded.notify_all();
    });

    try {
        recorder->start();
    } catch (const std::exception &error) {
        conn->send(startFailure(error));
        return;
    }

    QJsonObject line;
    for (;;) {
        const Connection::Read read = conn->readLine(line);
        if (read == Connection::Read::Closed ||
            (read == Connection::Read::Line && line.value("cmd") == QLatin1String("stop")))
            break;
    }
    bool transcribe = true;
    {
        std::lock_guard lock(shared.lock);
        transcribe = !shared.closing;
    }
    QJsonObject summary;
    try {
        summary = recorder->stop(transcribe);
    } catch (const std::exception &error) {
        summary = {
            {"error",
             QStringLiteral("the recording did not end cleanly: %1").arg(failureText(error))}};
    }
    conn->send({{"type", "done"}, {"verify", summary}});
}

void answer(HostControl::Shared &shared, const std::shared_ptr<Connection> &conn,
            Connection::Read read, const QJsonObject &first)
{
    const QJsonValue token = first.value("token");
    const QJsonValue cmd = first.value("cmd");
    if (read == Connection::Read::TooLong || !token.isString() ||
        token.toString() != shared.token) {
        conn->send(errorReply("unauthorized"));
    } else if (cmd == QLatin1String("status")) {
        QJsonObject status {
            {"type", "status"}, {"recording", false}, {"frames", 0}, {"clicks", 0}, {"states", 0}};
        {
            // Read under the lock, so this thread never holds the recorder's last reference.
            std::lock_guard lock(shared.lock);
            if (const NativeRecorder *recorder = shared.recorder.get()) {
                status.insert("recording", true);
                status.insert("frames", recorder->frameCount());
                status.insert("clicks", recorder->clickCount());
                status.insert("states", recorder->stateCount());
            }
        }
        conn->send(status);
    } else if (cmd == QLatin1String("start")) {
        record(shared, conn, first);
    } else {
        conn->send(errorReply("unknown command"));
    }
}

void serve(const std::shared_ptr<HostControl::Shared> &shared, int fd)
{
    std::chrono::milliseconds writeTimeout;
    {
        std::lock_guard lock(shared->lock);
        writeTimeout = shared->writeTimeout;
    }
    const auto conn = std::make_shared<Connection>(fd, writeTimeout);
    // Nothing may end the application from a connection's thread: a failure only ends it.
    try {
        QJsonObject first;
        const Connection::Read read = conn->readLine(first);
        if (read != Connection::Read::Closed)
            answer(*shared, conn, read, first);
    } catch (const std::exception &error) {
        conn->send(errorReply(
            QStringLiteral("the control connection failed: %1").arg(failureText(error))));
    }
    conn->close();
}

} // namespace

HostControl::HostControl(QString path, QString token)
    : m_path(std::move(path))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->token = std::move(token);
}

HostControl::~HostControl()
{
    stop();
}

void HostControl::setRecorderFactory(RecorderFactory factory)
{
    std::lock_guard lock(m_shared->lock);
    m_shared->factory = std::move(factory);
}

void HostControl::setWriteTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(m_shared->lock);
    m_shared->writeTimeout = timeout;
}

void HostControl::setLineListener(NativeRecorder::Emit listener)
{
    std::lock_guard lock(m_shared->lock);
    m_shared->listener = std::move(listener);
}

void HostControl::start()
{
    const QByteArray native = QFile::encodeName(m_path);
    ::unlink(native.constData());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw DomainError::posix("socket", errno);
    const auto fail = [this](const QString &what, int error) {
        ::close(m_fd);
        m_fd = -1;
        return DomainError::posix(what, error);
    };
    sockaddr_un address {};
    if (size_t(native.size()) > sizeof(address.sun_path) - 1)
        throw fail("socket path too long", ENAMETOOLONG);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, native.constData(), size_t(native.size()));

    const mode_t oldMask = ::umask(077);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        ::umask(oldMask);
        throw fail("bind", error);
    }
    if (::chmod(native.constData(), 0600) != 0 || ::listen(m_fd, 4) != 0) {
        const int error = errno;
        ::umask(oldMask);
        throw fail("listen", error);
    }
    {
        std::lock_guard lock(m_shared->lock);
        m_shared->closing = false;
    }
    m_running = true;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    ::umask(oldMask);
}

void HostControl::stop()
{
    m_running = false;
    if (m_fd >= 0) {
        // Wakes the blocked accept; the descriptor is closed only once nobody waits on it.
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_acceptThread.joinable())
            m_acceptThread.join();
        ::close(m_fd);
        m_fd = -1;
    }
    ::unlink(QFile::encodeName(m_path).constData());
    endRecording();
}

void HostControl::endRecording()
{
    std::shared_ptr<Connection> conn;
    QString audioDir;
    {
        std::lock_guard lock(m_shared->lock);
        m_shared->closing = true;
        if (!m_shared->recorder)
            return;
        conn = m_shared->recording;
        audioDir = m_shared->recorder->options().audioDir;
        m_shared->recorder->cancelTranscription();
    }
    if (conn)
        conn->hangUp();
    std::unique_lock lock(m_shared->lock);
    if (m_shared->recordingEnded.wait_for(
            lock, recordingTimeout, [this] { return !m_shared->recorder && !m_shared->ending; }))
        return;
    lock.unlock();
    // Still draining: its narration must not outlive the application all the same.
    NativeRecorder::removeAudio(audioDir);
}

void HostControl::acceptLoop()
{
    pthread_setname_np(pthread_self(), "velko.host.cont");
    while (m_running) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A lasting failure (no descriptors left) is retried at a calm pace.
            if (errno != EINTR && errno != ECONNABORTED && m_running)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        try {
            std::thread([shared = m_shared, fd] { serve(shared, fd); }).detach();
        } catch (const std::system_error &) {
            ::close(fd); // no thread to serve it: the peer sees the connection end
        }
    }
}
