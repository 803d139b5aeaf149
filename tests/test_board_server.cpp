// The board-server transport: address parsing, the gates before the connection, and the real
// executable against a loopback board server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "board.h"
#include "client.h"
#include "boardserver.h"
#include "process.h"
#include "records.h"

namespace {
std::string httpPort() { return std::to_string(freeLoopbackPort()); }

// Waits until `text` has appeared `n` times on the standard output, at most `seconds`.
bool waitCount(Process& p, const std::string& text, size_t n, double seconds) {
    const double end = nowSeconds() + seconds;
    while (occurrences(p.out(), text) < n) {
        if (nowSeconds() > end) return false;
        p.waitFor(text + "\x01", 0.05);  // reads what has arrived meanwhile
    }
    return true;
}
}  // namespace

TEST(BoardAddress, AcceptedFormsAndTheirMessage) {
    struct {
        const char* text;
        const char* address;
        u16 port;
        const char* printed;
    } rows[] = {
        {"127.0.0.1:5000", "127.0.0.1", 5000, "Address: 127.0.0.1 Port: 5000\n"},
        {"127.0.0.1:5000x", "127.0.0.1", 5000, "Address: 127.0.0.1 Port: 5000\n"},
        {"127.1:65535", "127.0.0.1", 65535, "Address: 127.1 Port: 65535\n"},
        {"127.0.0.2: 80", "127.0.0.2", 80, "Address: 127.0.0.2 Port: 80\n"},
    };
    for (const auto& r : rows) {
        sockaddr_in a;
        testing::internal::CaptureStdout();
        parseAdrr(r.text, a);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_STREQ(inet_ntoa(a.sin_addr), r.address) << r.text;
        EXPECT_EQ(ntohs(a.sin_port), r.port) << r.text;
    }
}

// Before the connection, writes are reported done and reads find nothing, silently.
TEST(BoardAddress, ClosedGatesBeforeTheConnection) {
    BoardServer server;
    ASSERT_TRUE(server.configure("127.0.0.1:1"));
    EXPECT_LT(try_sem(&server.wrsem), 0);
    EXPECT_LT(try_sem(&server.rdsem), 0);
    u8 b[16] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(server.write(b, sizeof b), 16);
    EXPECT_EQ(server.read(b, sizeof b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    sem_post(&server.wrsem);
    EXPECT_EQ(try_sem(&server.wrsem), 0);
    EXPECT_LT(try_sem(&server.wrsem), 0);
}

TEST(BoardServer, MalformedAddressEndsTheProgramWithStatus3) {
    struct {
        const char* arg;
        const char* error;
    } rows[] = {
        {"boardhost:5000", "Wrong address\n"},
        {"127.0.0.1", "Wrong address\n"},
        {"127.0.0.1:", "Wrong port\n"},
        {"127.0.0.1:x", "Wrong port\n"},
        {"300.1.2.3:5000", "Wrong address\n"},
        {"127.0.0.1:70000", "Wrong port\n"},
        {"", "Wrong address\n"},
    };
    for (const auto& r : rows) {
        Process p(QUILLGATE_BIN, {r.arg, httpPort()});
        EXPECT_EQ(p.waitExit(10), 3) << r.arg;
        EXPECT_NE(p.err().find(r.error), std::string::npos) << r.arg << ": " << p.err();
        EXPECT_EQ(p.out().find("Connecting to board"), std::string::npos) << r.arg;
    }
}

TEST(BoardServer, ConnectsAndSendsAHeartbeatEachSecond) {
    LoopbackServer server;
    const std::string arg = "127.0.0.1:" + std::to_string(server.port());
    Process p(QUILLGATE_BIN, {arg, httpPort()});
    ASSERT_TRUE(server.accept(10)) << p.out();
    ASSERT_TRUE(p.waitFor("Board connected\n", 5)) << p.out();
    const std::string& o = p.out();
    const size_t a = o.find("Address: 127.0.0.1 Port: " + std::to_string(server.port()) + "\n");
    const size_t c = o.find("Connecting to board: " + arg + "\n");
    ASSERT_NE(a, std::string::npos) << o;
    ASSERT_NE(c, std::string::npos) << o;
    EXPECT_LT(a, c);
    EXPECT_LT(c, o.find("Board connected\n"));

    std::vector<u8> got;
    const double start = nowSeconds();
    server.receive(got, 32, 6);
    const double took = nowSeconds() - start;
    std::vector<u8> two = heartBeatBytes();
    two.insert(two.end(), two.begin(), two.end());
    EXPECT_EQ(got, two);
    EXPECT_GT(took, 0.5) << "the second heartbeat comes about a second after the first";
    ASSERT_TRUE(waitCount(p, "Socket send: 16\n", 2, 3)) << p.out();
    EXPECT_EQ(occurrences(p.out(), "Socket send: "), occurrences(p.out(), "Socket send: 16\n"));
}

TEST(BoardServer, FrameFromTheServerIsTracedAsReceived) {
    LoopbackServer server;
    Process p(QUILLGATE_BIN, {"127.0.0.1:" + std::to_string(server.port()), httpPort()});
    ASSERT_TRUE(server.accept(10));
    ASSERT_TRUE(p.waitFor("Board connected\n", 5)) << p.out();
    server.send(makeFrame(2, 0x2a));
    EXPECT_TRUE(p.waitFor(
        " R   55  ff  00  02  01  02  10  05  03  04  10  05  2a  2b  00  00  f7  56  84  e1\n", 5))
        << p.out();
}

// A board server that is not there yet: the rest of the program runs, and the connection is
// tried again every ten seconds until the server appears.
TEST(BoardServer, UnreachableServerIsRetriedWhileTheRestRuns) {
    const unsigned short port = freeLoopbackPort();
    const std::string arg = "127.0.0.1:" + std::to_string(port);
    Process p(QUILLGATE_BIN, {arg, httpPort()});
    ASSERT_TRUE(p.waitFor("Board server not available\n", 10)) << p.out();
    EXPECT_TRUE(p.waitFor(" directory ./w used\n", 5));
    EXPECT_TRUE(p.waitFor("reader started.\n", 5));
    EXPECT_TRUE(p.waitFor("Writer started.\n", 5));
    EXPECT_EQ(p.out().find("Socket send"), std::string::npos) << "frames are dropped meanwhile";
    LoopbackServer server(port);
    ASSERT_TRUE(server.accept(25)) << p.out();
    ASSERT_TRUE(p.waitFor("Board connected\n", 5)) << p.out();
    EXPECT_GE(occurrences(p.out(), "Connecting to board: " + arg + "\n"), 2u);
    std::vector<u8> got;
    server.receive(got, 16, 3);
    EXPECT_EQ(got, heartBeatBytes());
}

// Once connected there is no way back: a server that closes its end ends the program at once,
// with one message, instead of a receive that keeps returning nothing.
TEST(BoardServer, LostServerEndsTheProgramAtOnceWithOneMessage) {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer);
    Process p(QUILLGATE_BIN, {"127.0.0.1:" + std::to_string(server->port()), httpPort()});
    ASSERT_TRUE(server->accept(10));
    ASSERT_TRUE(p.waitFor("Board connected\n", 5));
    usleep(100000);  // the reader waits for the server's bytes
    server->drop(false);
    EXPECT_EQ(p.waitExit(5), 1) << p.err();
    EXPECT_EQ(occurrences(p.err(), "Socket recv error: "), 1u) << p.err();
    EXPECT_LE(occurrences(p.out(), "Socket recv: 272\n"), 2u) << "no flood of empty receives";
}

// Two frames in one segment from the server, then silence: both reach a waiting long poll at
// once, though the reader's next receive would block until the server sends again.
TEST(BoardServer, FramesOfOneSegmentReachALongPollAtOnce) {
    LoopbackServer server;
    const unsigned short web = freeLoopbackPort();
    Process p(QUILLGATE_BIN, {"127.0.0.1:" + std::to_string(server.port()), std::to_string(web)});
    ASSERT_TRUE(server.accept(10));
    ASSERT_TRUE(p.waitFor("Board connected\n", 5)) << p.out();
    ASSERT_TRUE(loopbackListening(web, 10)) << "the gateway listens";
    std::unique_ptr<Client> c(new Client(web));
    c->send("GET /s HTTP/1.1\r\n\r\n");
    usleep(100000);  // the poll is waiting

    const std::vector<u8> a = makeFrame(2, 0x60), b = makeFrame(9, 0x70);
    std::vector<u8> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const double sent = nowSeconds();
    server.send(both);
    // A record is the frame from its length byte on, without fill and CRC word.
    auto record = [](const std::vector<u8>& f) {
        return std::string(f.begin() + 3, f.begin() + 12 + f[3]);
    };
    std::string got;
    for (int poll = 0; poll < 3 && got.size() < record(a).size() + record(b).size(); ++poll) {
        if (poll > 0) c->send("GET /s HTTP/1.1\r\n\r\n");  // the first answer left between them
        const std::string r = c->readResponse(5);
        ASSERT_EQ(statusOf(r), "HTTP/1.1 200 OK") << r;
        got += bodyOf(r);
    }
    const double took = nowSeconds() - sent;
    EXPECT_EQ(hex(got), hex(record(a) + record(b)));
    EXPECT_LT(took, 0.05) << "both frames within 50 ms of the server's write";
}

// A frame cut short by the server is dropped once it has stalled for 3 ms, as over the serial
// device: the frames that follow a second later arrive whole, and nothing of the cut one.
TEST(BoardServer, FrameCutShortIsDroppedAndTheNextOnesArriveWhole) {
    LoopbackServer server;
    const unsigned short web = freeLoopbackPort();
    Process p(QUILLGATE_BIN, {"127.0.0.1:" + std::to_string(server.port()), std::to_string(web)});
    ASSERT_TRUE(server.accept(10));
    ASSERT_TRUE(p.waitFor("Board connected\n", 5)) << p.out();
    const std::vector<u8> cut = makeFrame(20, 0x60), two = makeFrame(3, 0x70),
                          three = makeFrame(9, 0x80);
    server.send(std::vector<u8>(cut.begin(), cut.begin() + 20));
    usleep(1000000);
    std::vector<u8> both = two;
    both.insert(both.end(), three.begin(), three.end());
    server.send(both);
    auto record = [](const std::vector<u8>& f) {
        return std::string(f.begin() + 3, f.begin() + 12 + f[3]);
    };
    ASSERT_TRUE(loopbackListening(web, 10)) << "the gateway listens";
    std::unique_ptr<Client> c(new Client(web));
    std::string got;
    for (int poll = 0; poll < 3 && got.size() < record(two).size() + record(three).size(); ++poll) {
        c->send("GET /s HTTP/1.1\r\n\r\n");
        const std::string r = c->readResponse(5);
        ASSERT_EQ(statusOf(r), "HTTP/1.1 200 OK") << r << p.out();
        got += bodyOf(r);
    }
    EXPECT_EQ(hex(got), hex(record(two) + record(three)));
}

// A server that stays connected but stops reading: once the connection is full, a send waits
// no longer than its time-out and then ends the program like any failed send.
TEST(BoardServer, ServerThatStopsReadingEndsTheProgramAtTheSendTimeOut) {
    LoopbackServer server;
    server.shrinkReceiveBuffer(2048);  // fills in seconds at the writer's paced rate
    const unsigned short web = freeLoopbackPort();
    Process p(QUILLGATE_BIN, {"127.0.0.1:" + std::to_string(server.port()), std::to_string(web)});
    ASSERT_TRUE(server.accept(10));
    ASSERT_TRUE(p.waitFor("Board connected\n", 5)) << p.out();

    // Records of the largest kind, posted until the gateway is gone.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        std::string body;
        for (int i = 0; i < 40; ++i) body += inputRecord("\x01\x02\x03\x04", std::string(251, 'x'));
        const std::string post =
            "POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body;
        while (!stop) {
            Client c(web);
            if (!c.ok()) {
                usleep(50000);
                continue;
            }
            c.send(post);
            c.readResponse(2);
        }
    });
    const double start = nowSeconds();
    const int status = p.waitExit(60);
    stop = true;
    feeder.join();
    EXPECT_EQ(status, 1) << p.err();
    EXPECT_NE(p.err().find("Socket send error: -1\n"), std::string::npos) << p.err();
    EXPECT_GT(nowSeconds() - start, LINK_SEND_TIMEOUT_S - 1) << "a full connection is waited for";
}
