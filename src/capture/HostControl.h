#pragma once

#include "capture/NativeRecorder.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// The control socket through which the pipeline starts and stops recordings: a Unix-domain
// stream socket, one JSON object per line, the shared token on the first line of every
// connection. Each connection has a thread of its own; a "start" connection carries its
// recording's event lines until "stop" or its end, then the summary. A peer that stops reading
// for longer than the write timeout is treated as gone, which ends its recording.
class HostControl
{
public:
    using RecorderFactory = std::function<std::shared_ptr<NativeRecorder>(
        NativeRecorder::Options opts, NativeRecorder::Emit sendLine)>;

    HostControl(QString path, QString token);
    ~HostControl();

    HostControl(const HostControl &) = delete;
    HostControl &operator=(const HostControl &) = delete;

    // Binds and listens (owner-only) and starts accepting. Throws DomainError in the POSIX
    // domain: "socket", "socket path too long", "bind", "listen".
    void start();
    // Stops accepting, removes the socket file and ends a recording in progress without
    // transcribing it, its audio files deleted. Waits at most `recordingTimeout` for that.
    void stop();

    const QString &path() const { return m_path; }
    // Recorders of this host come from here (the real screen by default).
    void setRecorderFactory(RecorderFactory factory);
    // How long a line may wait for the peer to read (5 s by default), for later connections.
    void setWriteTimeout(std::chrono::milliseconds timeout);
    // Hears every event line of later recordings as it goes out, on the recorder's threads.
    void setLineListener(NativeRecorder::Emit listener);

    // The longest line a peer may send; a longer first line is refused as unauthorized.
    static constexpr qsizetype maxLine = 64 * 1024;
    static constexpr std::chrono::milliseconds recordingTimeout = std::chrono::seconds(5);

    class Connection;
    struct Shared;

private:
    void acceptLoop();
    void endRecording();

    QString m_path;
    int m_fd = -1;
    std::shared_ptr<Shared> m_shared;
    std::atomic<bool> m_running = false;
    std::thread m_acceptThread;
};
