// Connection slots of the real executable: order of slots, the wait for a free slot, and
// the ways a connection ends.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "loopback.h"
#include "process.h"
#include "websocket.h"

namespace {
const std::string kProbe = "GET /nothing HTTP/1.1\r\n\r\n";

class Slots : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    // A fresh gateway with the settings `env`, in place of the one before.
    void start(const std::vector<std::string>& env) {
        gw.reset();
        port = freeLoopbackPort();
        gw = std::make_unique<Process>(
            QUILLGATE_BIN,
            std::vector<std::string>{"/nonexistent-board", std::to_string(port),
                                     "/nonexistent-root"},
            "", env);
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

// A request that has reached a connection idle between requests is answered even when an
// eleventh client comes for a slot at that very moment: the claim then takes another idle
// connection, or this one once answered. Raced many times, each round sending a request on the
// connection idle longest just before a new client connects; the request is in the gateway's socket
// first.
TEST_F(Slots, RequestRacingAClaimIsAnswered) {
    std::deque<std::unique_ptr<Client>> idle;  // the one idle longest first
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(served(*idle.back()));
        usleep(2000);
    }
    int dropped = 0;
    for (int round = 0; round < 300; ++round) {
        std::unique_ptr<Client> x = std::move(idle.front());
        idle.pop_front();
        x->send(kProbe);
        const double until = nowSeconds() + (round % 10) * 5e-6;  // lands across the window
        while (nowSeconds() < until) {
        }
        auto next = std::make_unique<Client>(port);
        if (statusOf(x->readResponse(5)) == "HTTP/1.1 404 Not Found") {
            idle.push_back(std::move(x));
        } else {
            ++dropped;
        }
        ASSERT_TRUE(served(*next)) << round;
        // The slot it took was given up before: that connection has seen its end already.
        for (auto it = idle.begin(); it != idle.end();) {
            it = (*it)->waitClosed(0.001) ? idle.erase(it) : it + 1;
        }
        ASSERT_EQ(idle.size(), 9u) << "one slot given up for each new client, round " << round;
        idle.push_back(std::move(next));
    }
    EXPECT_EQ(dropped, 0) << "requests received and never answered";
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
    std::vector<std::unique_ptr<Client>> viewers;
    int live = 0, refused = 0;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<Client>(port));
        viewers.back()->send(kWsLiveViewHandshake);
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

namespace {
const std::string kSlowUpload = "POST /up.bin HTTP/1.1\r\nContent-Length: 100000\r\n\r\nx";

// Ten connections of 127.0.0.1, the first the oldest, each sending `first` (maybe nothing).
std::vector<std::unique_ptr<Client>> tenOfOneAddress(unsigned short port,
                                                     const std::string& first) {
    std::vector<std::unique_ptr<Client>> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(std::make_unique<Client>(port, From{1}));
        ten.back()->send(first);
        usleep(20000);
    }
    return ten;
}
}  // namespace

// Ten connections of one address that never finish a request, silent or uploading slowly,
// no longer shut out a client of another address: while it waits, the address keeps at most
// its share (six by default), the connection whose last bytes came longest ago giving way.
// Its new connections then wait for a slot of its own and never take the other's. With the
// share set to 10 the rule is off: the other client waits about 3 s and is closed.
TEST_F(Slots, AnotherAddressIsServedBesideTenOfOne) {
    const struct {
        const char* name;
        std::string setting;
        std::string first;  // what each of the ten sends
        bool served;
    } rows[] = {
        {"silent", "", "", true},
        {"slow uploads", "QUILLGATE_PER_ADDRESS=6", kSlowUpload, true},
        {"rule off", "QUILLGATE_PER_ADDRESS=10", "", false},
    };
    for (const auto& r : rows) {
        start(r.setting.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.setting});
        auto ten = tenOfOneAddress(port, r.first);
        ASSERT_TRUE(gw->waitFor("accept, slot 0\n", 5)) << r.name;
        Client other(port, From{2});
        ASSERT_TRUE(other.ok());
        other.send(kProbe);
        if (!r.served) {
            EXPECT_TRUE(other.waitClosed(20)) << r.name;
            EXPECT_EQ(statusOf(other.readResponse(1)), "") << r.name;
            continue;
        }
        EXPECT_EQ(statusOf(other.readResponse(5)), "HTTP/1.1 404 Not Found") << r.name;
        EXPECT_TRUE(ten[0]->waitClosed(5)) << r.name << ": the oldest gave way";
        // The address opens again at once, five times: those wait for a slot of their own
        // address, the other client keeps its slot, and a third address is not kept waiting
        // behind them (each would wait about 3 s).
        std::vector<std::unique_ptr<Client>> again;
        for (int i = 0; i < 5; ++i) again.push_back(std::make_unique<Client>(port, From{1}));
        EXPECT_TRUE(served(other)) << r.name;
        const double start = nowSeconds();
        Client third(port, From{3});
        EXPECT_TRUE(served(third)) << r.name;
        EXPECT_LT(nowSeconds() - start, 5.0) << r.name;
        EXPECT_TRUE(ten[1]->waitClosed(5)) << r.name << ": the next oldest gave way";
        for (int i = 2; i < 10; ++i) EXPECT_FALSE(ten[i]->waitClosed(0.01)) << r.name << i;
    }
}

// The share is exact: a second address takes slots of the first while that holds more than
// six, not once it is down to six; then its own connection idle longest gives way.
TEST_F(Slots, AnAddressKeepsItsShare) {
    auto ten = tenOfOneAddress(port, "");
    ASSERT_TRUE(gw->waitFor("accept, slot 0\n", 5));
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(std::make_unique<Client>(port, From{2}));
        ASSERT_TRUE(served(*others.back())) << i;
        usleep(20000);
    }
    int closed = 0;
    for (auto& c : ten) closed += c->waitClosed(0.05);
    EXPECT_EQ(closed, 4) << "six of the ten stay";
    EXPECT_TRUE(others[0]->waitClosed(2)) << "the fifth took the slot of its own idle longest";
}

// A malformed share ends the start with status 3 and a line naming the setting.
TEST(SlotSettings, MalformedShareStopsTheStart) {
    for (const char* v : {"0", "11", "six", "6x", "-1", " 6"}) {
        Process p(QUILLGATE_BIN, {"/nonexistent", std::to_string(freeLoopbackPort()), "/tmp"}, "",
                  {std::string("QUILLGATE_PER_ADDRESS=") + v});
        EXPECT_EQ(p.waitExit(10), 3) << v;
        EXPECT_NE(p.out().find(std::string("QUILLGATE_PER_ADDRESS must be a number from 1 to 10, "
                                           "not \"") +
                               v + "\""),
                  std::string::npos)
            << v << ": " << p.out();
    }
}
