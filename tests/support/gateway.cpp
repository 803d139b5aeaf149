#include "gateway.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Http.h"
#include "Web.h"
#include "board.h"
#include "packettrace.h"
#include "process.h"
#include "link.h"

namespace {
const char kNoRoot[] = "/nonexistent-root";
constexpr double kSlotsFreeSeconds = 30;  // a long poll ends within 2 s, a read time-out in 10

// The web root is set once, before the server starts, as the program does: it is a link
// that each case points at its own directory, so no server thread ever sees it change.
class RootLink {
  public:
    RootLink() { snprintf(path_, sizeof path_, "/tmp/qg-webroot-%d", static_cast<int>(getpid())); }
    ~RootLink() { unlink(path_); }
    const char* path() const { return path_; }
    // Replaces the link in one step: a request resolves the old directory or the new one.
    void pointAt(const char* dir) const {
        const std::string next = std::string(path_) + ".next";
        unlink(next.c_str());
        if (symlink(dir, next.c_str()) != 0 || rename(next.c_str(), path_) != 0) {
            throw std::runtime_error("cannot link the web root to " + std::string(dir));
        }
    }

  private:
    char path_[40];  // not a string: unjoined server threads may read it while the process ends
};

const RootLink rootLink;

unsigned short startServer() {
    rootDir = rootLink.path();
    const unsigned short port = freeLoopbackPort();
    Http::initHttp(port);
    return port;
}

bool anySlotInUse() {
    for (Http* h : httpSessions) {
        if (h->inUse()) return true;
    }
    return false;
}

// A slot whose client left still finishes its request and gives its buffers back.
void waitForFreeSlots() {
    const double end = nowSeconds() + kSlotsFreeSeconds;
    while (anySlotInUse()) {
        if (nowSeconds() > end)
            throw std::runtime_error("a connection of an earlier case lives on");
        usleep(1000);
    }
}
}  // namespace

void resetLink() {
    pool.drain();
    memset(pool.bufs, 0, sizeof pool.bufs);
    pool.fill();
    serialDevice.reset();
    fakeTransport = FakeTransport();
    boardLink.transport = &fakeTransport;
    crc32_init();
    printLevel = PRINT_SERIAL | PRINT_JSON;
}

unsigned short freshGateway(const char* webRoot) {
    static const unsigned short port = startServer();
    waitForFreeSlots();
    rootLink.pointAt(webRoot != nullptr ? webRoot : kNoRoot);
    resetLink();
    return port;
}

bool freeCountReaches(int n, double seconds) {
    return waitUntil([n] { return pool.freeQueue.qty == n; }, seconds);
}

bool poolWhole(double seconds) { return freeCountReaches(BUF_QTY, seconds); }
