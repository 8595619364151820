#include "capture/ActivitySampler.h"

#include "capture/AXReader.h"
#include "capture/AutomationReader.h"
#include "platform/OwnWindows.h"
#include "platform/WallClock.h"

#include <QJsonArray>

#include <chrono>

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr auto SampleInterval = std::chrono::milliseconds(500);
// The tree bounds a description by itself; this only keeps a click line from waiting on a
// reading that went astray.
constexpr auto DescriptionWait = std::chrono::seconds(1);
// Where the desktop cannot say whose window is at a point, how long a click on a window behind
// waits for the window manager to bring it forward.
constexpr auto ActivationWait = std::chrono::milliseconds(300);

void put(QJsonObject &line, const char *key, const std::optional<QString> &value)
{
    if (value)
        line.insert(QLatin1String(key), *value);
}

} // namespace

ActivitySampler::ActivitySampler(SerialQueue &stateQueue, Hooks hooks,
                                 std::unique_ptr<DesktopState> desktop, AccessibilityTree &tree)
    : m_queue(stateQueue)
    , m_hooks(std::move(hooks))
    , m_desktop(std::move(desktop))
    , m_tree(tree)
    , m_sheets(tree)
    , m_ownPid(::getpid())
    , m_focus(tree, [this] { return m_desktop ? m_desktop->frontApp() : std::nullopt; })
{
    if (!m_hooks.toGlobal)
        m_hooks.toGlobal = [](QPoint p) {
            return p;
        };
    if (!m_hooks.displayIndex)
        m_hooks.displayIndex = [](QPoint) {
            return std::optional<int>();
        };
    for (auto *hook : {&m_hooks.forceNext, &m_hooks.clickReported, &m_hooks.stateReported}) {
        if (!*hook)
            *hook = [] {
            };
    }
    if (m_desktop)
        m_lastClipCount = m_desktop->clipboardChanges();
}

ActivitySampler::~ActivitySampler()
{
    stop();
    // A task under way on the queue reads the desktop: it ends before the desktop goes, and the
    // tasks behind it do nothing. The desktop's thread may hand over an activation until the
    // desktop is gone; what that queues does nothing either.
    m_closing = true;
    m_queue.drain();
    m_desktop.reset();
    m_queue.drain();
}

void ActivitySampler::start()
{
    if (!m_desktop)
        return;
    m_desktop->setActivationHandler([this] {
        if (!m_stopped)
            queueSample(QStringLiteral("app"));
    });
    m_timer = std::thread([this] { timerLoop(); });

    m_clicks = ClickListener::create(
        [this](ClickListener::Button button, double t, std::optional<QPoint> at) {
            // A click on the recording indicator or the countdown is not part of the task.
            if (!m_stopped && !(at && OwnWindows::shared().contains(*at)))
                m_queue.async([this, press = pressed(button, t, at)] {
                    if (!m_closing)
                        onClick(press);
                });
        });
    if (!m_clicks && m_wayland) {
        m_hooks.emitLine(QJsonObject {
            {"type", "warning"},
            {"t", WallClock::now()},
            {"warning",
             QString::fromUtf8("could not create the click listener — this Wayland desktop "
                               "shares no mouse clicks, and no mouse device is readable (the "
                               "input group); clicks will be missing")}});
    } else if (!m_clicks) {
        m_hooks.emitLine(QJsonObject {
            {"type", "warning"},
            {"t", WallClock::now()},
            {"warning",
             QString::fromUtf8("could not create the click listener — Accessibility or Input "
                               "Monitoring is not granted; clicks will be missing")}});
    }
}

void ActivitySampler::stop()
{
    m_stopped = true;
    {
        std::lock_guard lock(m_mutex);
        m_timerStop = true;
    }
    m_wake.notify_all();
    if (m_timer.joinable())
        m_timer.join();
    m_clicks.reset();
    m_focus.stop();
    if (m_desktop)
        m_desktop->setActivationHandler({});
}

void ActivitySampler::queueSample(const QString &reason)
{
    m_queue.async([this, reason] {
        if (!m_closing)
            sample(reason);
    });
}

void ActivitySampler::timerLoop()
{
    pthread_setname_np(pthread_self(), "velko.capture.t");
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_timerStop) {
        // A sample still waiting on the queue stands for this one too: slow samples never pile
        // up behind each other.
        if (!m_timerSamplePending.exchange(true)) {
            m_queue.async([this] {
                m_timerSamplePending = false;
                if (!m_closing)
                    sample(QStringLiteral("timer"));
            });
        }
        next += SampleInterval;
        m_wake.wait_until(lock, next, [this] { return m_timerStop; });
    }
}

bool ActivitySampler::answering(qint64 pid)
{
    bool answers = false;
    m_tree.perform([&] { answers = m_tree.answering(pid); }, AXReader::PeekBudget);
    return answers;
}

std::optional<QRect> ActivitySampler::secureFrame() const
{
    // Wayland gives accessibility extents relative to their window, whose place is unknown.
    if (m_wayland)
        return std::nullopt;
    return m_tree.secureFocusFrame();
}

ActivitySampler::Press ActivitySampler::pressed(ClickListener::Button button, double t,
                                                std::optional<QPoint> at)
{
    Press press {button, t, at, m_desktop ? m_desktop->frontApp() : std::nullopt, {}, {}};
    // A native Wayland window tells where its controls are within itself only: the pointer's
    // place on the screen finds none of them.
    if (!at || m_wayland) {
        ++m_presses;
        press.focus = m_focus.read();
    } else if (press.app && press.app->pid > 0 && press.app->pid != m_ownPid) {
        ++m_presses;
        press.description = AXReader::describeSoon(*at, press.app->pid, m_tree);
    }
    return press;
}

void ActivitySampler::onClick(const Press &press)
{
    QJsonObject line {
        {"type", "click"},
        {"t", press.t},
        {"action", press.button == ClickListener::Button::Right ? "right-click" : "click"}};
    // Without the pointer's place the line says nothing of where the click was.
    if (press.at) {
        const QPoint global = m_hooks.toGlobal(*press.at);
        line.insert(QLatin1String("x"), global.x());
        line.insert(QLatin1String("y"), global.y());
        if (const auto display = m_hooks.displayIndex(*press.at))
            line.insert(QLatin1String("display"), *display);
    }
    std::optional<FrontApp> app = press.app;
    QJsonObject description;
    try {
        if (press.description.valid() &&
            press.description.wait_for(DescriptionWait) == std::future_status::ready)
            description = press.description.get();
        if (press.focus.valid() &&
            press.focus.wait_for(FocusAfterClick::Delay + DescriptionWait) ==
                std::future_status::ready) {
            // The application the focus is in after the click is the one clicked.
            const FocusAfterClick::Focus focus = press.focus.get();
            if (focus.app)
                app = focus.app;
            description = focus.description;
        }
    } catch (const std::future_error &) {
        // The tree was torn down, or the recording stopped, before it got to the reading.
    }
    // Nothing of the application in front at the mouse-down (if any) was under the pointer,
    // though it answers: the click went to a window behind, which the window manager brings
    // forward a moment later. Its control is still there.
    if (press.at && !m_wayland && description.isEmpty() && m_desktop &&
        (!app || answering(app->pid))) {
        std::optional<FrontApp> other = m_desktop->appAt(*press.at);
        if (!other)
            other = cameForward(app);
        if (other && (!app || other->pid != app->pid)) {
            app = std::move(other);
            if (app->pid > 0 && app->pid != m_ownPid)
                description = AXReader::describe(*press.at, app->pid, m_tree);
        }
    }
    if (app && app->pid == m_ownPid)
        return;
    if (app && !app->name.isEmpty())
        line.insert(QLatin1String("app"), app->name);
    for (auto it = description.begin(); it != description.end(); ++it)
        line.insert(it.key(), it.value());
    ++m_clickCount;
    m_hooks.clickReported();
    m_hooks.forceNext();
    m_hooks.emitLine(line);
    sample(QStringLiteral("click"));
}

std::optional<FrontApp> ActivitySampler::cameForward(const std::optional<FrontApp> &before)
{
    const auto moved = [&](const std::optional<FrontApp> &front) {
        return front && (!before || front->pid != before->pid);
    };
    std::optional<FrontApp> forward = m_desktop->frontApp();
    const auto deadline = std::chrono::steady_clock::now() + ActivationWait;
    while (!moved(forward) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        forward = m_desktop->frontApp();
    }
    return moved(forward) ? forward : std::nullopt;
}

void ActivitySampler::sample(const QString &reason)
{
    const int presses = m_presses;
    const auto app = m_desktop ? m_desktop->frontApp() : std::nullopt;
    if (!app || app->pid == m_ownPid)
        return;
    QJsonObject line {{"type", "state"}, {"t", WallClock::now()}};
    line.insert(QLatin1String("app"),
                !app->name.isEmpty()           ? app->name
                    : !app->bundleId.isEmpty() ? app->bundleId
                                               : QStringLiteral("?"));

    if (AutomationReader::isBrowser(*app)) {
        auto tab = AutomationReader::browserTab(*app, m_tree);
        // A tab whose title the front window's title does not hold belongs to another window.
        if (tab.title && app->windowTitle && !app->windowTitle->contains(*tab.title))
            tab = {};
        put(line, "url",
            tab.url ? tab.url
                    : (app->pid > 0 ? AXReader::webAreaURL(app->pid, m_tree) : std::nullopt));
        put(line, "page_title", tab.title);
    }
    if (!line.contains(QLatin1String("page_title")))
        put(line, "page_title", app->windowTitle);
    if (AutomationReader::isSheet(*app)) {
        const auto sheet = m_sheets.read(*app);
        put(line, "workbook", sheet.workbook);
        put(line, "sheet", sheet.sheet);
        put(line, "selection", sheet.selection);
    }

    const quint64 clipCount = m_desktop->clipboardChanges();
    if (clipCount != m_lastClipCount)
        put(line, "clipboard", m_desktop->clipboardText());

    m_tree.refreshSecureFocus();

    const QString sig = signature(line);
    const bool changed = sig != m_lastSig;
    const bool report =
        changed || line.contains(QLatin1String("clipboard")) || reason == QLatin1String("click");
    // The peek is not part of the signature: it is read only for a line that goes out.
    QJsonObject peek =
        report ? AXReader::peek(app->pid, m_desktop->pointer(), m_tree) : QJsonObject();
    // A mouse-down meanwhile had its control read first, cutting these readings short (a tab
    // title missing would pass for a change); its click's own sample follows at once.
    if (reason != QLatin1String("click") && m_presses != presses)
        return;
    m_lastClipCount = clipCount;
    if (changed)
        m_hooks.forceNext();
    if (!report)
        return;
    // Without the pointer's place on a Wayland desktop, what lies under it is not known either.
    if (m_wayland) {
        for (const char *key : {"mouse", "hover_role", "hover_label"})
            peek.remove(QLatin1String(key));
    }
    if (const QJsonArray mouse = peek.value(QLatin1String("mouse")).toArray(); mouse.size() == 2) {
        const QPoint global = m_hooks.toGlobal(QPoint(mouse[0].toInt(), mouse[1].toInt()));
        peek.insert(QLatin1String("mouse"), QJsonArray {global.x(), global.y()});
    }
    for (auto it = peek.begin(); it != peek.end(); ++it)
        line.insert(it.key(), it.value());
    m_lastSig = sig;
    ++m_stateCount;
    m_hooks.stateReported();
    m_hooks.emitLine(line);
}

QString ActivitySampler::signature(const QJsonObject &state)
{
    QStringList parts;
    for (const char *key : {"app", "url", "page_title", "workbook", "sheet", "selection"})
        parts << state.value(QLatin1String(key)).toString();
    return parts.join(QChar(0x0001));
}
