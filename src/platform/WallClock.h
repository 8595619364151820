#pragma once

#include <chrono>

// The wall-clock time that every event line and audio buffer carries.
namespace WallClock {

// Seconds since 1970-01-01 UTC.
inline double now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace WallClock
