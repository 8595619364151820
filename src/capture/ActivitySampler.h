#pragma once

#include "capture/FocusAfterClick.h"
#include "capture/SheetReader.h"
#include "core/SerialQueue.h"
#include "platform/AccessibilityTree.h"
#include "platform/ClickListener.h"
#include "platform/DesktopState.h"
#include "platform/ScreenSource.h"

#include <QJsonObject>
#include <QRect>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

// The clicks and the front application's state of one recording: every left and right click
// becomes a "click" line with the control under the pointer; the front application is sampled
// every half second, on activation and after each click, and reported as a "state" line when it
// changed. All the work runs on the recorder's state queue, in arrival order.
class ActivitySampler
{
public:
    struct Hooks
    {
        std::function<void(const QJsonObject &)> emitLine;
        // Keep the next frame; called on the state queue.
        std::function<void()> forceNext;
        // 1-based number of the display holding a root-window point.
        std::function<std::optional<int>(QPoint)> displayIndex;
        // Root-window point to the coordinates lines carry (origin at the main display).
        std::function<QPoint(QPoint)> toGlobal;
        // A click or state line went out.
        std::function<void()> clickReported;
        std::function<void()> stateReported;
    };

    ActivitySampler(SerialQueue &stateQueue, Hooks hooks,
                    std::unique_ptr<DesktopState> desktop = DesktopState::create(),
                    AccessibilityTree &tree = AccessibilityTree::shared());
    // Stops, then waits for the work already queued.
    ~ActivitySampler();

    ActivitySampler(const ActivitySampler &) = delete;
    ActivitySampler &operator=(const ActivitySampler &) = delete;

    // Sampling first, then the click listener; a "warning" line when clicks cannot be seen.
    void start();
    // Nothing new is queued afterwards; queued work may still run.
    void stop();

    int clickCount() const { return m_clickCount; }
    int stateCount() const { return m_stateCount; }
    // The focused password field, in root-window coordinates; never waits.
    std::optional<QRect> secureFrame() const;

    // What a click line needs from the moment of its mouse-down, taken then on the listener's
    // thread: the front application, and the control under the pointer, whose reading starts at
    // once (a button that closes its dialog on release is gone a moment later). Without the
    // pointer's place, the control that takes the focus right after the press stands for it.
    struct Press
    {
        ClickListener::Button button = ClickListener::Button::Left;
        double t = 0;
        std::optional<QPoint> at;
        std::optional<FrontApp> app;
        // Not valid when there is nothing to describe.
        std::shared_future<QJsonObject> description;
        // Valid only for a press without a place.
        std::shared_future<FocusAfterClick::Focus> focus;
    };
    Press pressed(ClickListener::Button button, double t, std::optional<QPoint> at);

    // On the state queue.
    void onClick(const Press &press);
    void sample(const QString &reason);

    // The strings that make a state different from the last one reported. The sheet is one of
    // them: another sheet whose cursor stands on the same cell is another state.
    static QString signature(const QJsonObject &state);

private:
    void timerLoop();
    // The tree is not leaving this application alone for not answering.
    bool answering(qint64 pid);
    // Another application once the window manager brings it forward, within a short wait.
    std::optional<FrontApp> cameForward(const std::optional<FrontApp> &before);
    void queueSample(const QString &reason);

    SerialQueue &m_queue;
    Hooks m_hooks;
    std::unique_ptr<DesktopState> m_desktop;
    AccessibilityTree &m_tree;
    SheetReader m_sheets; // state queue only
    const qint64 m_ownPid;
    std::unique_ptr<ClickListener> m_clicks;
    FocusAfterClick m_focus;

    // Only touched on the state queue.
    QString m_lastSig;
    quint64 m_lastClipCount = 0;

    // Mouse-downs whose control is being read: readings under way give way to them.
    std::atomic<int> m_presses {0};
    std::atomic<int> m_clickCount {0};
    std::atomic<int> m_stateCount {0};
    std::atomic<bool> m_timerSamplePending {false};
    std::atomic<bool> m_stopped {false};
    // Being destroyed: queued work no longer touches the desktop.
    std::atomic<bool> m_closing {false};
    // The desktop is a Wayland one: clicks without a place, no pointer, extents relative to their
    // window.
    const bool m_wayland = ScreenSource::backend() == QLatin1String("portal");

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_timerStop = false;
    std::thread m_timer;
};
