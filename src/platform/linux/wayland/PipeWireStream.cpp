/*
 * Receives a screen's video from one PipeWire node on a thread loop of its own, and keeps the
 * newest picture, the cursor and the picture size for other threads to read. open builds the loop,
 * a context and a core on the portal's fd, then registers core, registry and stream listeners;
 * their static C tables forward each event to the on* methods. The stream is offered linear
 * dma-bufs first and plain shared memory second. onParamChanged records the agreed size and layout
 * and asks for buffers of the matching memory kind, and onProcess copies the newest picture into a
 * QImage. Whatever both threads touch sits under m_mutex, and m_changed wakes waitStreaming.
 */
#include "platform/linux/wayland/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Recovers the object from the data pointer that open registers each listener with.
PipeWireStream *self(void *data)
{
    return static_cast<PipeWireStream *>(data);
}

// Built once by a lambda that is called at once, so the C struct starts zeroed and only the used
// callbacks are set. The version tells PipeWire which members it may read. The old state is
// dropped from state_changed.
const pw_stream_events streamEvents = [] {
    pw_stream_events events {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void *data, pw_stream_state, pw_stream_state state,
                              const char *error) {
        self(data)->onStateChanged(state, error);
    };
    events.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
        self(data)->onParamChanged(id, param);
    };
    events.process = [](void *data) {
        self(data)->onProcess();
    };
    return events;
}();

// Only global_remove is listened to, so that the screen's node going away ends the stream.
const pw_registry_events registryEvents = [] {
    pw_registry_events events {};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global_remove = [](void *data, uint32_t id) {
        self(data)->onNodeRemoved(id);
    };
    return events;
}();

// Errors of the core and of single objects both arrive here; onCoreError keeps only the core's.
const pw_core_events coreEvents = [] {
    pw_core_events events {};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void *data, uint32_t id, int, int result, const char *message) {
        self(data)->onCoreError(id, result, message);
    };
    return events;
}();

// The pixel layouts a picture is read in: the fourth byte is never looked at.
QImage::Format imageFormat(uint32_t videoFormat)
{
    // BGRx and BGRA bytes, read as a 32-bit word on a little-endian host, give Qt's RGB32. RGBx
    // and RGBA bytes are in RGBX8888's order on any host. Anything else gives Format_Invalid, and
    // onProcess then copies nothing.
    switch (videoFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        return QImage::Format_RGB32;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
        return QImage::Format_RGBX8888;
    default:
        return QImage::Format_Invalid;
    }
}

// Raw video in a 32-bit layout; with `linearDmabuf`, only as linear dma-bufs (the one modifier
// whose memory can be read as it is mapped).
const spa_pod *videoFormat(spa_pod_builder &builder, bool linearDmabuf)
{
    // Sizes range from 1x1 to 16384x16384. A framerate of 0/1 is both allowed and preferred.
    const spa_rectangle defaultSize {1920, 1080};
    const spa_rectangle minSize {1, 1};
    const spa_rectangle maxSize {16384, 16384};
    const spa_fraction defaultRate {0, 1};
    const spa_fraction minRate {0, 1};
    const spa_fraction maxRate {1000, 1};
    spa_pod_frame frame {};
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate),
        0);
    if (linearDmabuf) {
        // Mandatory: a producer that cannot give this modifier fails this format, and negotiation
        // goes on to the second one, which has no modifier.
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_builder_long(&builder, 0); // DRM_FORMAT_MOD_LINEAR
    }
    // The finished object lives in the builder's buffer, so it is valid only as long as that
    // buffer is. Both calls in open share one builder, so the second format follows the first.
    return static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
}

// Reads a dma-buf's plane through a mapping of its own, bracketed by the kernel's sync calls.
class DmabufMapping
{
public:
    // Maps read-only from offset 0, so `size` must cover the plane's mapoffset as well as its
    // maxsize. If mmap fails, data() is null and the destructor does nothing.
    DmabufMapping(int fd, size_t size)
        : m_fd(fd)
        , m_size(size)
    {
        m_data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (m_data == MAP_FAILED) {
            m_data = nullptr;
            return;
        }
        // The start of a CPU read, so the mapping shows what the device wrote; the destructor's
        // END closes this bracket.
        dma_buf_sync sync {DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
        ::ioctl(m_fd, DMA_BUF_IOCTL_SYNC, &sync);
    }
    ~DmabufMapping()
    {
        if (!m_data)
            return;
        dma_buf_sync sync {DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
        ::ioctl(m_fd, DMA_BUF_IOCTL_SYNC, &sync);
        ::munmap(m_data, m_size);
    }
    // A copy would unmap and end the sync a second time.
    DmabufMapping(const DmabufMapping &) = delete;
    DmabufMapping &operator=(const DmabufMapping &) = delete;

    const uchar *data() const { return static_cast<const uchar *>(m_data); }

private:
    int m_fd;
    size_t m_size;
    void *m_data = nullptr;
};

// Whether the buffer holds a whole picture: an empty chunk carries none (only, say, a cursor move
// with cursor metadata).
bool hasPicture(spa_buffer *buffer)
{
    // The header metadata is optional. A corrupted flag on either the header or the first chunk
    // means the picture is skipped.
    const auto *header = static_cast<const spa_meta_header *>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return false;
    if (buffer->n_datas < 1)
        return false;
    const spa_chunk *chunk = buffer->datas[0].chunk;
    return chunk && chunk->size > 0 && !(chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
}

// Both metadata headers plus 4 bytes per pixel: 64x64 gives the structs plus 16384 bytes.
constexpr int cursorMetaSize(int width, int height)
{
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + width * height * 4;
}

} // namespace

PipeWireStream::PipeWireStream()
{
    // pw_init runs once per process, however many streams are made.
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
}

PipeWireStream::~PipeWireStream()
{
    close();
}

// The loop's thread runs from pw_thread_loop_start onwards, so every later step holds the loop's
// lock; the guard releases it on each return. Before the connect, a failure closes fd here; after
// it, the fd belongs to the core.
std::optional<QString> PipeWireStream::open(int fd, quint32 node)
{
    m_loop = pw_thread_loop_new("velko.capture.pipewire", nullptr);
    if (!m_loop) {
        ::close(fd);
        return QStringLiteral("could not start PipeWire's loop");
    }
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    if (!m_context) {
        ::close(fd);
        return QStringLiteral("could not create a PipeWire context");
    }
    if (pw_thread_loop_start(m_loop) < 0) {
        ::close(fd);
        return QStringLiteral("could not start PipeWire's loop");
    }
    pw_thread_loop_lock(m_loop);
    const auto unlock = qScopeGuard([this] { pw_thread_loop_unlock(m_loop); });
    m_core = pw_context_connect_fd(m_context, fd, nullptr, 0);
    if (!m_core)
        return QStringLiteral("could not reach PipeWire through the screen-cast portal: %1")
            .arg(qt_error_string(errno));
    // Kept so that onNodeRemoved can tell this node's removal from others'.
    m_node = node;
    // PipeWire's method macros cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    m_coreListener = new spa_hook {};
    pw_core_add_listener(m_core, m_coreListener, &coreEvents, this);
    m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
    // Without a registry, the stream's end is noticed only through its state.
    if (m_registry) {
        m_registryListener = new spa_hook {};
        pw_registry_add_listener(m_registry, m_registryListener, &registryEvents, this);
    }
#pragma GCC diagnostic pop
    m_stream = pw_stream_new(m_core, "Velko AI screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!m_stream)
        return QStringLiteral("could not create a PipeWire stream");
    m_listener = new spa_hook {};
    pw_stream_add_listener(m_stream, m_listener, &streamEvents, this);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // Offered in order of preference: linear dma-bufs, then the same formats with no modifier.
    const spa_pod *params[] = {videoFormat(builder, true), videoFormat(builder, false)};
    // AUTOCONNECT links to `node`; MAP_BUFFERS asks PipeWire to map the buffers. Where a dma-buf
    // is still unmapped, onProcess maps it itself.
    const int connected = pw_stream_connect(
        m_stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 2);
    if (connected < 0)
        return QStringLiteral("could not connect to the screen's stream: %1")
            .arg(QString::fromUtf8(spa_strerror(connected)));
    return std::nullopt;
}

void PipeWireStream::close()
{
    // The loop stops first, so no callback runs while its objects are destroyed. Each hook is
    // removed before its object goes, and children go before the core, context and loop. Resetting
    // the pointers makes a second close do nothing.
    if (m_loop)
        pw_thread_loop_stop(m_loop);
    if (m_stream) {
        spa_hook_remove(m_listener);
        pw_stream_destroy(m_stream);
    }
    delete m_listener;
    if (m_registry) {
        if (m_registryListener)
            spa_hook_remove(m_registryListener);
        // The registry is a proxy and is destroyed as one.
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_registry));
    }
    delete m_registryListener;
    if (m_coreListener)
        spa_hook_remove(m_coreListener);
    delete m_coreListener;
    if (m_core)
        pw_core_disconnect(m_core);
    if (m_context)
        pw_context_destroy(m_context);
    if (m_loop)
        pw_thread_loop_destroy(m_loop);
    m_stream = nullptr;
    m_listener = nullptr;
    m_registry = nullptr;
    m_registryListener = nullptr;
    m_coreListener = nullptr;
    m_core = nullptr;
    m_context = nullptr;
    m_loop = nullptr;
}

bool PipeWireStream::waitStreaming(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate is checked before waiting and after each wake-up, so a state that was set
    // earlier or a spurious wake-up is handled. A failure after streaming started still gives
    // false.
    m_changed.wait_for(lock, timeout, [this] { return m_streaming || m_failure; });
    return m_streaming && !m_failure;
}

QImage PipeWireStream::last(quint64 *sequence) const
{
    std::lock_guard lock(m_mutex);
    // The count lets a caller tell a new picture from one it already has.
    if (sequence)
        *sequence = m_sequence;
    return m_last;
}

StreamCursor PipeWireStream::cursor() const
{
    std::lock_guard lock(m_mutex);
    return m_cursor;
}

QSize PipeWireStream::size() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

std::optional<QString> PipeWireStream::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void PipeWireStream::onStateChanged(int state, const char *error)
{
    switch (state) {
    // m_streaming is only ever set; a stream that ends later is reported through m_failure. Other
    // states, such as paused, change nothing.
    case PW_STREAM_STATE_STREAMING: {
        std::lock_guard lock(m_mutex);
        m_streaming = true;
        m_changed.notify_all();
        break;
    }
    case PW_STREAM_STATE_ERROR:
        fail(QStringLiteral("the screen's stream failed: %1")
                 .arg(error ? QString::fromUtf8(error) : QStringLiteral("unknown error")));
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        fail(QStringLiteral("the desktop stopped sharing the screen"));
        break;
    default:
        break;
    }
}

void PipeWireStream::onNodeRemoved(quint32 id)
{
    // Removals of other globals are ignored.
    if (id == m_node)
        fail(QStringLiteral("the desktop stopped sharing the screen: its stream was removed"));
}

void PipeWireStream::onCoreError(quint32 id, int result, const char *message)
{
    // Errors of single objects come to the stream's own state; the core's own ends everything.
    if (id != PW_ID_CORE)
        return;
    // -EPIPE means the connection to PipeWire was lost. Other errors carry the daemon's message
    // or, failing that, the text for the code.
    fail(result == -EPIPE ? QStringLiteral("PipeWire went away, and with it the screen's stream")
                          : QStringLiteral("the screen's stream failed: %1")
                                .arg(message ? QString::fromUtf8(message)
                                             : QString::fromUtf8(spa_strerror(result))));
}

void PipeWireStream::fail(const QString &message)
{
    std::lock_guard lock(m_mutex);
    // Only the first message is kept, since one stop can raise several events. The waiters are
    // woken every time.
    if (!m_failure)
        m_failure = message;
    m_changed.notify_all();
}

void PipeWireStream::onParamChanged(quint32 id, const spa_pod *param)
{
    // The Format param comes once the formats are agreed; other params and a cleared format leave
    // the state unchanged.
    if (id != SPA_PARAM_Format || !param)
        return;
    spa_video_info_raw info {};
    if (spa_format_video_raw_parse(param, &info) < 0)
        return;
    // These three are read only on the loop thread and need no lock; m_size is the copy other
    // threads read.
    m_width = int(info.size.width);
    m_height = int(info.size.height);
    m_format = imageFormat(info.format);
    {
        std::lock_guard lock(m_mutex);
        m_size = QSize(m_width, m_height);
    }
    // A modifier in the agreed format means the dma-buf offer won.
    const bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    // A bit mask of accepted memory kinds: dma-bufs alone, or memfd and plain pointers.
    const int dataTypes =
        dmabuf ? (1 << SPA_DATA_DmaBuf) : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // Between 2 and 8 buffers, 4 preferred. The header metadata lets hasPicture see corruption
    // flags. Cursor room defaults to a 64x64 picture, from 1x1 up to 512x512.
    const spa_pod *params[] = {
        static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(dataTypes))),
        static_cast<const spa_pod *>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        // Room for the cursor's picture, where the producer sends the cursor apart.
        static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                                     cursorMetaSize(512, 512))))};
    pw_stream_update_params(m_stream, params, 3);
}

void PipeWireStream::onProcess()
{
    // Every buffer's cursor counts, in order; of the pictures only the newest matters, and the
    // others go straight back. A buffer with a cursor move alone must not hide an older picture.
    pw_buffer *newest = nullptr;
    // Drains every buffer that is waiting, so older pictures never pile up.
    while (pw_buffer *next = pw_stream_dequeue_buffer(m_stream)) {
        // The cursor may move without a new picture: its metadata comes in buffers of their own.
        if (const spa_meta *meta = spa_buffer_find_meta(next->buffer, SPA_META_Cursor)) {
            std::lock_guard lock(m_mutex);
            m_cursor.update(meta->data, meta->size);
        }
        if (!hasPicture(next->buffer)) {
            pw_stream_queue_buffer(m_stream, next);
            continue;
        }
        // A newer picture replaces the one held, which goes straight back.
        if (newest)
            pw_stream_queue_buffer(m_stream, newest);
        newest = next;
    }
    // Before onParamChanged gives a usable layout and size, nothing is copied.
    if (!newest || m_format == QImage::Format_Invalid || m_width <= 0)
        return;
    // From here on, every return gives the held buffer back.
    const auto requeue = qScopeGuard([&] { pw_stream_queue_buffer(m_stream, newest); });
    const spa_data &plane = newest->buffer->datas[0];
    // A stride of 0 means rows are packed: 1920 pixels gives 7680 bytes.
    const int stride = plane.chunk->stride > 0 ? plane.chunk->stride : m_width * 4;
    // Offset plus all rows: a stride of 7680 and 1080 rows need 8294400 bytes beyond the offset.
    // This is checked against maxsize before any read.
    const size_t needed = size_t(plane.chunk->offset) + size_t(stride) * size_t(m_height);

    std::optional<DmabufMapping> mapping;
    const uchar *data = static_cast<const uchar *>(plane.data);
    if (!data && plane.type == SPA_DATA_DmaBuf && plane.fd >= 0) {
        // Mapped through mapoffset plus maxsize, so the plane, which starts at mapoffset, lies
        // inside the mapping.
        mapping.emplace(int(plane.fd), size_t(plane.maxsize) + size_t(plane.mapoffset));
        data = mapping->data() ? mapping->data() + plane.mapoffset : nullptr;
    }
    if (!data || needed > plane.maxsize)
        return;
    data += plane.chunk->offset;

    QImage picture(m_width, m_height, m_format);
    if (picture.isNull())
        return;
    // Only width*4 bytes per row are copied, leaving out any padding that the stride adds.
    const size_t row = size_t(m_width) * 4;
    for (int y = 0; y < m_height; ++y)
        std::memcpy(picture.scanLine(y), data + size_t(y) * size_t(stride), row);
    // RGBX8888 pictures are converted, so last() always gives RGB32.
    if (picture.format() != QImage::Format_RGB32)
        picture.convertTo(QImage::Format_RGB32);

    // Published under the lock together with the count, so a reader sees the two agree.
    std::lock_guard lock(m_mutex);
    m_last = std::move(picture);
    ++m_sequence;
    m_changed.notify_all();
}
