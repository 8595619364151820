#pragma once

// Keeps a thread's CPU time to a share of one core: a thread that used more than its share of
// the time gone by (beyond a small allowance for bursts) is told how long to pause.
class CpuBudget
{
public:
    // `share` of one core on average; `burst` seconds of CPU time it may run ahead of that.
    CpuBudget(double share, double burst);

    // The thread's CPU seconds and the wall-clock seconds now, on any steady clocks; the first
    // call only sets the starting point. Returns the seconds to pause before the thread is back
    // within its budget, 0 when it is.
    double pauseAfter(double cpuSeconds, double wallSeconds);

private:
    double m_share;
    double m_burst;
    double m_credit; // CPU seconds the thread may still use
    double m_lastCpu = -1;
    double m_lastWall = -1;
};
