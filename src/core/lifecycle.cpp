#include "lifecycle.h"

#include <condition_variable>
#include <mutex>

#include "immortal.h"

namespace {
struct Ending {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;  // guarded by mu
    int status = 0;      // guarded by mu
};
Immortal<Ending> theEnding;  // main may still wait on it while exit() runs
Ending& ending() { return *theEnding; }
}  // namespace

void requestExit(int status) {
    Ending& e = ending();
    {
        std::lock_guard<std::mutex> lock(e.mu);
        if (e.asked) return;
        e.asked = true;
        e.status = status;
    }
    e.cv.notify_all();
}

int waitForExit() {
    Ending& e = ending();
    std::unique_lock<std::mutex> lock(e.mu);
    e.cv.wait(lock, [&e] { return e.asked; });
    return e.status;
}
