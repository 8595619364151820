#pragma once

#include "platform/ScreenSource.h"
#include "platform/linux/wayland/PipeWireStream.h"

#include <QDBusConnection>

#include <optional>

// The screen of a Wayland desktop, shared through the desktop portal's screen cast: the desktop's
// own chooser says which monitor, and the choice is remembered (a restore token in the settings)
// so the user makes it once. Pictures arrive over PipeWire, only when the screen changed.
class PortalScreenSource : public ScreenSource
{
public:
    // The setting that keeps the portal's restore token.
    static constexpr QLatin1StringView restoreTokenKey {"screenCastRestoreToken"};

    PortalScreenSource();
    ~PortalScreenSource() override;

    // The portal offers screen casts of monitors.
    static bool available();

    bool accessible() override;
    bool hasChooser() const override { return true; }
    Choice choose(bool always) override;
    QList<Monitor> monitors() override;
    QImage grab(const QRect &rect) override;
    std::optional<QString> failure() const override;

private:
    void closeSession();

    QDBusConnection m_bus;
    QString m_session;
    QList<Monitor> m_monitors;
    std::optional<PipeWireStream> m_stream;
};
