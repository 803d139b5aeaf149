#pragma once
// The one clock the program times things by: CLOCK_MONOTONIC, which no change of the date
// moves (std::chrono::steady_clock is the same clock, for condition variables' waits).
// Wall-clock time is only for what is shown: trace stamps, /status's times.
#include <chrono>
#include <ctime>

using SteadyClock = std::chrono::steady_clock;

// Reads CLOCK_MONOTONIC.
inline timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Whole milliseconds of `t` since the clock's origin.
inline long long msOf(const timespec& t) { return t.tv_sec * 1000LL + t.tv_nsec / 1000000; }

// CLOCK_MONOTONIC in whole milliseconds.
inline long long monotonicMs() { return msOf(monotonicNow()); }

// Milliseconds from `from` to `to`, negative when `to` is earlier.
inline long long msBetween(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000LL + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// The time point `ms` milliseconds from now: a deadline for wait_until.
inline SteadyClock::time_point deadlineAfterMs(long long ms) {
    return SteadyClock::now() + std::chrono::milliseconds(ms);
}
