#include "platform/linux/atspi/AtspiCallGate.h"

#include <utility>

#pragma push_macro("signals")
#undef signals
#include <atspi/atspi.h>
#pragma pop_macro("signals")

void AtspiCallGate::begin(std::chrono::milliseconds budget, bool yields)
{
    m_working = true;
    m_yields = yields;
    m_deadline = Clock::now() + budget;
}

void AtspiCallGate::end()
{
    m_working = false;
}

std::optional<AtspiCallGate::Call> AtspiCallGate::enter(const QByteArray &busName)
{
    const auto now = Clock::now();
    if (m_working && (now >= m_deadline || (m_yields && m_urgent > 0)))
        return std::nullopt;
    if (auto it = m_quietUntil.find(busName); it != m_quietUntil.end()) {
        if (now < *it)
            return std::nullopt;
        m_quietUntil.erase(it);
    }
    auto limit = CallTimeout;
    if (m_working)
        limit = std::min(limit,
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             m_deadline - now + std::chrono::milliseconds(1)));
    // Zero start-up time: libatspi would otherwise wait up to 15 s on an application it met
    // less than 15 s ago, which is every dialog a person opens while recording. Half the limit:
    // on an application's own connection libatspi polls once more when the first wait ends
    // exactly on the limit, so a call that gets no answer takes twice what it is given.
    atspi_set_timeout(std::max(1, int(limit.count() / 2)), 0);
    return Call {now, limit == CallTimeout};
}

void AtspiCallGate::leave(const QByteArray &busName, const Call &call)
{
    // A call cut short by what was left of the budget says nothing about the application. One
    // that took at least the limit libatspi was given (on the bus, a call that ran out; on the
    // application's own connection, perhaps a late answer) leaves the application alone until
    // it answers a ping.
    if (call.full && Clock::now() - call.start >= CallTimeout / 2 &&
        !m_quietUntil.contains(busName)) {
        m_quietUntil.insert(busName, Clock::now() + QuietPeriod);
        m_fallenQuiet.append(busName);
    }
}

QList<QByteArray> AtspiCallGate::takeFallenQuiet()
{
    return std::exchange(m_fallenQuiet, {});
}

void AtspiCallGate::answered(const QByteArray &busName)
{
    m_quietUntil.remove(busName);
}

bool AtspiCallGate::quiet(const QByteArray &busName) const
{
    const auto it = m_quietUntil.constFind(busName);
    return it != m_quietUntil.cend() && Clock::now() < *it;
}
