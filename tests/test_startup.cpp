// Start-up lines of the real executable and the port rule of the HTTP side.
#include <gtest/gtest.h>

#include "Web.h"
#include "board.h"
#include "process.h"

// Without arguments the gateway takes port 8082, which another program may hold: it runs in
// a network namespace of its own where one can be made, else only when the port is free.
TEST(Startup, NoArgumentsPrintsDefaultsInOrderAndKeepsRunning) {
    std::string path = QUILLGATE_BIN;
    std::vector<std::string> args;
    if (!inOwnNetwork(path, args) && !portFree(8082))
        GTEST_SKIP() << "port 8082 is taken and no network namespace can be made here";
    Process p(path, args);
    ASSERT_TRUE(p.waitFor(" directory ./w used\n", 10)) << p.out() << p.err();
    const std::string& o = p.out();
    const char* lines[] = {"usage: quillgate serialport ipPort webdir\n",
                           "version: 1911\n",
                           " /dev/ttyUSB0 used\n",
                           " port 8082 used\n",
                           " directory ./w used\n",
                           "Listening on http://0.0.0.0:8082/\n"};
    ASSERT_TRUE(p.waitFor(lines[5], 5)) << o << p.err();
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
// started, any other option named on the standard error with the way to the usage, status 2.
TEST(Startup, HelpVersionAndUnknownOptions) {
    const std::string kTryHelp = "Try 'quillgate --help' for the arguments and settings.\n";
    struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // the start of the standard output
        std::string err;  // the start of the standard error; when an option is unknown, all
    } rows[] = {
        {{"-h"}, 0, "usage: quillgate [serialport [ipPort [webdir]]]\n", ""},
        {{"--help"}, 0, "usage: quillgate [serialport [ipPort [webdir]]]\n", ""},
        {{"/dev/ttyUSB0", "8082", "--help"}, 0, "usage: quillgate", ""},
        {{"-V"}, 0, "quillgate 1911\n", ""},
        {{"--version"}, 0, "quillgate 1911\n", ""},
        {{"-x"}, 2, "", "quillgate: unknown option -x\n" + kTryHelp},
        {{"/dev/ttyUSB0", "-1"}, 2, "", "quillgate: unknown option -1\n" + kTryHelp},
        {{"--port", "8090"}, 2, "", "quillgate: unknown option --port\n" + kTryHelp},
    };
    for (const auto& r : rows) {
        Process p(QUILLGATE_BIN, r.args);
        const std::string what = r.args.back();
        EXPECT_EQ(p.waitExit(5), r.status) << what;
        EXPECT_EQ(p.out().rfind(r.out, 0), 0u) << what << ": " << p.out();
        if (r.status == 2) {
            EXPECT_EQ(p.err(), r.err) << what;
        } else {
            EXPECT_EQ(p.err().rfind(r.err, 0), 0u) << what << ": " << p.err();
        }
        if (r.status == 0 && what != "-V" && what != "--version") {
            for (const char* setting :
                 {"QUILLGATE_MQTT", "QUILLGATE_NAME", "QUILLGATE_PORT", "QUILLGATE_BAUD"})
                EXPECT_NE(p.out().find(setting), std::string::npos) << setting;
        }
        EXPECT_EQ(p.out().find("reader started."), std::string::npos) << what;
    }
}

// After the start-up lines, the address the gateway listens on with the port it bound,
// also when the port argument fell back to 8090 (named in a warning first); a web root that
// cannot be read is named. Port 8090 is taken as for no arguments.
TEST(Startup, SaysWhereItListensAndAMissingWebRoot) {
    std::string path = QUILLGATE_BIN;
    std::vector<std::string> args = {"/nonexistent-board", "0", "/nonexistent-root"};
    if (!inOwnNetwork(path, args) && !portFree(8090))
        GTEST_SKIP() << "port 8090 is taken and no network namespace can be made here";
    Process p(path, args);
    ASSERT_TRUE(p.waitFor("Listening on http://0.0.0.0:8090/\n", 10)) << p.out() << p.err();
    ASSERT_TRUE(p.waitFor("\n", 2));
    EXPECT_TRUE(p.waitFor("Warning: web root /nonexistent-root cannot be read", 5)) << p.out();
    const std::string warning =
        "Warning: port \"0\" is not a number from 1 to 65000: port 8090 used\n";
    const size_t said = p.out().find(warning);
    EXPECT_NE(said, std::string::npos) << p.out();
    EXPECT_LT(said, p.out().find("Listening on ")) << p.out();
    EXPECT_EQ(p.out().find(warning, said + 1), std::string::npos) << "once: " << p.out();
    EXPECT_EQ(p.waitExit(0.5), -1) << "it serves on";
}

// A port argument the gateway takes as given, as a number or by its leading digits, gets no
// warning.
TEST(Startup, APortTakenAsGivenGetsNoWarning) {
    const std::string port = std::to_string(freeLoopbackPort());
    for (const std::string& text : {port, port + "x"}) {
        Process p(QUILLGATE_BIN, {"/nonexistent-board", text, "/nonexistent-root"});
        ASSERT_TRUE(p.waitFor("Listening on http://0.0.0.0:" + port + "/\n", 10))
            << p.out() << p.err();
        EXPECT_EQ(p.out().find("Warning: port"), std::string::npos) << p.out();
    }
}

// A setting that cannot be used ends the start with status 3 and one line naming it, before
// the HTTP side or the board link starts.
TEST(Startup, UnusableSettingsEndTheStartWithStatus3) {
    const std::string rates =
        "(1200 1800 2400 4800 9600 19200 38400 57600 115200 230400 460800 500000 576000 921600 "
        "1000000 1152000 1500000 2000000 2500000 3000000 3500000 4000000)";
    const struct {
        const char* setting;
        const char* value;
        std::string line;
    } rows[] = {
        {"QUILLGATE_BAUD", "0", ""},
        {"QUILLGATE_BAUD", "1199", ""},
        {"QUILLGATE_BAUD", "4000001", ""},
        {"QUILLGATE_BAUD", "12345", ""},
        {"QUILLGATE_BAUD", "fast", ""},
        {"QUILLGATE_BAUD", "-9600", ""},
        {"QUILLGATE_BAUD", "9600 ", ""},
        {"QUILLGATE_LISTEN", "localhost",
         "QUILLGATE_LISTEN must be an IPv4 or IPv6 address (127.0.0.1, ::1, ::), not "
         "\"localhost\"\n"},
        {"QUILLGATE_LISTEN", "127.0.0.1:80",
         "QUILLGATE_LISTEN must be an IPv4 or IPv6 address (127.0.0.1, ::1, ::), not "
         "\"127.0.0.1:80\"\n"},
    };
    const std::string port = std::to_string(freeLoopbackPort());
    for (const auto& r : rows) {
        const std::string line =
            !r.line.empty() ? r.line
                            : "QUILLGATE_BAUD must be a rate from 1200 to 4000000 that termios "
                              "offers " +
                                  rates + ", not \"" + r.value + "\"\n";
        const std::string setting = std::string(r.setting) + "=" + r.value;
        Process p(QUILLGATE_BIN, {"/nonexistent-board", port, "/nonexistent-root"}, "", {setting});
        EXPECT_EQ(p.waitExit(10), 3) << setting;
        EXPECT_NE(p.out().find(line), std::string::npos) << setting << ": " << p.out();
        EXPECT_EQ(p.out().find(r.setting), p.out().find(line)) << "one line: " << p.out();
        EXPECT_EQ(p.out().find("Listening on"), std::string::npos) << setting;
        EXPECT_EQ(p.out().find("Writer started."), std::string::npos) << setting;
    }
}
