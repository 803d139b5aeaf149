// Start of the board link in the real executable: device failures, the thread start lines,
// the HTTP side starting regardless, and the heartbeat of an idle serial link.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "board.h"
#include "client.h"
#include "process.h"
#include "records.h"

namespace {
std::string scratchPath(const char* name) {
    return "/tmp/qg-link-" + std::to_string(getpid()) + "-" + name;
}

std::string httpPort() { return std::to_string(freeLoopbackPort()); }
}  // namespace

// A device that cannot be used prints one error line; both threads start after it and the
// program goes on to start its HTTP side.
TEST(LinkStartup, UnusableDeviceIsReportedAndTheRestRuns) {
    struct Case {
        const char* name;
        std::function<std::string()> makePath;
        std::function<std::string(const std::string&)> line;
    } cases[] = {
        {"missing", [] { return scratchPath("missing/ttyX"); },
         [](const std::string& p) {
             return "waiting for " + p + " to appear (ls /dev/serial/by-id)\n";
         }},
        {"regular file",
         [] {
             const std::string p = scratchPath("plain");
             close(open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
             return p;
         },
         [](const std::string&) {
             return "Error " + std::to_string(ENOTTY) + " from tcgetattr: " + strerror(ENOTTY) +
                    "\n";
         }},
    };
    for (const auto& c : cases) {
        const std::string path = c.makePath();
        Process p(QUILLGATE_BIN, {path, httpPort()});
        EXPECT_TRUE(p.waitFor(" directory ./w used\n", 10)) << c.name << ": " << p.out();
        EXPECT_TRUE(p.waitFor("reader started.\n", 5)) << c.name;
        EXPECT_TRUE(p.waitFor("Writer started.\n", 5)) << c.name;
        const std::string& o = p.out();
        const size_t err = o.find(c.line(path));
        ASSERT_NE(err, std::string::npos) << c.name << ": " << o;
        EXPECT_LT(err, o.find("reader started.")) << c.name;
        EXPECT_LT(err, o.find("Writer started.")) << c.name;
        EXPECT_EQ(o.find("Connected"), std::string::npos) << c.name;
        EXPECT_EQ(p.waitExit(1.5), -1) << c.name << ": the gateway keeps running";
        unlink(path.c_str());
    }
}

// With a working device the idle link sends heartbeats and the trace shows the pool whole
// (84 free, the reader holding one).
TEST(LinkStartup, SerialDeviceConnectsAndHeartbeatsFlow) {
    PtyBoard board;
    Process p(QUILLGATE_BIN, {board.path(), httpPort()});
    ASSERT_TRUE(p.waitFor("Connected\n\n", 10)) << p.out();
    EXPECT_TRUE(p.waitFor("reader started.\n", 5));
    EXPECT_TRUE(p.waitFor("Writer started.\n", 5));
    std::vector<u8> got;
    board.receive(got, 32, 6);
    EXPECT_EQ(got.size(), 32u);
    std::vector<u8> two = heartBeatBytes();
    two.insert(two.end(), two.begin(), two.end());
    EXPECT_EQ(got, two);
    EXPECT_TRUE(p.waitFor("s0r0f84 s0r0f84 ", 3)) << p.out();
}

// QUILLGATE_BAUD sets the device's rate, as the board's side of the line sees it; without it
// the rate is 115200.
TEST(LinkStartup, TheLineTakesTheRateOfTheSetting) {
    const struct {
        const char* value;
        speed_t speed;
    } rows[] = {{"", B115200},
                {"9600", B9600},
                {"1200", B1200},
                {"921600", B921600},
                {"4000000", B4000000}};
    for (const auto& r : rows) {
        PtyBoard board;
        Process p(QUILLGATE_BIN, {board.path(), httpPort()}, "",
                  {std::string("QUILLGATE_BAUD=") + r.value});
        ASSERT_TRUE(p.waitFor("Connected\n", 10)) << r.value << ": " << p.out();
        termios t;
        ASSERT_EQ(tcgetattr(board.master(), &t), 0);  // a master reports its device's line
        EXPECT_EQ(cfgetospeed(&t), r.speed) << r.value;
        EXPECT_EQ(cfgetispeed(&t), r.speed) << r.value;
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8)) << r.value;
    }
}

// The writer paces by the line's rate: at 9600 baud a byte takes 1043 us where it takes 88 at
// 115200, so three full frames need two intervals of 268 x 1043 + 7000 us (0.57 s), against
// 0.06 s at 115200.
TEST(LinkStartup, PacingFollowsTheRate) {
    PtyBoard board;
    const std::string port = httpPort();
    Process p(QUILLGATE_BIN, {board.path(), port}, "", {"QUILLGATE_BAUD=9600"});
    ASSERT_TRUE(p.waitFor("Listening on ", 10)) << p.out();
    ASSERT_TRUE(loopbackListening(static_cast<u16>(std::stoi(port)), 10));
    std::vector<u8> got;
    board.receive(got, 16, 3);  // the first heartbeat: the writer's pace starts anew after it
    got.clear();
    const std::string record = inputRecord("\x01\x02\x10\x05", std::string(249, '\x5a'));
    const double sent = nowSeconds();
    ASSERT_EQ(bodyOf(postRecords(static_cast<u16>(std::stoi(port)), record + record + record)),
              "200 OK");
    board.receive(got, 3 * 268, 10);
    const double took = nowSeconds() - sent;
    ASSERT_GE(got.size(), 3u * 268) << p.out();
    EXPECT_GT(took, 0.4) << "paced as at 115200";
    EXPECT_LT(took, 5.0);
}

// A device that is not there is said once; then nothing, not even the heartbeats' count
// groups, until it appears and the link comes up as after a loss.
TEST(LinkStartup, AMissingDeviceIsAwaitedQuietly) {
    const std::string link = scratchPath("by-id-board");
    unlink(link.c_str());
    Process p(QUILLGATE_BIN, {link, httpPort(), "/nonexistent-root"});
    const std::string waiting = "waiting for " + link + " to appear (ls /dev/serial/by-id)\n";
    ASSERT_TRUE(p.waitFor(waiting, 10)) << p.out();
    ASSERT_TRUE(p.waitFor("Listening on ", 10)) << p.out();
    usleep(2500000);  // two heartbeats' turns
    p.readOutput(100);
    const std::string before = p.out();
    EXPECT_EQ(before.substr(before.find("Listening on ")).find("s0r0f"), std::string::npos)
        << before;
    EXPECT_EQ(before.find(waiting, before.find(waiting) + 1), std::string::npos) << before;
    EXPECT_EQ(before.find("Error "), std::string::npos) << before;

    PtyBoard board;
    ASSERT_TRUE(pointLinkAt(link, board.path()));
    EXPECT_TRUE(p.waitFor("Connected (", 5)) << p.out();
    std::vector<u8> got;
    board.receive(got, 16, 3);
    EXPECT_EQ(got, heartBeatBytes());
    EXPECT_TRUE(p.waitFor("s0r0f84 ", 3)) << p.out();
    unlink(link.c_str());
}

// A device this user may not open: the line names the user and the group to join, with the
// command, when joining it would let the user in; else it says joining would not help. The
// gateway runs as nobody on a device of root's, so only root can stage it.
TEST(LinkStartup, NoPermissionNamesTheGroupToJoin) {
    if (dialoutForNobody() < 0)
        GTEST_SKIP() << "staging the device of another user needs root, nobody and dialout";
    const gid_t dialoutGid = static_cast<gid_t>(dialoutForNobody());
    const struct {
        gid_t gid;
        mode_t mode;
        std::string tail;
    } rows[] = {
        {dialoutGid, 0660,
         ": add nobody to group dialout: sudo usermod -aG dialout nobody, then log in again "
         "(quillgate-doctor checks the rest)\n"},
        {0, 0660, ": joining its group root would not help (mode 0660): quillgate-doctor "},
        {dialoutGid, 0640, ": joining its group dialout would not help (mode 0640): "},
    };
    for (const auto& r : rows) {
        PtyBoard board;
        ASSERT_EQ(chown(board.path().c_str(), 0, r.gid), 0);
        ASSERT_EQ(chmod(board.path().c_str(), r.mode), 0);
        std::string path = QUILLGATE_BIN;
        std::vector<std::string> args = {board.path(), httpPort(), "/nonexistent-root"};
        asNobody(path, args);
        Process p(path, args);
        const std::string line =
            "Error 13 opening " + board.path() + ": " + strerror(EACCES) + r.tail;
        EXPECT_TRUE(p.waitFor(line, 10)) << line << "\n" << p.out() << p.err();
    }
}
