// quillgate-doctor on what it looks for: a device that is not there; a device and an HTTP port
// that a gateway serving that very device holds (no fault), or that something else holds (a
// fault naming it, with the command that fixes it); a board server that answers or not; the
// web root; and its options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "process.h"

namespace {
struct Result {
    int status = -1;
    std::string out, err;
};

Result doctor(const std::vector<std::string>& args) {
    Process p(QG_DOCTOR, args);
    Result r;
    r.status = p.waitExit(30);
    p.readOutput(100);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// A pseudo-terminal of which this test keeps only the board's end (the master): the device
// side is free for the gateway, and only the processes a case starts hold it.
class FreePty {
  public:
    FreePty() {
        char name[128];
        int slave = -1;
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        close(slave);
        fcntl(master_, F_SETFD, FD_CLOEXEC);  // the programs a case starts hold no end of it
        path_ = name;
    }
    ~FreePty() { close(master_); }
    const std::string& path() const { return path_; }

  private:
    int master_ = -1;
    std::string path_;
};

// Whether process `pid` has `path` open, within `seconds`.
bool holds(pid_t pid, const std::string& path, double seconds) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const double end = nowSeconds() + seconds; nowSeconds() < end; usleep(10000)) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
        }
    }
    return false;
}

// Whether `program` is on PATH, where the doctor looks for it.
bool onPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

std::string ownComm() {
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}
}  // namespace

TEST(Doctor, MissingDeviceIsReportedWithWhatToDo) {
    const std::string dev = "/tmp/qg-doctor-" + std::to_string(getpid()) + "-ttyX";
    const std::string port = std::to_string(freeLoopbackPort());
    const Result r = doctor({dev, port, "/tmp"});
    EXPECT_EQ(r.status, 1) << r.out;
    const size_t at = r.out.find("FAULT: " + dev + " does not exist\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The next fix names a by-id device to start with, or says to plug one in and look there.
    const size_t fix = r.out.find("  fix: ", at);
    ASSERT_NE(fix, std::string::npos) << r.out;
    const std::string line = r.out.substr(fix, r.out.find('\n', fix) - fix);
    EXPECT_TRUE(line.find("  fix: quillgate /dev/serial/by-id/") == 0 ||
                line == "  fix: plug the board in, then: ls -l /dev/serial/by-id")
        << line;
    EXPECT_NE(r.out.find("ok: HTTP port " + port + " is free\n"), std::string::npos) << r.out;
}

// A gateway serves pty A on port PA; the doctor is asked about A by a link to it and resolves
// both names. A `sleep` holds pty B, a listener of this test holds port PL and answers as a
// board server, pty C is free. Each case checks its findings in that one scene.
TEST(Doctor, AGatewaysOwnDeviceAndPortAreOkAndAnyOtherHolderIsAFault) {
    FreePty a, b, c;
    const std::string link = "/tmp/qg-doctor-" + std::to_string(getpid()) + "-board";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(a.path(), link);
    const unsigned short pa = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {a.path(), std::to_string(pa), "/tmp"});
    ASSERT_TRUE(gw.waitFor("Listening on http://", 10)) << gw.out() << gw.err();
    ASSERT_TRUE(gw.waitFor("Connected", 10)) << gw.out();
    Process holder("/bin/sh", {"-c", "exec sleep 60 <>" + b.path()});
    ASSERT_TRUE(holds(holder.pid(), b.path(), 10));
    LoopbackServer listener;
    const std::string g = std::to_string(gw.pid()), s = std::to_string(holder.pid());
    const std::string PA = std::to_string(pa), PL = std::to_string(listener.port());
    const std::string PF = std::to_string(freeLoopbackPort());
    const std::string linkA = link + " (" + a.path() + ")";
    // The service instance that would run the gateway names its device under /dev.
    const std::string stopGw =
        onPath("systemd-escape")
            ? "(for the service: sudo systemctl stop 'quillgate@" +
                  a.path().substr(std::string("/dev/").size()).replace(3, 1, "-") + ".service')\n"
            : "(for the service: sudo systemctl stop \"$(systemd-escape";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{link, PA, "/tmp"},
         0,
         {"ok: " + linkA + " is served by quillgate (pid " + g + ")\n",
          "ok: no other process holds " + link,
          "ok: HTTP port " + PA + " is in use by quillgate (pid " + g + "), which serves " + link +
              "\n",
          "ok: web root /tmp can be read\n", "no fault found\n"}},
        {{b.path(), PF, "/tmp"},
         1,
         {"FAULT: " + b.path() + " is held by pid " + s + " (sleep)\n  fix: kill " + s + "\n",
          "ok: HTTP port " + PF + " is free\n"}},
        {{c.path(), PL, "/tmp"},
         1,
         {"ok: no other process holds " + c.path(),
          "FAULT: HTTP port " + PL + " is in use by pid " + std::to_string(getpid()) + " (" +
              ownComm() + ")\n  fix: quillgate " + c.path() + " " +
              std::to_string(listener.port() + 1) + "   (another port), or stop what listens on " +
              PL + "\n"}},
        {{c.path(), PA, "/tmp"},
         1,
         {"FAULT: HTTP port " + PA + " is in use by pid " + g + " (quillgate)\n", stopGw}},
        {{"127.0.0.1:" + PL, PF, "/tmp"},
         0,
         {"ok: board server 127.0.0.1:" + PL + " takes a connection\n", "no fault found\n"}},
        {{"127.0.0.1:" + PF, PF, "/tmp"},
         1,
         {"FAULT: board server 127.0.0.1:" + PF + " takes no connection",
          "  fix: start the board server on 127.0.0.1"}},
        {{a.path(), PA, link + "-no-root"},
         1,
         {"FAULT: web root " + link + "-no-root does not exist", "  fix: "}},
    };
    for (const Case& k : cases) {
        const Result r = doctor(k.args);
        const std::string what = k.args[0] + " " + k.args[1] + " " + k.args[2];
        EXPECT_EQ(r.status, k.status) << what << "\n" << r.out << r.err;
        for (const std::string& line : k.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << what << ": " << line << "\n" << r.out;
    }
    std::filesystem::remove(link);
}

// As the gateway's: the usage on the standard output for help, on the standard error with
// status 2 for an unknown option, wherever it stands.
TEST(Doctor, OptionsAsTheGateway) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool onOut;
    };
    const Case cases[] = {{{"--help"}, 0, true},
                          {{"/dev/ttyUSB0", "-h"}, 0, true},
                          {{"-x"}, 2, false},
                          {{"/dev/ttyUSB0", "8082", "--web"}, 2, false}};
    for (const Case& k : cases) {
        const Result r = doctor(k.args);
        EXPECT_EQ(r.status, k.status) << k.args.back();
        EXPECT_EQ((k.onOut ? r.out : r.err).rfind("usage: quillgate-doctor ", 0), 0u)
            << k.args.back() << "\n"
            << r.out << r.err;
        EXPECT_EQ(k.onOut ? r.err : r.out, "") << k.args.back();
    }
}
