#pragma once

#include <xcb/xcb.h>

#include <functional>
#include <string>
#include <thread>

// A private connection to the X display of $DISPLAY, with its screen's root and atoms; its events
// are read on a thread of its own once start() is called. xcb is thread-safe, so other threads
// may send requests on connection() while that thread waits for events.
class XcbConnection
{
public:
    // Connects to $DISPLAY; check ok() before use.
    XcbConnection();
    ~XcbConnection(); // stops the thread, then disconnects

    XcbConnection(const XcbConnection &) = delete;
    XcbConnection &operator=(const XcbConnection &) = delete;

    bool ok() const { return m_connection && !xcb_connection_has_error(m_connection); }
    xcb_connection_t *connection() const { return m_connection; }
    xcb_screen_t *screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen ? m_screen->root : xcb_window_t(XCB_NONE); }
    xcb_atom_t atom(const char *name) const;

    // The handler sees every event but the thread's own wake-up, on the thread "name".
    void start(std::string name, std::function<void(const xcb_generic_event_t *)> handler);

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_screen_t *m_screen = nullptr;
    xcb_window_t m_wake = XCB_NONE;
    std::thread m_thread;
};
