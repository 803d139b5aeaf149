// Start-up lines of the real executable and the port rule of the HTTP side.
#include <gtest/gtest.h>

#include "Web.h"
#include "board.h"
#include "process.h"

TEST(Startup, NoArgumentsPrintsDefaultsInOrderAndKeepsRunning) {
    Process p(QUILLGATE_BIN, {});
    ASSERT_TRUE(p.waitFor(" directory ./w used\n", 10));
    const std::string& o = p.out();
    const char* lines[] = {"usage: quillgate serialport ipPort webdir\n", "version: 1911\n",
                           " /dev/ttyUSB0 used\n", " port 8082 used\n", " directory ./w used\n"};
    EXPECT_EQ(o.rfind(lines[0], 0), 0u) << o;
    size_t at = 0;
    for (const char* l : lines) {
        const size_t found = o.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << " in " << o;
        at = found + 1;
    }
    EXPECT_EQ(p.waitExit(1.5), -1) << "the gateway must keep running";
}

TEST(Startup, PortRule) {
    struct {
        const char* text;
        u16 port;
    } rows[] = {{"8082", 8082},  {"0", 8090},     {"abc", 8090},    {"-1", 8090},
                {"65001", 8090}, {"70000", 8090}, {"65000", 65000}, {"8082x", 8082},
                {"  123", 123},  {"", 8090},      {"1", 1},         {"99999999999999999999", 8090}};
    for (const auto& r : rows) EXPECT_EQ(webPortFromText(r.text), r.port) << r.text;
}

// A port another program listens on is an error the gateway names, not a crash.
TEST(Startup, BusyPortEndsWithStatus1AndNamesThePort) {
    LoopbackServer holder;  // listens on the port first
    const std::string port = std::to_string(holder.port());
    Process p(QUILLGATE_BIN, {"/nonexistent-board", port, "/nonexistent-root"});
    EXPECT_EQ(p.waitExit(10), 1) << p.out() << p.err();
    EXPECT_NE(p.err().find("bind: Address already in use\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("bind tcp port listen: " + port + "\n"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("terminate"), std::string::npos) << p.err();
}
