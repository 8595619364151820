#include "capture/CpuBudget.h"

#include <algorithm>

CpuBudget::CpuBudget(double share, double burst)
    : m_share(share)
    , m_burst(burst)
    , m_credit(burst)
{ }

double CpuBudget::pauseAfter(double cpuSeconds, double wallSeconds)
{
    if (m_lastWall >= 0) {
        // Time gone by earns its share, up to the allowance: an idle minute does not buy a
        // minute of full speed later.
        m_credit = std::min(m_burst, m_credit + (wallSeconds - m_lastWall) * m_share);
        m_credit -= cpuSeconds - m_lastCpu;
    }
    m_lastCpu = cpuSeconds;
    m_lastWall = wallSeconds;
    return m_credit < 0 && m_share > 0 ? -m_credit / m_share : 0;
}
