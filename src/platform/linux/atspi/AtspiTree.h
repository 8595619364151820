#pragma once

#include "platform/AccessibilityTree.h"
#include "platform/linux/atspi/AtspiCallGate.h"

#include <QHash>

#include <chrono>
#include <mutex>
#include <thread>

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct _AtspiEvent AtspiEvent;
typedef struct _AtspiEventListener AtspiEventListener;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

// The AT-SPI 2 tree. libatspi is not thread-safe, so one thread ("velko.atspi") owns the
// connection, runs its event loop and carries out every call made through perform() and
// performSoon(), each call into an application bounded by the gate.
class AtspiTree final : public AccessibilityTree
{
public:
    AtspiTree();
    ~AtspiTree() override;

    bool trusted() override;
    bool enable() override;
    void perform(const std::function<void()> &fn, std::chrono::milliseconds budget) override;
    void performSoon(std::function<void()> fn, std::chrono::milliseconds budget) override;
    std::vector<AccessibleElementPtr> windows(qint64 pid) override;
    AccessibleElementPtr focused(qint64 pid) override;
    bool answering(qint64 pid) override;
    std::optional<QRect> secureFocusFrame() override;
    void refreshSecureFocus() override;

private:
    // On the tree's thread.
    void work(const std::function<void()> &fn, std::chrono::milliseconds budget, bool yields);
    bool connect();
    std::optional<bool> busEnabled();
    AtspiAccessible *application(qint64 pid);
    // Asks the applications that fell quiet whether they are back.
    void pingFallenQuiet();
    static void onFocus(AtspiEvent *event, void *self);

    AtspiCallGate m_gate;
    GMainContext *m_context = nullptr;
    GMainLoop *m_loop = nullptr;
    GDBusConnection *m_session = nullptr;
    unsigned int m_statusWatch = 0;
    // The accessibility bus through GDBus, for pings answered on the tree's thread.
    GDBusConnection *m_a11yBus = nullptr;
    AtspiEventListener *m_focusListener = nullptr;
    bool m_connected = false;
    bool m_connectFailed = false;
    bool m_enabled = false;
    std::chrono::steady_clock::time_point m_enabledReadAt;
    std::chrono::steady_clock::time_point m_appsReadAt;
    QHash<qint64, AtspiAccessible *> m_apps;
    AtspiAccessible *m_focus = nullptr;
    bool m_focusSecure = false;
    bool m_focusRoleUnknown = false; // the gate refused the role read, or it failed
    std::mutex m_secureMutex;
    std::optional<QRect> m_secureFrame; // guarded by m_secureMutex
    std::thread m_thread;
};
