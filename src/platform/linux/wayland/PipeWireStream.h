#pragma once

#include "platform/linux/wayland/StreamCursor.h"

#include <QImage>
#include <QScopeGuard>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_registry;
struct spa_pod;
struct spa_hook;

// The video of one PipeWire node, read through a remote that the screen-cast portal opened for
// this process. The producer sends a buffer only when the picture changed; the last one is kept,
// so a frame can be asked for at any time. Buffers in shared memory and linear dma-bufs are read.
// Where the producer sends the cursor as metadata, its place and picture are read as well.
class PipeWireStream
{
public:
    PipeWireStream();
    ~PipeWireStream();

    PipeWireStream(const PipeWireStream &) = delete;
    PipeWireStream &operator=(const PipeWireStream &) = delete;

    // Connects to `node` through `fd` (taken over, closed in any case). A message when the remote
    // or the stream could not be set up.
    std::optional<QString> open(int fd, quint32 node);
    // Waits until the stream runs or failed; false on failure or time-out.
    bool waitStreaming(std::chrono::milliseconds timeout);

    // The last picture received (Format_RGB32), null before the first; `sequence` counts them.
    QImage last(quint64 *sequence = nullptr) const;
    // The cursor as the stream's metadata last showed it, in the picture's pixels, and the size
    // of the pictures it is placed on (empty before the stream's format is known).
    StreamCursor cursor() const;
    QSize size() const;
    // Set once the stream ended (the desktop stopped sharing or removed the screen's node,
    // PipeWire went away).
    std::optional<QString> failure() const;

    // Called on PipeWire's thread.
    void onStateChanged(int state, const char *error);
    void onParamChanged(quint32 id, const spa_pod *param);
    void onProcess();
    void onNodeRemoved(quint32 id);
    void onCoreError(quint32 id, int result, const char *message);

private:
    void close();
    void fail(const QString &message);

    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook *m_listener = nullptr;
    // The remote's objects: the node's removal ends the cast even where the stream is only paused.
    pw_registry *m_registry = nullptr;
    spa_hook *m_registryListener = nullptr;
    spa_hook *m_coreListener = nullptr;
    quint32 m_node = 0;

    // PipeWire's thread only.
    int m_width = 0;
    int m_height = 0;
    QImage::Format m_format = QImage::Format_Invalid;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QImage m_last;
    quint64 m_sequence = 0;
    StreamCursor m_cursor;
    QSize m_size;
    bool m_streaming = false;
    std::optional<QString> m_failure;
};
