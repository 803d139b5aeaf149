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

// Ten keep-alive connections that were answered and wait for their next request: an eleventh
// client takes the slot of the one idle longest at once, and the others are served on.
TEST_F(Slots, IdleConnectionYieldsItsSlotToAWaitingClient) {
    std::vector<std::unique_ptr<Client>> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(served(*ten.back()));
        usleep(10000);  // idle since moments apart: the first the longest
    }
    const double start = nowSeconds();
    Client eleventh(port);
    eleventh.send(kProbe);
    EXPECT_EQ(statusOf(eleventh.readResponse(5)), "HTTP/1.1 404 Not Found");
    EXPECT_LT(nowSeconds() - start, 1.5);
    EXPECT_TRUE(ten[0]->waitClosed(2)) << "the one idle longest gave up its slot";
    for (int i = 1; i < 10; ++i) EXPECT_TRUE(served(*ten[i])) << i;
}

// Ten connections that have sent nothing yet keep their slots: an eleventh client waits for a
// slot about 3 s (30 looks 100 ms apart) and is then closed; one that frees in time is taken.
TEST_F(Slots, EleventhClientWaitsBehindTenSilentOnes) {
    std::vector<std::unique_ptr<Client>> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(gw->waitFor("accept, slot 0\n", 5)) << gw->out();
    const double start = nowSeconds();
    Client eleventh(port);
    EXPECT_TRUE(eleventh.waitClosed(20));
    const double waited = nowSeconds() - start;
    EXPECT_GT(waited, 2.0) << "30 attempts 100 ms apart";
    EXPECT_LT(waited, 15.0);
    EXPECT_TRUE(gw->waitFor("failed select session", 2, true)) << gw->err();
    EXPECT_TRUE(served(*ten[0])) << "the others keep being served";

    Client twelfth(port);
    twelfth.send(kProbe);
    usleep(800000);
    ten[3]->close();
    EXPECT_EQ(statusOf(twelfth.readResponse(5)), "HTTP/1.1 404 Not Found");
}

// Ten would-be viewers of the live view: eight are subscribed, the others are answered
// "503 Service Unavailable" (the library then polls), and a page still loads at once.
TEST_F(Slots, TenViewersLeaveRoomForThePage) {
    const std::string upgrade =
        "GET /s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: "
        "quillgate.v1\r\n\r\n";
    std::vector<std::unique_ptr<Client>> viewers;
    int live = 0, refused = 0;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<Client>(port));
        viewers.back()->send(upgrade);
        const std::string status = statusOf(viewers.back()->readResponse(5));
        if (status == "HTTP/1.1 101 Switching Protocols") ++live;
        if (status == "HTTP/1.1 503 Service Unavailable") ++refused;
    }
    EXPECT_EQ(live, 8);
    EXPECT_EQ(refused, 2);
    const double start = nowSeconds();
    Client page(port);
    EXPECT_TRUE(served(page));
    EXPECT_LT(nowSeconds() - start, 2.0);
}

TEST_F(Slots, SilentClientIsClosedAfterTenSeconds) {
    Client quiet(port);
    ASSERT_TRUE(served(quiet));
    const double start = nowSeconds();
    EXPECT_TRUE(quiet.waitClosed(20));
    EXPECT_GT(nowSeconds() - start, 8.0);
}
