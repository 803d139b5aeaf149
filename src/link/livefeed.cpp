// The live feed's stand-in and the one set at start-up.
#include "livefeed.h"

#include <atomic>

#include "immortal.h"

namespace {
// No live view: every subscriber is refused, so every handle the web side holds is -1.
class NoFeed final : public LiveFeed {
  public:
    int subscribe(int) override { return -1; }
    void unsubscribe(int) override {}
    void pong(int, const u8*, u8) override {}
    bool peerBehind(int) override { return false; }
    bool holdWire(int) override { return true; }
    void releaseWire(int) override {}
};

Immortal<NoFeed> noFeed;  // connection threads may still call it while exit() runs
std::atomic<LiveFeed*> current{nullptr};  // null: the stand-in; set at start-up
}  // namespace

LiveFeed& liveFeed() {
    LiveFeed* const feed = current.load();
    return feed != nullptr ? *feed : *noFeed;
}

void setLiveFeed(LiveFeed* feed) { current.store(feed); }
