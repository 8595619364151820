// Loaded into the test desktop's screen-cast backend (LD_PRELOAD) only. That backend refuses to
// start a cast when the compositor offers no dma-buf format for screen copies, although it then
// copies into shared memory anyway; a compositor rendering in software (no GPU) offers none. This
// shim announces one dma-buf format before each frame's list of buffer kinds ends, so the backend
// goes on to negotiate shared memory with the stream's consumer.

#include <cstdint>
#include <cstring>

#include <dlfcn.h>

struct wl_proxy;

extern "C" const char *wl_proxy_get_class(wl_proxy *proxy);

namespace {

using Callback = void (*)();
using AddListener = int (*)(wl_proxy *, Callback *, void *);

// The frame's events, in the order of its protocol: buffer, flags, ready, failed, damage,
// linux_dmabuf, buffer_done.
constexpr int eventCount = 7;
constexpr uint32_t xrgb8888 = 0x34325258;

Callback *original = nullptr;
Callback wrapped[eventCount];
uint32_t width = 0;
uint32_t height = 0;
bool dmabufSeen = false;

void onBuffer(void *data, wl_proxy *frame, uint32_t format, uint32_t w, uint32_t h, uint32_t stride)
{
    width = w;
    height = h;
    dmabufSeen = false;
    reinterpret_cast<void (*)(void *, wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t)>(
        original[0])(data, frame, format, w, h, stride);
}

void onDmabuf(void *data, wl_proxy *frame, uint32_t format, uint32_t w, uint32_t h)
{
    dmabufSeen = true;
    reinterpret_cast<void (*)(void *, wl_proxy *, uint32_t, uint32_t, uint32_t)>(original[5])(
        data, frame, format, w, h);
}

void onBufferDone(void *data, wl_proxy *frame)
{
    if (!dmabufSeen)
        reinterpret_cast<void (*)(void *, wl_proxy *, uint32_t, uint32_t, uint32_t)>(original[5])(
            data, frame, xrgb8888, width, height);
    reinterpret_cast<void (*)(void *, wl_proxy *)>(original[6])(data, frame);
}

} // namespace

extern "C" int wl_proxy_add_listener(wl_proxy *proxy, Callback *implementation, void *data)
{
    static const auto next =
        reinterpret_cast<AddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
    if (std::strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0)
        return next(proxy, implementation, data);
    original = implementation;
    for (int i = 0; i < eventCount; ++i)
        wrapped[i] = implementation[i];
    wrapped[0] = reinterpret_cast<Callback>(&onBuffer);
    wrapped[5] = reinterpret_cast<Callback>(&onDmabuf);
    wrapped[6] = reinterpret_cast<Callback>(&onBufferDone);
    return next(proxy, wrapped, data);
}
