#include "lifecycle.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "console.h"
#include "immortal.h"
#include "sync.h"
#include "threads.h"

namespace {
struct Ending {
    Mutex mu;
    CondVar cv;
    bool asked GUARDED_BY(mu) = false;
    int status GUARDED_BY(mu) = 0;
};
Immortal<Ending> theEnding;  // main may still wait on it while exit() runs
Ending& ending() { return *theEnding; }
std::atomic<void (*)()> reloader{nullptr};

// SIGHUPs coalesce: while a reload runs, any number of them make one more, no more.
struct Reloads {
    Mutex mu;
    CondVar cv;
    bool pending GUARDED_BY(mu) = false;
};
Immortal<Reloads> theReloads;  // the reload thread still waits on it while exit() runs
}  // namespace

void requestExit(int status) {
    Ending& e = ending();
    {
        MutexLock lock(e.mu);
        if (e.asked) return;
        e.asked = true;
        e.status = status;
    }
    e.cv.notify_all();
}

int waitForExit() {
    Ending& e = ending();
    MutexLock lock(e.mu);
    while (!e.asked) e.cv.wait(lock);
    return e.status;
}

namespace {
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void* signalThread(void*) {
    const sigset_t set = stopSignals();
    bool first = true;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {  // marked only: this thread never waits for a reload
            Reloads& r = *theReloads;
            {
                MutexLock lock(r.mu);
                r.pending = true;
            }
            r.cv.notify_one();
            continue;
        }
        if (!first) _exit(128 + sig);  // asked twice: no more waiting for a clean stop
        first = false;
        consoleLine("Terminating on signal %d", sig);
        requestExit(0);
    }
}
// Runs the reload function once for each time it finds a reload pending.
void* reloadThread(void*) {
    Reloads& r = *theReloads;
    for (;;) {
        {
            MutexLock lock(r.mu);
            while (!r.pending) r.cv.wait(lock);
            r.pending = false;  // a SIGHUP from here on asks for one more
        }
        if (void (*reload)() = reloader.load()) reload();
    }
}
}  // namespace

void onReload(void (*reload)()) { reloader = reload; }

bool catchStopSignals() {
    const sigset_t set = stopSignals();
    // Blocked here, in main, before any other thread exists: every thread inherits it, so
    // only the signal thread's sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return startThread("qg-signals", signalThread, nullptr) == 0 &&
           startThread("qg-reload", reloadThread, nullptr) == 0;
}
