#include "platform/ScreenSource.h"

#include "platform/linux/wayland/PortalScreenSource.h"
#include "platform/linux/x11/X11ScreenSource.h"

std::unique_ptr<ScreenSource> ScreenSource::create()
{
    if (backend() == QLatin1String("portal"))
        return std::make_unique<PortalScreenSource>();
    return std::make_unique<X11ScreenSource>();
}

QString ScreenSource::backend()
{
    return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? QStringLiteral("x11")
                                                          : QStringLiteral("portal");
}
