#include "platform/ClickListener.h"

#include "platform/ScreenSource.h"
#include "platform/linux/wayland/EvdevClickListener.h"
#include "platform/linux/wayland/PortalScreenSource.h"
#include "platform/linux/x11/XInputClickListener.h"

namespace {

bool wayland()
{
    return ScreenSource::backend() == QLatin1String("portal");
}

} // namespace

std::unique_ptr<ClickListener> ClickListener::create(Handler handler)
{
    if (wayland()) {
        // The devices report motions, not positions: the place comes from the screen cast, where
        // the desktop sends the cursor apart from the picture.
        auto listener =
            std::make_unique<EvdevClickListener>(std::move(handler), &PortalScreenSource::pointer);
        // No pointer device readable means no access to the devices, which only a new login
        // brings: the recording says that clicks are missing rather than listening to nothing.
        if (listener->start() || !EvdevClickListener::pointerReadable())
            return {};
        return listener;
    }
    auto listener = std::make_unique<XInputClickListener>(std::move(handler));
    if (!listener->start())
        return {};
    return listener;
}

bool ClickListener::available()
{
    return wayland() ? EvdevClickListener::pointerReadable() : XInputClickListener::available();
}
