#include "capture/FocusAfterClick.h"

#include "capture/AXReader.h"

#include <pthread.h>

FocusAfterClick::FocusAfterClick(AccessibilityTree &tree, Front front,
                                 std::chrono::milliseconds delay)
    : m_tree(tree)
    , m_front(std::move(front))
    , m_delay(delay)
{ }

FocusAfterClick::~FocusAfterClick()
{
    stop();
}

void FocusAfterClick::stop()
{
    std::vector<Pending> abandoned;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        abandoned.swap(m_pending);
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::shared_future<FocusAfterClick::Focus> FocusAfterClick::read()
{
    Pending pending {std::chrono::steady_clock::now() + m_delay,
                     std::make_shared<std::promise<Focus>>()};
    std::shared_future<Focus> focus = pending.promise->get_future().share();
    {
        std::lock_guard lock(m_mutex);
        if (m_stop)
            return focus;
        m_pending.push_back(std::move(pending));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_all();
    return focus;
}

void FocusAfterClick::run()
{
    pthread_setname_np(pthread_self(), "velko.focus");
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        if (m_stop)
            return;
        const auto due = m_pending.front().due;
        if (m_wake.wait_until(lock, due, [this] { return m_stop; }))
            return;
        const Pending pending = m_pending.front();
        m_pending.erase(m_pending.begin());
        lock.unlock();
        start(pending);
        lock.lock();
    }
}

void FocusAfterClick::start(const Pending &pending)
{
    auto app = std::make_shared<std::optional<FrontApp>>(m_front ? m_front() : std::nullopt);
    const qint64 pid = *app ? (*app)->pid : 0;
    if (pid <= 0) {
        pending.promise->set_value({*app, {}});
        return;
    }
    m_tree.performSoon(
        [&tree = m_tree, pid, app, promise = pending.promise] {
            promise->set_value({*app, AXReader::describeFocus(pid, tree)});
        },
        AXReader::DescribeBudget);
}
