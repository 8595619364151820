#pragma once

#include "platform/AccessibilityTree.h"
#include "platform/linux/atspi/AtspiApplicationBuses.h"
#include "platform/linux/atspi/AtspiCallGate.h"

#include <QHash>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct _AtspiEvent AtspiEvent;
typedef struct _AtspiEventListener AtspiEventListener;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;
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

    // The active top-level window and its application, as the applications themselves say: for
    // desktops whose window manager tells other clients nothing of the sort (Wayland).
    struct ActiveFrame
    {
        qint64 pid = 0;
        QString application; // the application's own name; may be empty
        std::optional<QString> title;
    };
    std::optional<ActiveFrame> activeFrame();
    // Calls onChange on the tree's thread whenever a top-level window becomes active or stops
    // being so, from the applications' own events, until unfollowActivation() returned.
    quint64 followActivation(std::function<void()> onChange);
    void unfollowActivation(quint64 id);

private:
    // On the tree's thread.
    void work(const std::function<void()> &fn, std::chrono::milliseconds budget, bool yields);
    bool connect();
    std::optional<bool> busEnabled();
    AtspiAccessible *application(qint64 pid);
    // Asks the applications that fell quiet whether they are back.
    void pingFallenQuiet();
    static void onFocus(AtspiEvent *event, void *self);
    // Listens for activations while anyone follows them.
    void listenForActivation();
    static void onActivation(AtspiEvent *event, void *self);
    void tellActivationFollowers();
    // From within a reading: told once the reading is done, unless followers are being told.
    void tellActivationFollowersSoon();
    void dropTellingSoon();
    // A window said to be active before it can be asked anything is asked again shortly.
    void awaitFrame(AtspiAccessible *frame);
    static int retryAwaitedFrame(void *self);
    void dropAwaitedFrame();
    // The active frame of any application, looked for one by one.
    AtspiAccessible *findActiveFrame();

    AtspiCallGate m_gate;
    GMainContext *m_context = nullptr;
    GMainLoop *m_loop = nullptr;
    GDBusConnection *m_session = nullptr;
    unsigned int m_statusWatch = 0;
    // The accessibility bus through GDBus, for pings answered on the tree's thread.
    GDBusConnection *m_a11yBus = nullptr;
    AtspiEventListener *m_focusListener = nullptr;
    bool m_connected = false;
    std::unique_ptr<AtspiApplicationBuses> m_applicationBuses;
    bool m_connectFailed = false;
    bool m_enabled = false;
    std::chrono::steady_clock::time_point m_enabledReadAt;
    std::chrono::steady_clock::time_point m_appsReadAt;
    QHash<qint64, AtspiAccessible *> m_apps;
    AtspiAccessible *m_focus = nullptr;
    bool m_focusSecure = false;
    bool m_focusRoleUnknown = false; // the gate refused the role read, or it failed
    AtspiEventListener *m_activationListener = nullptr;
    QHash<quint64, std::function<void()>> m_activationFollowers;
    quint64 m_nextFollower = 1;
    // The frame last seen becoming active, and when the applications were last searched for one.
    AtspiAccessible *m_activeFrame = nullptr;
    std::optional<QString> m_activeTitle; // the last title read of the active frame
    std::chrono::steady_clock::time_point m_framesSearchedAt;
    AtspiAccessible *m_awaitedFrame = nullptr;
    GSource *m_awaitRetry = nullptr;
    int m_awaitTries = 0;
    GSource *m_tellSoon = nullptr;
    bool m_telling = false;
    std::mutex m_secureMutex;
    std::optional<QRect> m_secureFrame; // guarded by m_secureMutex
    std::thread m_thread;
};
