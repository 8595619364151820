#include "platform/linux/atspi/AtspiDesktopState.h"

#include "platform/linux/DesktopEntries.h"
#include "platform/linux/ProcessDesktopId.h"
#include "platform/linux/ProcessName.h"
#include "platform/linux/atspi/AtspiTree.h"

namespace {

// A Wayland window has no class: the desktop entry it was started from stands for it, the name
// its application gives itself otherwise. The program's entry is taken only when the program is
// the application's own: a script's window is not the interpreter's.
FrontApp describe(qint64 pid, const QString &application)
{
    FrontApp app;
    app.pid = pid;
    const QString process = ProcessName::of(pid);
    const std::optional<QString> desktopId = ProcessDesktopId::of(pid);
    app.bundleId = desktopId.value_or(process);
    app.windowClass = desktopId.value_or(application);
    const bool ownProgram =
        application.isEmpty() || process.startsWith(application, Qt::CaseInsensitive);
    if (auto entry = DesktopEntries::nameFor({desktopId.value_or(QString()), application}))
        app.name = *entry;
    else if (auto programEntry = ownProgram ? DesktopEntries::nameFor({process}) : std::nullopt)
        app.name = *programEntry;
    else if (!application.isEmpty())
        app.name = application;
    else
        app.name = process;
    return app;
}

} // namespace

AtspiDesktopState::AtspiDesktopState(AtspiTree &tree, std::unique_ptr<DesktopState> xwayland)
    : m_tree(tree)
    , m_xwayland(std::move(xwayland))
{
    // Connects to the tree when the desktop's accessibility is on; followed from then on.
    m_tree.trusted();
    m_follower = m_tree.followActivation([this] { activated(); });
    if (m_xwayland)
        m_xwayland->setActivationHandler([this] { activated(); });
}

AtspiDesktopState::~AtspiDesktopState()
{
    // Both return once no call to activated() is under way.
    m_tree.unfollowActivation(m_follower);
    m_xwayland.reset();
}

void AtspiDesktopState::activated()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_onActivation;
    }
    if (handler)
        handler();
}

void AtspiDesktopState::setActivationHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_onActivation = std::move(handler);
}

std::optional<FrontApp> AtspiDesktopState::frontApp()
{
    const auto frame = m_tree.trusted() ? m_tree.activeFrame() : std::nullopt;
    if (!frame)
        return m_xwayland ? m_xwayland->frontApp() : std::nullopt;
    FrontApp app;
    {
        std::lock_guard lock(m_mutex);
        if (frame->pid != m_knownPid || frame->application != m_knownName) {
            m_knownPid = frame->pid;
            m_knownName = frame->application;
            m_knownApp = describe(frame->pid, frame->application);
        }
        app = m_knownApp;
    }
    app.windowTitle = frame->title;
    return app;
}

quint64 AtspiDesktopState::clipboardChanges() const
{
    return m_xwayland ? m_xwayland->clipboardChanges() : 0;
}

std::optional<QString> AtspiDesktopState::clipboardText()
{
    return m_xwayland ? m_xwayland->clipboardText() : std::nullopt;
}
