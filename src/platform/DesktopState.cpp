#include "platform/DesktopState.h"

#include "platform/AccessibilityTree.h"
#include "platform/ScreenSource.h"
#include "platform/linux/atspi/AtspiDesktopState.h"
#include "platform/linux/atspi/AtspiTree.h"
#include "platform/linux/x11/X11DesktopState.h"

namespace {

std::unique_ptr<DesktopState> x11()
{
    auto state = std::make_unique<X11DesktopState>();
    if (!state->start())
        return {};
    return state;
}

} // namespace

std::unique_ptr<DesktopState> DesktopState::create()
{
    // In a Wayland session the X display is XWayland's, which knows only X clients.
    if (ScreenSource::backend() == QLatin1String("portal")) {
        if (auto *tree = dynamic_cast<AtspiTree *>(&AccessibilityTree::shared()))
            return std::make_unique<AtspiDesktopState>(*tree, x11());
    }
    return x11();
}
