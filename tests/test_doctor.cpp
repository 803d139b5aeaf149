// quillgate-doctor on the faults it looks for: a device that is not there, and a device and
// an HTTP port that a running gateway holds. Each fault comes with the command that fixes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "client.h"
#include "process.h"

namespace {
// Runs the doctor and returns its output; `status` receives its exit status.
std::string doctor(const std::vector<std::string>& args, int* status) {
    Process p(QG_DOCTOR, args);
    *status = p.waitExit(30);
    p.readOutput(100);
    return p.out();
}

}  // namespace

TEST(Doctor, MissingDeviceIsReportedWithWhatToDo) {
    const std::string dev = "/tmp/qg-doctor-" + std::to_string(getpid()) + "-ttyX";
    const std::string port = std::to_string(freeLoopbackPort());
    int status = -1;
    const std::string out = doctor({dev, port}, &status);
    EXPECT_EQ(status, 1) << out;
    const size_t at = out.find("FAULT: " + dev + " does not exist\n");
    ASSERT_NE(at, std::string::npos) << out;
    // The next fix names a by-id device to start with, or says to plug one in and look there.
    const size_t fix = out.find("  fix: ", at);
    ASSERT_NE(fix, std::string::npos) << out;
    const std::string line = out.substr(fix, out.find('\n', fix) - fix);
    EXPECT_TRUE(line.find("  fix: quillgate /dev/serial/by-id/") == 0 ||
                line == "  fix: plug the board in, then: ls -l /dev/serial/by-id")
        << line;
    EXPECT_NE(out.find("ok: HTTP port " + port + " is free\n"), std::string::npos) << out;
}

TEST(Doctor, DeviceAndPortHeldByAGatewayNameItsPid) {
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"});
    ASSERT_TRUE(gw.waitFor("Connected\n", 10)) << gw.out();
    ASSERT_TRUE(loopbackListening(port, 10));
    int status = -1;
    const std::string out = doctor({board.path(), std::to_string(port)}, &status);
    EXPECT_EQ(status, 1) << out;
    const std::string pid = std::to_string(gw.pid());
    const std::string held = "FAULT: " + board.path() + " (" + board.path() + ") is held by pid " +
                             pid + " (quillgate)\n";
    const size_t at = out.find(held);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.compare(at + held.size(), 15 + pid.size(), "  fix: kill " + pid + "   "), 0)
        << out;
    EXPECT_NE(
        out.find("FAULT: HTTP port " + std::to_string(port) + " is in use by pid " + pid +
                 " (quillgate)\n  fix: quillgate " + board.path() + " " + std::to_string(port + 1) +
                 "   (another port), or stop what listens on " + std::to_string(port) + "\n"),
        std::string::npos)
        << out;
}
