// Start of the board link in the real executable: device failures, the thread start lines,
// the HTTP side starting regardless, and the heartbeat of an idle serial link.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "board.h"
#include "process.h"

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
             return "Error " + std::to_string(ENOENT) + " opening " + p + ": " + strerror(ENOENT) +
                    "\n";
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
