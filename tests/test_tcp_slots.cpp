// Connection slots of the real executable: order of slots, the wait for a free slot, and
// the ways a connection ends.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "loopback.h"
#include "process.h"

namespace {
const std::string kProbe = "GET /nothing HTTP/1.1\r\n\r\n";

class Slots : public ::testing::Test {
  protected:
    void SetUp() override {
        port = freeLoopbackPort();
        gw = std::make_unique<Process>(
            QUILLGATE_BIN, std::vector<std::string>{"/nonexistent-board", std::to_string(port),
                                                    "/nonexistent-root"});
        ASSERT_TRUE(gw->waitFor("\n", 10));
        usleep(200000);
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = 0; (at = gw->out().find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    }
    bool served(Client& c) {
        c.send(kProbe);
        return statusOf(c.readResponse(15)) == "HTTP/1.1 404 Not Found";
    }
    unsigned short port;
    std::unique_ptr<Process> gw;
};
}  // namespace

TEST_F(Slots, HighestFreeSlotFirst) {
    Client a(port);
    ASSERT_TRUE(served(a));
    Client b(port);
    ASSERT_TRUE(served(b));
    a.close();  // the peer's close frees slot 9 at once
    usleep(300000);
    Client c(port);
    ASSERT_TRUE(served(c));
    ASSERT_TRUE(gw->waitFor("accept, slot 9\n", 5));
    const std::string& o = gw->out();
    const size_t first9 = o.find("accept, slot 9\n");
    const size_t eight = o.find("accept, slot 8\n");
    const size_t second9 = o.find("accept, slot 9\n", first9 + 1);
    ASSERT_NE(eight, std::string::npos);
    ASSERT_NE(second9, std::string::npos) << o;
    EXPECT_LT(first9, eight);
    EXPECT_LT(eight, second9);
}

TEST_F(Slots, EleventhClientIsServedWhenASlotFreesInTime) {
    std::vector<std::unique_ptr<Client>> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(served(*ten.back()));
    }
    Client eleventh(port);
    eleventh.send(kProbe);
    usleep(800000);
    ten[3]->close();
    EXPECT_EQ(statusOf(eleventh.readResponse(5)), "HTTP/1.1 404 Not Found");
}

TEST_F(Slots, EleventhClientIsClosedWhenNoSlotFrees) {
    std::vector<std::unique_ptr<Client>> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(served(*ten.back()));
    }
    const double start = nowSeconds();
    Client eleventh(port);
    EXPECT_TRUE(eleventh.waitClosed(20));
    const double waited = nowSeconds() - start;
    EXPECT_GT(waited, 2.0) << "30 attempts 100 ms apart";
    EXPECT_LT(waited, 15.0);
    EXPECT_TRUE(gw->waitFor("failed select session", 2, true)) << gw->err();
    EXPECT_TRUE(served(*ten[0])) << "the others keep being served";
}

TEST_F(Slots, SilentClientIsClosedAfterTenSeconds) {
    Client quiet(port);
    ASSERT_TRUE(served(quiet));
    const double start = nowSeconds();
    EXPECT_TRUE(quiet.waitClosed(20));
    EXPECT_GT(nowSeconds() - start, 8.0);
}
