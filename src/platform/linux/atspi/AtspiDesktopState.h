#pragma once

#include "platform/DesktopState.h"

#include <mutex>

class AtspiTree;

// The front application of a Wayland session, where the compositor tells no other client which
// window is active: the applications say it themselves through the accessibility tree (the active
// frame and its application). Windows of X clients without accessibility, and the clipboard, come
// from XWayland's display, where the compositor bridges them. The pointer's place is not known.
class AtspiDesktopState final : public DesktopState
{
public:
    // `xwayland` may be empty (no X display).
    AtspiDesktopState(AtspiTree &tree, std::unique_ptr<DesktopState> xwayland);
    ~AtspiDesktopState() override;

    std::optional<FrontApp> frontApp() override;
    std::optional<QPoint> pointer() override { return std::nullopt; }
    quint64 clipboardChanges() const override;
    std::optional<QString> clipboardText() override;
    void setActivationHandler(std::function<void()> handler) override;

private:
    void activated();

    AtspiTree &m_tree;
    std::unique_ptr<DesktopState> m_xwayland;
    quint64 m_follower = 0;
    std::mutex m_mutex;
    std::function<void()> m_onActivation;
    // The process last described, and what it was then.
    qint64 m_knownPid = 0;
    QString m_knownName;
    FrontApp m_knownApp;
};
