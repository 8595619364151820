#pragma once

#include "platform/AccessibilityTree.h"
#include "platform/DesktopState.h"

#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// What a mouse-down went to where the desktop does not say where the pointer was: the control
// that holds the keyboard focus a moment later, in the application then in front. Toolkits move
// the focus on the press or the release; the reading waits for both, then goes ahead of any
// other reading of the tree.
class FocusAfterClick
{
public:
    // After the press; with the tree's own time limit the reading is done within 300 ms of it.
    static constexpr std::chrono::milliseconds Delay {150};

    struct Focus
    {
        std::optional<FrontApp> app;
        QJsonObject description; // the keys of a clicked control
    };
    using Front = std::function<std::optional<FrontApp>()>;

    FocusAfterClick(AccessibilityTree &tree, Front front, std::chrono::milliseconds delay = Delay);
    ~FocusAfterClick();
    // Readings not yet started are abandoned (their futures hold a broken promise), later ones
    // too.
    void stop();

    FocusAfterClick(const FocusAfterClick &) = delete;
    FocusAfterClick &operator=(const FocusAfterClick &) = delete;

    // For a press that reached the listener now; returns at once, from any thread.
    std::shared_future<Focus> read();

private:
    struct Pending
    {
        std::chrono::steady_clock::time_point due;
        std::shared_ptr<std::promise<Focus>> promise;
    };

    void run();
    void start(const Pending &pending);

    AccessibilityTree &m_tree;
    Front m_front;
    const std::chrono::milliseconds m_delay;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Pending> m_pending; // in order of arrival, so of their due times
    bool m_stop = false;
    std::thread m_thread; // started by the first reading
};
