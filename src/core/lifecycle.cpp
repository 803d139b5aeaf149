#include "lifecycle.h"

#include "immortal.h"
#include "sync.h"

namespace {
struct Ending {
    Mutex mu;
    CondVar cv;
    bool asked GUARDED_BY(mu) = false;
    int status GUARDED_BY(mu) = 0;
};
Immortal<Ending> theEnding;  // main may still wait on it while exit() runs
Ending& ending() { return *theEnding; }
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
