#pragma once
// The figures an operator asks for (GET /status and /metrics): counters that each subsystem
// adds to where the event happens, read without a lock. Relaxed atomics: a scrape sees each
// figure whole, not all of them at one instant, and never holds up the board link.
#include <atomic>
#include <cstdint>

#define STATS_REPLY_CODES 16  // reply codes counted, by the web side's reply-code index

using Counter = std::atomic<uint64_t>;

struct Stats {
    int64_t startedAt = 0;  // wall-clock seconds at start

    Counter packetsToBoard{0}, bytesToBoard{0};      // frames written whole, heartbeats aside
    Counter packetsFromBoard{0}, bytesFromBoard{0};  // frames of length 1 and more read
    Counter heartbeatsSent{0}, heartbeatsReceived{0};
    // Toward the board: frames the link was down for, frames the device would not take in
    // time, and records refused at the door (POST "/s" while down, no buffer in time).
    Counter droppedDown{0}, droppedStalled{0}, refused{0};
    // From the board: frames whose bytes stopped, frames dropped for a wrong CRC word.
    Counter cutFromBoard{0}, crcDropped{0};
    Counter crcWrong{0};      // frames whose CRC word is wrong, delivered or not
    Counter bytesSkipped{0};  // bytes from the board dropped by resynchronisation or stalls
    // Monotonic milliseconds (monotonicNow) when the reader last took a frame or heartbeat
    // whose CRC word was right, and a frame of length 1 and more; negative: never.
    std::atomic<int64_t> heardAtMs{-1}, frameAtMs{-1};

    Counter linkLost{0};                // times the board link went down
    std::atomic<int64_t> linkSince{0};  // wall-clock seconds of its last change, 0: none yet

    Counter replies[STATS_REPLY_CODES] = {};  // HTTP answers by reply-code index
    Counter upgrades{0};                      // "101 Switching Protocols"
};

extern Stats stats;

inline void count(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t figure(const Counter& c) { return c.load(std::memory_order_relaxed); }
