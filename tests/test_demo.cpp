// tools/demo, the script itself, on this build's programs: the console's URL only once its
// own gateway serves, the gateway's error and status when it cannot, a clean stop of both
// programs on SIGTERM, and a demo the set-up check finds healthy.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "board.h"
#include "client.h"
#include "files.h"
#include "process.h"

namespace {
const std::string kSource = QG_SOURCE_DIR;

// The pid in "... (NAME pid N)" as the demo prints it for the board and the gateway; 0 when
// the line has not come.
pid_t namedPid(const std::string& out, const std::string& name) {
    const std::string key = "(" + name + " pid ";
    const size_t at = out.find(key);
    return at == std::string::npos ? 0 : atoi(out.c_str() + at + key.size());
}

// Whether `pid` still runs as `name` (a zombie has ended; a pid taken again is another).
bool runs(pid_t pid, const std::string& name) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.find("(" + name + ") ") != std::string::npos &&
           stat.find(") Z ") == std::string::npos;
}

bool endsWithin(pid_t pid, const std::string& name, double seconds) {
    for (const double end = nowSeconds() + seconds; runs(pid, name); usleep(20000)) {
        if (nowSeconds() >= end) return false;
    }
    return true;
}

// The demo on HTTP port `port`, given a build directory of its own that links to this
// build's programs: its logs and named pipe are its own, and demos of cases run side by side
// never meet. With `shared`, the build directory of another demo, which that one removes.
class Demo {
  public:
    explicit Demo(unsigned short port, const std::string& shared = "")
        : port_(std::to_string(port)), owned_(shared.empty()) {
        dir_ = shared;
        if (owned_) {
            char dir[] = "/tmp/qg-demo-XXXXXX";
            if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
            dir_ = dir;
            std::filesystem::create_symlink(QUILLGATE_BIN, dir_ + "/quillgate");
            std::filesystem::create_symlink(BOARDSIM_BIN, dir_ + "/boardsim");
        }
        script_ = std::make_unique<Process>(kSource + "/tools/demo", std::vector<std::string>{dir_},
                                            "", std::vector<std::string>{"PORT=" + port_});
    }
    // Whatever the demo started ends with it, also when a case fails half-way.
    ~Demo() {
        if (script_->pid() > 0) {  // its own stop first: that ends both programs
            kill(script_->pid(), SIGTERM);
            script_->waitExit(15);
        }
        script_->kill();
        const pid_t sim = boardsim(), gw = gateway();
        if (gw > 0 && runs(gw, "quillgate")) kill(gw, SIGKILL);
        if (sim > 0 && runs(sim, "boardsim")) kill(sim, SIGKILL);
        if (owned_) std::filesystem::remove_all(dir_);
    }
    Process& script() { return *script_; }
    const std::string& dir() const { return dir_; }
    const std::string& port() const { return port_; }
    std::string url() const { return "http://localhost:" + port_ + "/"; }
    pid_t boardsim() const { return namedPid(script_->out(), "boardsim"); }
    pid_t gateway() const { return namedPid(script_->out(), "quillgate"); }
    std::string pty() const {
        const std::string key = "simulated board on ";
        const std::string& out = script_->out();
        const size_t at = out.find(key);
        if (at == std::string::npos) return "";
        return out.substr(at + key.size(), out.find(" (", at) - at - key.size());
    }

  private:
    std::string port_, dir_;
    bool owned_;
    std::unique_ptr<Process> script_;
};
}  // namespace

TEST(Demo, APortAnotherProgramHoldsEndsItWithTheGatewaysErrorAndNoUrl) {
    LoopbackServer other;  // answers on the port, as the server the demo once took for its own
    Demo demo(other.port());
    const int status = demo.script().waitExit(20);
    const std::string& out = demo.script().out();
    const std::string& err = demo.script().err();
    EXPECT_EQ(status, 1) << out << err;  // the gateway's own
    EXPECT_EQ(out.find("quillgate is running"), std::string::npos) << out;
    EXPECT_EQ(out.find("http://localhost"), std::string::npos) << out;
    EXPECT_NE(err.find("bind: Address already in use\nbind tcp port listen: " + demo.port() + "\n"),
              std::string::npos)
        << err;
    ASSERT_GT(demo.boardsim(), 0) << out;
    EXPECT_TRUE(endsWithin(demo.boardsim(), "boardsim", 10));
    EXPECT_NE(out.find("\nboardsim: received "), std::string::npos) << out;
}

TEST(Demo, AFreePortShowsTheUrlOnceItsGatewayServesAndSigtermStopsBoth) {
    Demo demo(freeLoopbackPort());
    ASSERT_TRUE(demo.script().waitFor(demo.url(), 20))
        << demo.script().out() << demo.script().err();
    const std::string& out = demo.script().out();
    // The gateway's own line, naming the port, comes before the URL.
    const size_t listening = out.find("Listening on http");
    ASSERT_NE(listening, std::string::npos) << out;
    const std::string line = out.substr(listening, out.find('\n', listening) - listening);
    const std::string tail = ":" + demo.port() + "/";
    EXPECT_EQ(line.compare(line.size() - std::min(line.size(), tail.size()), tail.size(), tail), 0)
        << line;
    EXPECT_LT(listening, out.find(demo.url())) << out;
    Client client(static_cast<unsigned short>(std::stoi(demo.port())));
    ASSERT_TRUE(client.ok());
    client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(statusOf(client.readResponse()), "HTTP/1.1 200 OK");
    client.close();

    const pid_t sim = demo.boardsim(), gw = demo.gateway();
    ASSERT_GT(sim, 0);
    ASSERT_GT(gw, 0);
    // The gateway names the simulated board's values by the bundled description.
    std::string environ = readFile("/proc/" + std::to_string(gw) + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    EXPECT_NE(("\n" + environ).find("\nQUILLGATE_BOARD=" + kSource + "/board.example.toml\n"),
              std::string::npos)
        << environ;
    EXPECT_NE(
        out.find("The board's values, named by board.example.toml: " + demo.url() + "values\n"),
        std::string::npos)
        << out;
    kill(demo.script().pid(), SIGTERM);
    EXPECT_EQ(demo.script().waitExit(20), 128 + SIGTERM) << demo.script().err();
    EXPECT_TRUE(endsWithin(gw, "quillgate", 10));
    EXPECT_TRUE(endsWithin(sim, "boardsim", 10));
    EXPECT_FALSE(loopbackListening(static_cast<u16>(std::stoi(demo.port())), 0));
    EXPECT_NE(demo.script().out().find("\nboardsim: received "), std::string::npos)
        << demo.script().out();
}

// The set-up check on a running demo: the board's end, the gateway's device and its port are
// each what they should be, not a fault.
TEST(Demo, TheDoctorFindsNoFaultInARunningDemo) {
    Demo demo(freeLoopbackPort());
    ASSERT_TRUE(demo.script().waitFor(demo.url(), 20))
        << demo.script().out() << demo.script().err();
    const std::string pty = demo.pty(), gw = std::to_string(demo.gateway());
    // From the source tree, where the demo's gateway finds its web root w.
    Process doctor(kSource + "/tools/quillgate-doctor", {pty, demo.port()}, kSource);
    EXPECT_EQ(doctor.waitExit(30), 0) << doctor.out() << doctor.err();
    doctor.readOutput(100);
    const std::string& out = doctor.out();
    EXPECT_NE(out.find("ok: " + pty + " is served by quillgate (pid " + gw + ")\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("held by boardsim (pid " + std::to_string(demo.boardsim()) + ")\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ok: HTTP port " + demo.port() + " is in use by quillgate (pid " + gw + ")"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("FAULT"), std::string::npos) << out;
    EXPECT_NE(out.find("no fault found\n"), std::string::npos) << out;
}

// Two demos in one build directory on two ports: each keeps its board's log and its gateway's
// console under its port, and the first, stopped, sums up its own board, not the other's.
TEST(Demo, DemosOnTwoPortsKeepTheirOwnLogs) {
    Demo first(freeLoopbackPort());
    ASSERT_TRUE(first.script().waitFor(first.url(), 20))
        << first.script().out() << first.script().err();
    Demo second(freeLoopbackPort(), first.dir());
    ASSERT_TRUE(second.script().waitFor(second.url(), 20))
        << second.script().out() << second.script().err();
    ASSERT_NE(first.pty(), second.pty());
    for (Demo* d : {&first, &second}) {
        const std::string sim = readFile(d->dir() + "/boardsim-" + d->port() + ".log");
        const std::string gw = readFile(d->dir() + "/quillgate-" + d->port() + ".log");
        EXPECT_NE(sim.find("pty " + d->pty() + "\n"), std::string::npos)
            << d->port() << ": " << sim;
        EXPECT_NE(gw.find("Listening on http://0.0.0.0:" + d->port() + "/\n"), std::string::npos)
            << d->port() << ": " << gw;
    }
    const pid_t sim = first.boardsim();
    kill(first.script().pid(), SIGTERM);
    EXPECT_EQ(first.script().waitExit(20), 128 + SIGTERM) << first.script().err();
    EXPECT_TRUE(endsWithin(sim, "boardsim", 10));
    EXPECT_NE(first.script().out().find("\nboardsim: received "), std::string::npos)
        << first.script().out();
    EXPECT_NE(first.script().out().find(
                  "the simulated board's own log: " + first.dir() + "/boardsim-" + first.port() +
                  ".log; the gateway's: " + first.dir() + "/quillgate-" + first.port() + ".log\n"),
              std::string::npos)
        << first.script().out();
    EXPECT_TRUE(second.script().waitExit(0.1) == -1) << "the other demo runs on";
}
