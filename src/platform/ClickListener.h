#pragma once

#include <QPoint>

#include <functional>
#include <memory>
#include <optional>

// Sees every left and right mouse-down on the desktop without taking it from anyone.
class ClickListener
{
public:
    enum class Button { Left, Right };
    // t: seconds since 1970 when the press reached the listener; at: the pointer in root-window
    // coordinates at that moment, absent where the desktop does not say where the pointer is.
    using Handler = std::function<void(Button button, double t, std::optional<QPoint> at)>;

    virtual ~ClickListener() = default; // stops listening

    // The listener of this desktop session, chosen as the screen source is: the input devices
    // themselves in a Wayland session (which shares no pointer events between applications),
    // XInput 2 otherwise. Empty when clicks cannot be observed. The handler runs on the
    // listener's own thread and must return quickly.
    static std::unique_ptr<ClickListener> create(Handler handler);
    // Whether clicks can be observed at all on this desktop.
    static bool available();
};
