#pragma once

#include "platform/GlobalShortcut.h"
#include "platform/linux/x11/XcbConnection.h"

#include <QSocketNotifier>

#include <vector>

// A passive key grab on the root window, on a connection of its own watched by the creating
// thread's event loop (the connection's own thread is never started). The grab is repeated with
// Caps Lock and Num Lock on, since X compares the modifier state exactly. When another client
// holds any of them it holds none: the keys would work only with Caps Lock on, say.
class X11GlobalShortcut final : public GlobalShortcut
{
public:
    X11GlobalShortcut(QKeyCombination keys, std::function<void()> onPressed);
    ~X11GlobalShortcut() override;

    bool ok() const { return m_notifier != nullptr; }
    QString boundKeys() const override;

private:
    void onReadable();

    void ungrab();

    XcbConnection m_x;
    QKeyCombination m_keys;
    uint16_t m_modifiers = 0;
    std::vector<xcb_keycode_t> m_keycodes;
    std::function<void()> m_onPressed;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_down = false;
    xcb_timestamp_t m_releasedAt = 0;
};
