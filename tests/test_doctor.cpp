// quillgate-doctor on what it looks for: a device that is not there; a device and an HTTP port
// that a gateway serving that very device holds (no fault), or that something else holds (a
// fault naming it, with the command that fixes it); a board server that answers or not; the
// web root; and its options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "process.h"
#include "records.h"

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
// side is free for the gateway, and only the processes a case starts hold it. Raw from the
// start, so what the board sends before anyone listens waits unchanged.
class FreePty {
  public:
    FreePty() {
        char name[128];
        int slave = -1;
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave, name, &raw, nullptr) != 0)
            throw std::runtime_error("openpty");
        close(slave);
        fcntl(master_, F_SETFD, FD_CLOEXEC);  // the programs a case starts hold no end of it
        path_ = name;
    }
    ~FreePty() { close(master_); }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // What the board sends: it waits on the device's side for whoever opens it.
    void send(const std::string& bytes) {
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write to the pseudo-terminal");
    }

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
    // A gateway that runs as no service is stopped by its pid alone.
    const std::string stopGw = "  fix: quillgate " + c.path() + " " + std::to_string(pa + 1) +
                               "   (another port), or stop what listens on " + PA + "\n";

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
        EXPECT_EQ(r.out.find("systemctl stop"), std::string::npos) << "no service runs: " << r.out;
    }
    std::filesystem::remove(link);
}

// As the gateway's: the usage on the standard output for help; on the standard error with
// status 2, what is wrong and where the usage is, for an unknown option wherever it stands,
// a rate that cannot be had or a port that is no number.
TEST(Doctor, OptionsAsTheGateway) {
    const std::string tryHelp = "Try 'quillgate-doctor --help' for the arguments.\n";
    const std::string rates =
        "(1200 1800 2400 4800 9600 19200 38400 57600 115200 230400 460800 500000 576000 921600 "
        "1000000 1152000 1500000 2000000 2500000 3000000 3500000 4000000)";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // the start of the standard output; the whole standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: quillgate-doctor ", ""},
        {{"/dev/ttyUSB0", "-h"}, 0, "usage: quillgate-doctor ", ""},
        {{"-x"}, 2, "", "quillgate-doctor: unknown option -x\n" + tryHelp},
        {{"/dev/ttyUSB0", "8082", "--web"},
         2,
         "",
         "quillgate-doctor: unknown option --web\n" + tryHelp},
        {{"--port", "8082"}, 2, "", "quillgate-doctor: unknown option --port\n" + tryHelp},
        {{"--baud", "12345"},
         2,
         "",
         "quillgate-doctor: --baud must be a rate from 1200 to 4000000 that termios offers " +
             rates + ", not \"12345\"\n" + tryHelp},
        {{"/dev/ttyUSB0", "--baud"}, 2, "", "quillgate-doctor: --baud needs a rate\n" + tryHelp},
        {{"/dev/ttyUSB0", "80x"},
         2,
         "",
         "quillgate-doctor: PORT must be a number, not \"80x\"\n" + tryHelp},
    };
    for (const Case& k : cases) {
        const Result r = doctor(k.args);
        EXPECT_EQ(r.status, k.status) << k.args.back();
        EXPECT_EQ(r.out.rfind(k.out, 0), 0u) << k.args.back() << "\n" << r.out;
        EXPECT_EQ(r.err, k.err) << k.args.back();
        if (k.status == 2) {
            EXPECT_EQ(r.out, "") << k.args.back();
        }
    }
    Process bad(QG_DOCTOR, {"/dev/ttyUSB0"}, "", {"QUILLGATE_BAUD=fast"});
    EXPECT_EQ(bad.waitExit(30), 2);
    bad.readOutput(100);
    EXPECT_EQ(bad.err(),
              "quillgate-doctor: QUILLGATE_BAUD must be a rate from 1200 to 4000000 "
              "that termios offers " +
                  rates + ", not \"fast\"\n" + tryHelp);
}

// A device nobody holds is listened to for 3 s at the gateway's rate (QUILLGATE_BAUD, or
// --baud), after one heartbeat of the gateway's: frames are counted by their CRC word, and
// what is no frame gets a guess. The doctors run side by side, each on a board of its own
// that sent its bytes before.
TEST(Doctor, ListensToAFreeDeviceAndGuessesWhatArrives) {
    const std::string frames = [] {
        const std::vector<u8> beat = heartBeatBytes();
        std::vector<u8> cut = makeFrame(5);
        cut.back() ^= 0xFF;  // a wrong CRC word
        const std::string b(beat.begin(), beat.end());
        return b + b + boardFrame("\x01\x02\x10\x05", "tick 7 up 6.5s") + b +
               std::string(cut.begin(), cut.end());
    }();
    std::string noise;
    for (int i = 0; i < 40; ++i) noise += std::string("\x00\xf0\x0f\x81\xfe", 5);
    std::string text;
    for (int i = 0; i < 4; ++i) text += "boot ok\r\nsensor 12.5 C\r\n";
    struct Case {
        const char* name;
        std::string sent;
        std::vector<std::string> options, env;
        speed_t speed;
        int status;
        std::vector<std::string> lines;  // %s: the device
    };
    const std::vector<Case> cases = {
        {"frames",
         frames,
         {},
         {},
         B115200,
         0,
         {"ok: listened to %s at 115200 baud for 3 s (after one heartbeat): " +
          std::to_string(frames.size()) + " bytes, 4 frames passed the CRC, 1 did not\n"}},
        {"frames, --baud",
         frames,
         {"--baud", "921600"},
         {"QUILLGATE_BAUD=9600"},
         B921600,
         0,
         {"ok: listened to %s at 921600 baud for 3 s"}},
        {"text",
         text,
         {},
         {},
         B115200,
         1,
         {"FAULT: listened to %s at 115200 baud for 3 s (after one heartbeat): " +
              std::to_string(text.size()) +
              " bytes: text lines arrive: the board prints text, not frames\n",
          "  note: sample: \"boot ok\"\n"}},
        {"noise",
         noise,
         {},
         {},
         B115200,
         1,
         {"FAULT: listened to %s at 115200 baud for 3 s (after one heartbeat): 200 bytes but no "
          "sync byte at 115200: try another QUILLGATE_BAUD\n",
          "  fix: the board's rate, for example: QUILLGATE_BAUD=9600 quillgate-doctor"}},
        {"noise, QUILLGATE_BAUD",
         noise,
         {},
         {"QUILLGATE_BAUD=9600"},
         B9600,
         1,
         {"200 bytes but no sync byte at 9600: try another QUILLGATE_BAUD\n",
          "  fix: the board's rate, for example: QUILLGATE_BAUD=115200 quillgate-doctor"}},
        {"silence",
         "",
         {},
         {},
         B115200,
         1,
         {"FAULT: listened to %s at 115200 baud for 3 s (after one heartbeat): no byte came\n"}},
    };
    std::vector<std::unique_ptr<FreePty>> boards;
    std::vector<std::unique_ptr<Process>> doctors;
    for (const Case& k : cases) {
        boards.push_back(std::make_unique<FreePty>());
        boards.back()->send(k.sent);
        std::vector<std::string> args = k.options;
        args.insert(args.end(),
                    {boards.back()->path(), std::to_string(freeLoopbackPort()), "/tmp"});
        doctors.push_back(std::make_unique<Process>(QG_DOCTOR, args, "", k.env));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        Process& d = *doctors[i];
        EXPECT_EQ(d.waitExit(60), k.status) << k.name << "\n" << d.out() << d.err();
        d.readOutput(100);
        for (std::string line : k.lines) {
            const size_t at = line.find("%s");
            if (at != std::string::npos) line.replace(at, 2, boards[i]->path());
            EXPECT_NE(d.out().find(line), std::string::npos) << k.name << ": " << line << "\n"
                                                             << d.out();
        }
        termios t;
        ASSERT_EQ(tcgetattr(boards[i]->master(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), k.speed) << k.name;
        std::vector<u8> got(64);
        const ssize_t n = read(boards[i]->master(), got.data(), got.size());
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(got, heartBeatBytes()) << k.name << ": the doctor's one heartbeat";
    }
}

// A device this user may not use: the group to join when joining it lets the user in, and
// never root's group or one without read and write. Staged for the user nobody, as root.
TEST(Doctor, NoPermissionAdvisesOnlyWhatHelps) {
    if (dialoutForNobody() < 0)
        GTEST_SKIP() << "staging the device of another user needs root, nobody and dialout";
    const gid_t dialoutGid = static_cast<gid_t>(dialoutForNobody());
    const struct {
        gid_t gid;
        mode_t mode;
        std::string fault, fix;
    } rows[] = {
        {dialoutGid, 0660,
         "is not readable and writable for nobody: it belongs to the group dialout\n",
         "  fix: sudo usermod -aG dialout nobody   (then log in again, or run: newgrp dialout)\n"},
        {0, 0660,
         "is not readable and writable for nobody: it belongs to the group root, which is no group "
         "to join\n",
         "  fix: sudo chgrp dialout '%s' && sudo chmod g+rw '%s'"},
        {dialoutGid, 0600,
         "is not readable and writable for nobody: its group dialout may not read and write it "
         "(mode 600)\n",
         "  fix: sudo chgrp dialout '%s' && sudo chmod g+rw '%s'"},
    };
    for (const auto& r : rows) {
        FreePty board;
        ASSERT_EQ(chown(board.path().c_str(), 0, r.gid), 0);
        ASSERT_EQ(chmod(board.path().c_str(), r.mode), 0);
        std::string path = QG_DOCTOR;
        std::vector<std::string> args = {board.path(), std::to_string(freeLoopbackPort()), "/tmp"};
        asNobody(path, args);
        Process d(path, args);
        EXPECT_EQ(d.waitExit(30), 1) << d.out() << d.err();
        d.readOutput(100);
        std::string fix = r.fix;
        for (size_t at; (at = fix.find("%s")) != std::string::npos;)
            fix.replace(at, 2, board.path());
        EXPECT_NE(d.out().find("FAULT: " + board.path() + " " + r.fault), std::string::npos)
            << r.fault << "\n"
            << d.out();
        EXPECT_NE(d.out().find(fix), std::string::npos) << fix << "\n" << d.out();
        EXPECT_EQ(d.out().find("usermod -aG root"), std::string::npos) << d.out();
        EXPECT_EQ(d.out().find("listened to"), std::string::npos) << d.out();
    }
}

// With QUILLGATE_BOARD set, the gateway itself checks the description (quillgate
// --check-board) and its line is told: ok for a usable one; for one the gateway would not
// start with, a fault naming the file and the line, with the way to check it again. The
// board is a board server that answers, so the description is the only fault there may be.
TEST(Doctor, TellsWhatTheGatewayFindsInTheBoardDescription) {
    const std::string doctorPath = QG_DOCTOR;
    const std::string source = doctorPath.substr(0, doctorPath.rfind("/tools/"));
    const std::string bin = QUILLGATE_BIN;
    // This build's gateway first, wherever the script finds another.
    const std::string path = "PATH=" + bin.substr(0, bin.rfind('/')) + ":" + getenv("PATH");
    char tmpl[] = "/tmp/qg-doctor-board-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string example = source + "/board.example.toml";
    const struct {
        std::string name, text;
        int status;
        std::string line;  // the doctor's line about it, %s the file
    } rows[] = {
        {"", "", 0, "ok: QUILLGATE_BOARD: %s: 2 packet kinds, 4 fields\n"},
        {"type.toml",
         "[[packet]]\nfrom = \"01.02.10.05\"\n\n[[packet.field]]\nname = \"temp\"\noffset = 1\n"
         "type = \"i17\"\n",
         1, "FAULT: QUILLGATE_BOARD: %s:7: "},
        {"syntax.toml", "[[packet]]\nfrom = \"01.02.10.05\"\nmatch = \"a5\n", 1,
         "FAULT: QUILLGATE_BOARD: %s:3: "},
        {"missing.toml", "", 1, "FAULT: QUILLGATE_BOARD: %s"},
    };
    LoopbackServer board;
    for (const auto& r : rows) {
        const std::string file = r.name.empty() ? example : dir + "/" + r.name;
        if (!r.text.empty()) std::ofstream(file) << r.text;
        std::string line = r.line;
        line.replace(line.find("%s"), 2, file);
        Process d(QG_DOCTOR,
                  {"127.0.0.1:" + std::to_string(board.port()), std::to_string(freeLoopbackPort()),
                   "/tmp"},
                  "", {"QUILLGATE_BOARD=" + file, path});
        EXPECT_EQ(d.waitExit(30), r.status) << d.out() << d.err();
        d.readOutput(100);
        const std::string& out = d.out();
        const size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        if (r.status == 0) continue;
        // One line from the gateway, what it means, then the fix.
        const size_t end = out.find('\n', at);
        const std::string meaning = ": the gateway would end at start with status 3";
        EXPECT_EQ(out.compare(end - meaning.size(), meaning.size(), meaning), 0) << out;
        EXPECT_EQ(out.substr(end + 1, out.find('\n', end + 1) - end - 1),
                  "  fix: correct the description where the line says, then check it again: "
                  "quillgate --check-board '" +
                      file + "'")
            << out;
    }
    std::filesystem::remove_all(dir);
}
