#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <atomic>
#include <chrono>
#include <optional>

// Keeps the tree's calls into applications short, so that no application being recorded can hold
// up a click: each call waits a short while at most, an application that let a call run out is
// left alone until it answers again (the tree pings it) or for a while, and a piece of work stops
// calling once its budget is spent or, when it yields, as soon as urgent work (a click's
// description) waits behind it. Used on the tree's thread only, except for the urgent count.
class AtspiCallGate
{
public:
    using Clock = std::chrono::steady_clock;

    // The longest one call waits for its application. A healthy one answers in a few
    // milliseconds, a loaded one or a browser building the tree of a new page in tens or a few
    // hundred.
    static constexpr std::chrono::milliseconds CallTimeout {300};
    // The longest an application that let a call run out is not asked again, unless it answers a
    // ping sooner: one that hangs costs a single timed-out call per period.
    static constexpr std::chrono::milliseconds QuietPeriod {5000};

    // A piece of work starts and ends; only one at a time.
    void begin(std::chrono::milliseconds budget, bool yields);
    void end();
    bool working() const { return m_working; }

    // From any thread: urgent work was queued, and is gone (run, or dropped with the tree).
    void urgentQueued() { ++m_urgent; }
    void urgentDone() { --m_urgent; }

    // One call let through: when it started, and whether it had the whole call time.
    struct Call
    {
        Clock::time_point start;
        bool full = false;
    };
    // Before a call into the application on this bus: nothing when the call must not be made.
    // Sets libatspi's time limit for it.
    std::optional<Call> enter(const QByteArray &busName);
    // After that call. Calls may nest: libatspi hands events over after a call.
    void leave(const QByteArray &busName, const Call &call);
    // Applications fallen quiet since the last time, to ping.
    QList<QByteArray> takeFallenQuiet();
    // The application answered again.
    void answered(const QByteArray &busName);
    bool quiet(const QByteArray &busName) const;

private:
    bool m_working = false;
    bool m_yields = false;
    Clock::time_point m_deadline;
    std::atomic<int> m_urgent {0};
    // Applications not asked until the time given.
    QHash<QByteArray, Clock::time_point> m_quietUntil;
    QList<QByteArray> m_fallenQuiet;
};
