#include "notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "clock.h"
#include "immortal.h"
#include "sync.h"
#include "threads.h"

namespace {
// Everything sent to the service manager goes out on one thread of its own: a send blocks
// while the manager's queue is full, and no link thread may wait for that.
struct Notifier {
    Mutex mu;
    CondVar cv;
    char status[256] GUARDED_BY(mu) = "";
    bool pending GUARDED_BY(mu) = false;  // a status waits to be sent
    uint64_t watchdogUs = 0;              // set before the thread starts; 0: no pings
};
Immortal<Notifier> theNotifier;  // link threads may still tell a change while exit() runs
std::atomic<bool> notifying{false};

// Alive since the last check: it turned, or it is in its wait, or it has not started.
bool alive(const Liveness& l, uint64_t& seen) {
    const uint64_t now = l.turns.load();
    const bool moved = now != seen;
    seen = now;
    return moved || l.waiting.load() || !l.started.load();
}

// The watched threads' signs of life, in the order they first started; set once each.
std::atomic<const Liveness*> watched[WATCHED_MAX];
std::atomic<int> watchedCount{0};  // places taken; past WATCHED_MAX nobody more is watched

int watchedNow() {
    const int n = watchedCount.load();
    return n < WATCHED_MAX ? n : WATCHED_MAX;
}

// Whether every watched thread is alive; each one's turns are noted for the next check.
bool allAlive(uint64_t (&seen)[WATCHED_MAX]) {
    bool all = true;
    for (int i = 0; i < watchedNow(); ++i) {
        const Liveness* l = watched[i].load();
        if (l != nullptr) all = alive(*l, seen[i]) && all;  // null: being added
    }
    return all;
}

// Sends each status as it changes, and, three times a watchdog period, WATCHDOG=1 when every
// watched thread is alive: a stuck one lets the period pass, and the manager restarts us.
void* notifierThread(void*) {
    Notifier& n = *theNotifier;
    const auto period = std::chrono::microseconds(n.watchdogUs / 3);
    auto next = SteadyClock::now() + period;
    uint64_t seen[WATCHED_MAX];
    for (uint64_t& s : seen) s = ~0ull;  // the first check counts every thread as turned
    for (;;) {
        char status[sizeof n.status] = "";
        {
            MutexLock lock(n.mu);
            while (!n.pending) {
                if (n.watchdogUs == 0) {
                    n.cv.wait(lock);
                } else if (n.cv.wait_until(lock, next) == std::cv_status::timeout) {
                    break;
                }
            }
            if (n.pending) snprintf(status, sizeof status, "%s", n.status);
            n.pending = false;
        }
        if (status[0] != 0) sd_notifyf(0, "STATUS=%s", status);
        if (n.watchdogUs == 0 || SteadyClock::now() < next) continue;
        next += period;
        if (allAlive(seen)) sd_notify(0, "WATCHDOG=1");
    }
    return nullptr;
}
}  // namespace

void watchThisThread(Liveness& life) {
    life.started = true;
    for (int i = 0; i < watchedNow(); ++i)
        if (watched[i].load() == &life) return;  // started again: watched already
    const int i = watchedCount.fetch_add(1);
    if (i < WATCHED_MAX) watched[i] = &life;
}

bool notifyStart() {
    const char* socket = getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == 0) return true;
    Notifier& n = *theNotifier;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) n.watchdogUs = usec;
    if (startThread("qg-notify", notifierThread, nullptr) != 0) return false;
    notifying = true;
    return true;
}

void notifyReady() {
    if (notifying) sd_notify(0, "READY=1");
}

void notifyStatus(const char* text) {
    if (!notifying) return;
    Notifier& n = *theNotifier;
    {
        MutexLock lock(n.mu);
        snprintf(n.status, sizeof n.status, "%s", text);
        n.pending = true;
    }
    n.cv.notify_one();
}
