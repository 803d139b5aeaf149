#pragma once
// The service manager's view of the gateway (sd_notify): READY=1 once it serves, a STATUS=
// line when the board link changes, and WATCHDOG=1 while the watched threads are alive
// (those that call watchThisThread: the board link's writer and reader, the accept thread
// and the live view's push thread).
// Without NOTIFY_SOCKET in the environment nothing is sent.
#include <atomic>
#include <cstdint>

// A watched thread's sign of life: `turns` moves with every turn of its loop, and `waiting`
// is set while it sleeps in its loop's one wait. A thread in neither for a whole watchdog
// check is stuck (a write that never returns, a full standard output). A thread that has not
// started yet (the push thread before the first subscriber), or that ended as asked (the
// accept thread at a clean stop, which then clears `started`), is not watched.
struct Liveness {
    std::atomic<uint64_t> turns{0};
    std::atomic<bool> waiting{false};
    std::atomic<bool> started{false};
};

// At most this many threads are watched.
constexpr int WATCHED_MAX = 8;

// Called by the thread `life` watches, first thing: from now on it is watched. A `life`
// lives as long as the process; one watched already is not added twice. The thread's name
// (startThread's) is where the one that stopped can be found.
void watchThisThread(Liveness& life);

// With NOTIFY_SOCKET set, starts the thread that sends everything (and pings when the
// manager asked for them with WATCHDOG_USEC); before the board link starts. False when the
// thread cannot start.
bool notifyStart();
// The gateway serves: READY=1.
void notifyReady();
// STATUS=`text`, shown by systemctl status; sent by the notifier thread, so any thread may
// call it without waiting for the manager. A newer status replaces one not yet sent.
void notifyStatus(const char* text);
