// A serial device that goes away and comes back, one that appears after the start, and one
// that another gateway holds: the real executable on pseudo-terminals reached through a
// symbolic link, as a USB board is through /dev/serial/by-id.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "client.h"
#include "process.h"
#include "records.h"
#include "websocket.h"
#include "wsframe.h"

namespace {
const std::string kTo = "\x01\x02\x10\x05", kFrom = "\x05\x10\x02\x01";
const std::string kFile = "still here\n";

// A scratch directory holding a web root with one file and the device link.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/qg-recover-XXXXXX";
        dir = mkdtemp(tmpl);
        link = dir + "/board";
        std::ofstream(dir + "/f.txt") << kFile;
    }
    ~Scratch() { system(("rm -rf " + dir).c_str()); }
    // Points the link at `target` in one step, as udev replaces a by-id link.
    void pointAt(const std::string& target) { ASSERT_TRUE(pointLinkAt(link, target)); }
    std::string dir, link;
};

// The gateway on `board` through the scratch link, connected and listening on `port`.
void startOnBoard(Scratch& s, PtyBoard& board, unsigned short port, std::unique_ptr<Process>& gw) {
    s.pointAt(board.path());
    gw = std::make_unique<Process>(QUILLGATE_BIN,
                                   std::vector<std::string>{s.link, std::to_string(port), s.dir});
    ASSERT_TRUE(gw->waitFor("Connected\n\n", 10)) << gw->out();
    ASSERT_TRUE(loopbackListening(port, 10));
}

std::string post(unsigned short port, const std::string& records) {
    Client c(port);
    c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(records.size()) + "\r\n\r\n" +
           records);
    return c.readResponse(10);
}

bool servesFile(unsigned short port) {
    Client c(port);
    c.send("GET /f.txt HTTP/1.1\r\n\r\n");
    const std::string r = c.readResponse(10);
    return statusOf(r) == "HTTP/1.1 200 OK" && bodyOf(r) == kFile;
}

// A record reaches the board as its exact frame, and a frame from the board reaches a long
// poll as its exact record. Payloads of a multiple of 4 bytes leave no fill to compare.
void framesFlowBothWays(unsigned short port, PtyBoard& board, const std::string& tag) {
    const std::string payload = tag + std::string(8 - tag.size() % 4, '.');
    ASSERT_EQ(bodyOf(post(port, inputRecord(kTo, payload))), "200 OK");
    const std::string want = boardFrame(kTo, payload);
    std::string seen;
    for (const double end = nowSeconds() + 10; nowSeconds() < end;) {
        std::vector<u8> got;
        board.receive(got, 1, 0.2);
        seen.append(got.begin(), got.end());
        if (seen.find(want) != std::string::npos) break;
    }
    EXPECT_NE(seen.find(want), std::string::npos) << tag << ": " << hex(seen);

    const std::string frame = boardFrame(kFrom, payload);
    board.send(std::vector<u8>(frame.begin(), frame.end()));
    std::string body;
    for (int i = 0; i < 5 && body.empty(); ++i) {
        Client c(port);
        c.send("GET /s HTTP/1.1\r\n\r\n");
        const std::string r = c.readResponse(10);
        if (statusOf(r) == "HTTP/1.1 200 OK") body = bodyOf(r);
    }
    EXPECT_EQ(hex(body), hex(responseRecord(kFrom, kFrom, payload))) << tag;
}

// The N of "(N frames dropped while down)" ending the first line of `out` that begins with
// `start`; -1 when there is no such line.
long droppedOn(const std::string& out, const std::string& start) {
    const size_t at = out.find(start);
    const size_t end = out.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return -1;
    const std::string line = out.substr(at, end - at);
    const std::string tail = " frames dropped while down)";
    const size_t open = line.rfind(" (");
    if (open == std::string::npos || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return -1;
    }
    const std::string n = line.substr(open + 2, line.size() - tail.size() - open - 2);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stol(n);
}
}  // namespace

// The board's end goes away (the master closes, as when the USB cable is pulled) and a new
// device appears under the same link: the gateway says so, drops and counts what it could not
// write meanwhile, serves HTTP throughout, and carries frames both ways on the new device.
TEST(LinkRecovery, UnpluggedDeviceComesBackUnderItsLink) {
    Scratch s;
    auto first = std::make_unique<PtyBoard>();
    const unsigned short port = freeLoopbackPort();
    std::unique_ptr<Process> started;
    ASSERT_NO_FATAL_FAILURE(startOnBoard(s, *first, port, started));
    Process& gw = *started;
    framesFlowBothWays(port, *first, "before");

    first->closeMaster();
    ASSERT_TRUE(gw.waitFor("Board link lost: " + s.link + " (", 5)) << gw.out();
    const size_t lostAt = gw.out().find("Board link lost: ");
    EXPECT_EQ(gw.out().find("Board link lost: ", lostAt + 1), std::string::npos) << "said once";
    // No board to take them: POST says so and takes no record; the heartbeats are counted.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(post(port, inputRecord(kTo, "lost"))),
                  "HTTP/1.1 503 Service Unavailable");
    }
    EXPECT_TRUE(servesFile(port));
    usleep(1300000);  // a heartbeat's turn comes while the device is away

    PtyBoard second;
    s.pointAt(second.path());
    const double appeared = nowSeconds();
    ASSERT_TRUE(gw.waitFor("Connected (", 5)) << gw.out();
    EXPECT_LT(nowSeconds() - appeared, 2.5) << "tried once a second";
    gw.waitFor("while down)\n", 1);
    const std::string after = gw.out().substr(lostAt);
    EXPECT_GE(droppedOn(after, "Connected ("), 1) << after;
    EXPECT_GE(droppedOn(after, "Board link lost: "), 0) << after;
    EXPECT_EQ(after.find("Error "), std::string::npos) << "retries are quiet: " << after;
    framesFlowBothWays(port, second, "after");
    EXPECT_TRUE(servesFile(port));
    EXPECT_EQ(gw.waitExit(0.1), -1);
}

// Started before its board is there, the gateway says it waits for the device, serves
// HTTP, and takes the device once the link to it appears.
TEST(LinkRecovery, DeviceThatAppearsAfterTheStartIsTaken) {
    Scratch s;
    const unsigned short port = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {s.link, std::to_string(port), s.dir});
    ASSERT_TRUE(gw.waitFor("waiting for " + s.link + " to appear (ls /dev/serial/by-id)\n", 10))
        << gw.out();
    ASSERT_TRUE(loopbackListening(port, 10));
    EXPECT_EQ(statusOf(post(port, inputRecord(kTo, "gone"))), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(servesFile(port));
    usleep(1500000);  // some quiet attempts go by
    EXPECT_EQ(gw.out().find("Connected"), std::string::npos);

    PtyBoard board;
    s.pointAt(board.path());
    ASSERT_TRUE(gw.waitFor("Connected (", 5)) << gw.out();
    gw.waitFor("while down)\n", 1);
    EXPECT_GE(droppedOn(gw.out(), "Connected ("), 0) << gw.out();
    framesFlowBothWays(port, board, "late");
}

// A live-view subscriber is told the board link's state when it subscribes and at every
// change, before the packets that follow; POST answers "503 Service Unavailable" while the
// link is down, takes no record, and serves the connection on.
TEST(LinkRecovery, SubscribersAreToldTheLinkStateAndPostIsRefusedWhileDown) {
    Scratch s;
    auto first = std::make_unique<PtyBoard>();
    const unsigned short port = freeLoopbackPort();
    std::unique_ptr<Process> started;
    ASSERT_NO_FATAL_FAILURE(startOnBoard(s, *first, port, started));
    Process& gw = *started;
    Client live(port);
    live.send(kWsLiveViewHandshake);
    const std::string head = live.readResponse(5);
    ASSERT_EQ(statusOf(head), "HTTP/1.1 101 Switching Protocols") << head;
    // The next text message, skipping pings: {"link":...}.
    auto nextText = [&live](double seconds) {
        for (;;) {
            WsServerFrame f;
            if (!wsReadServerFrame(live, &f, seconds)) return std::string("(nothing)");
            if (f.opcode() == 0x1) return f.payload;
        }
    };
    EXPECT_EQ(nextText(5), "{\"link\":\"up\"}");

    first->closeMaster();
    EXPECT_EQ(nextText(5), "{\"link\":\"down\"}");
    Client c(port);
    const std::string record = inputRecord(kTo, "lost");
    c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" +
           record);
    EXPECT_EQ(statusOf(c.readResponse(5)), "HTTP/1.1 503 Service Unavailable");
    c.send("GET /f.txt HTTP/1.1\r\n\r\n");  // the body was discarded, the connection serves on
    EXPECT_EQ(bodyOf(c.readResponse(5)), kFile);

    PtyBoard second;
    s.pointAt(second.path());
    EXPECT_EQ(nextText(5), "{\"link\":\"up\"}");
    ASSERT_TRUE(gw.waitFor("Connected (", 5)) << gw.out();
    std::vector<u8> got;
    second.receive(got, 1, 0.5);  // whatever came before is no record of ours
    c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" +
           record);
    EXPECT_EQ(bodyOf(c.readResponse(5)), "200 OK");
    got.clear();
    second.receive(got, boardFrame(kTo, "lost").size(), 5);
    const std::string want = boardFrame(kTo, "lost");
    EXPECT_NE(std::string(got.begin(), got.end()).find(want), std::string::npos);
}

// A second gateway on a device that the first one holds is refused with the busy line and
// waits; once the first ends it takes the device within about a second.
TEST(LinkRecovery, SecondGatewayWaitsForTheDevice) {
    Scratch s;
    PtyBoard board;
    const unsigned short port1 = freeLoopbackPort();
    auto gw1 = std::make_unique<Process>(
        QUILLGATE_BIN, std::vector<std::string>{board.path(), std::to_string(port1), s.dir});
    ASSERT_TRUE(gw1->waitFor("Connected\n\n", 10)) << gw1->out();
    ASSERT_TRUE(loopbackListening(port1, 10));
    const int probe = open(board.path().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {  // root opens through TIOCEXCL; tools that honour locks see it held
        EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(probe);
    }

    const unsigned short port2 = freeLoopbackPort();
    Process gw2(QUILLGATE_BIN, {board.path(), std::to_string(port2), s.dir});
    ASSERT_TRUE(gw2.waitFor("Error 16 opening " + board.path() + ": Device or resource busy\n", 10))
        << gw2.out();
    ASSERT_TRUE(loopbackListening(port2, 10));
    EXPECT_TRUE(servesFile(port2));
    usleep(1500000);
    EXPECT_EQ(gw2.out().find("Connected"), std::string::npos) << gw2.out();

    // TIOCEXCL stays on a terminal as long as anything holds it open, and the board's side
    // of a pseudo-terminal does: only root, whom it does not bind, sees the hand-over here.
    if (geteuid() != 0) GTEST_SKIP() << "the hand-over needs root on a pseudo-terminal";
    gw1.reset();  // killed, as a service manager stops it
    const double gone = nowSeconds();
    ASSERT_TRUE(gw2.waitFor("Connected (", 5)) << gw2.out();
    EXPECT_LT(nowSeconds() - gone, 2.5);
    framesFlowBothWays(port2, board, "second");
}
