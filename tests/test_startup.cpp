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

// The options of a daemon: help and version on the standard output with status 0 and nothing
// started, any other option the usage on the standard error with status 2.
TEST(Startup, HelpVersionAndUnknownOptions) {
    struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // the start of the standard output
        const char* err;  // the start of the standard error
    } rows[] = {
        {{"-h"}, 0, "usage: quillgate [serialport [ipPort [webdir]]]\n", ""},
        {{"--help"}, 0, "usage: quillgate [serialport [ipPort [webdir]]]\n", ""},
        {{"/dev/ttyUSB0", "8082", "--help"}, 0, "usage: quillgate", ""},
        {{"-V"}, 0, "quillgate 1911\n", ""},
        {{"--version"}, 0, "quillgate 1911\n", ""},
        {{"-x"}, 2, "", "usage: quillgate [serialport [ipPort [webdir]]]\n"},
        {{"/dev/ttyUSB0", "-1"}, 2, "", "usage: quillgate"},
        {{"--verbose"}, 2, "", "usage: quillgate"},
    };
    for (const auto& r : rows) {
        Process p(QUILLGATE_BIN, r.args);
        const std::string what = r.args.back();
        EXPECT_EQ(p.waitExit(5), r.status) << what;
        EXPECT_EQ(p.out().rfind(r.out, 0), 0u) << what << ": " << p.out();
        EXPECT_EQ(p.err().rfind(r.err, 0), 0u) << what << ": " << p.err();
        if (r.status == 0 && what != "-V" && what != "--version") {
            for (const char* setting : {"QUILLGATE_MQTT", "QUILLGATE_NAME", "QUILLGATE_PORT"})
                EXPECT_NE(p.out().find(setting), std::string::npos) << setting;
        }
        EXPECT_EQ(p.out().find("reader started."), std::string::npos) << what;
    }
}

// After the start-up lines, the address the gateway listens on with the port it bound,
// also when the port argument fell back to 8090; a web root that cannot be read is named.
TEST(Startup, SaysWhereItListensAndAMissingWebRoot) {
    Process p(QUILLGATE_BIN, {"/nonexistent-board", "0", "/nonexistent-root"});
    ASSERT_TRUE(p.waitFor("Listening on http://0.0.0.0:8090/\n", 10)) << p.out() << p.err();
    ASSERT_TRUE(p.waitFor("\n", 2));
    EXPECT_TRUE(p.waitFor("Warning: web root /nonexistent-root cannot be read", 5)) << p.out();
    EXPECT_EQ(p.waitExit(0.5), -1) << "it serves on";
}
