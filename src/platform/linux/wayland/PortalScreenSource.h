#pragma once

#include "platform/ScreenSource.h"
#include "platform/linux/wayland/PipeWireStream.h"
#include "platform/linux/wayland/PortalSessionWatch.h"

#include <QDBusConnection>

#include <memory>
#include <optional>

// The screen of a Wayland desktop, shared through the desktop portal's screen cast: the desktop's
// own chooser says which monitor, and the choice is remembered (a restore token in the settings)
// so the user makes it once. Pictures arrive over PipeWire, only when the screen changed; once the
// desktop ends the share (closes the session, removes the stream) nothing more is grabbed. Where
// the desktop sends the cursor apart from the picture, its place is known to the whole process
// (pointer()) and it is drawn into the pictures here.
class PortalScreenSource : public ScreenSource
{
public:
    // The setting that keeps the portal's restore token.
    static constexpr QLatin1StringView restoreTokenKey {"screenCastRestoreToken"};

    PortalScreenSource();
    ~PortalScreenSource() override;

    // The portal offers screen casts of monitors.
    static bool available();
    // Where the pointer is on the screen, from the cursor metadata of the screen cast that runs
    // in this process; absent without such a cast, or while the pointer is off its monitor.
    static std::optional<QPoint> pointer();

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
    std::unique_ptr<PortalSessionWatch> m_sessionWatch;
    QList<Monitor> m_monitors;
    std::optional<PipeWireStream> m_stream;
    bool m_cursorApart = false;
    // The last picture with the cursor drawn in, and what it was drawn from.
    QImage m_drawn;
    quint64 m_drawnSequence = 0;
    quint64 m_drawnCursor = 0;
};
