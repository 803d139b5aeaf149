// What an operator runs the gateway with, over the real program: /status and /metrics as
// packets pass, the link is lost and found, a subscriber drops and the bridge connects; the
// service manager's notifications and watchdog; the trace levels; frames with a wrong CRC.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "broker.h"
#include "client.h"
#include "files.h"
#include "gateway.h"
#include "process.h"
#include "records.h"
#include "link.h"
#include "websocket.h"
#include "wsframe.h"

namespace {
const std::string kTo = "\x01\x02\x10\x05";

// A web root with one file, and a link to the board that can be pointed elsewhere.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/qg-ops-XXXXXX";
        dir = mkdtemp(tmpl);
        link = dir + "/board";
        writeFile(dir + "/f.txt", "file");
    }
    ~Scratch() { system(("rm -rf " + dir).c_str()); }
    void pointAt(const std::string& target) const { pointLinkAt(link, target); }
    std::string dir, link;
};

std::string get(unsigned short port, const std::string& target) {
    Client c(port);
    c.send("GET " + target + " HTTP/1.1\r\n\r\n");
    return c.readResponse(10);
}

std::string post(unsigned short port, const std::string& records) {
    Client c(port);
    c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(records.size()) + "\r\n\r\n" +
           records);
    return c.readResponse(10);
}

// Runs the Python `script` with `input` on its standard input; its output, or "ERROR..."
std::string python(const std::string& script, const std::string& input) {
    char tmpl[] = "/tmp/qg-ops-in-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    writeFile(tmpl, input);
    // Debian's Python, whose packages (python3-prometheus-client) the tests rely on.
    const std::string cmd = "/usr/bin/python3 -c '" + script + "' < " + tmpl + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        for (int ch; (ch = fgetc(p)) != EOF;) out += static_cast<char>(ch);
        if (pclose(p) != 0) out = "ERROR " + out;
    }
    unlink(tmpl);
    return out;
}

// The value at `path` (dots between keys) of the JSON object `json`, as Python prints it.
std::string jsonAt(const std::string& json, const std::string& path) {
    std::string v = python("import json,sys\nv=json.load(sys.stdin)\nfor k in \"" + path +
                               "\".split(\".\"): v=v[k]\nprint(json.dumps(v))",
                           json);
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

// The frame a board sends with a right CRC word: what the gateway writes for such a record.
std::string boardSends(const std::string& payload) { return boardFrame(kTo, payload); }

void send(PtyBoard& board, const std::string& bytes) {
    board.send(std::vector<u8>(bytes.begin(), bytes.end()));
}
}  // namespace

// Every figure of the status moves with what it counts, and the metrics are the same figures
// in a form Prometheus' own parser reads.
TEST(Figures, StatusAndMetricsFollowTheLink) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    Scratch s;
    auto board = std::make_unique<PtyBoard>();
    s.pointAt(board->path());
    const unsigned short port = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {s.link, std::to_string(port), s.dir}, "",
               {"QUILLGATE_TRACE=off", "QUILLGATE_MQTT=" + broker.address(), "QUILLGATE_NAME=ops"});
    ASSERT_TRUE(gw.waitFor("MQTT connected:", 10)) << gw.out();
    ASSERT_TRUE(loopbackListening(port, 10));

    std::string status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "version"), "1911") << status;
    EXPECT_EQ(jsonAt(status, "link.up"), "true");
    EXPECT_EQ(jsonAt(status, "link.board"), "\"" + s.link + "\"");
    EXPECT_EQ(jsonAt(status, "bridge.state"), "\"connected\"");
    EXPECT_EQ(jsonAt(status, "pool.free"), "84");

    for (int i = 0; i < 5; ++i) send(*board, boardSends("tick" + std::to_string(i)));
    EXPECT_EQ(statusOf(post(port, inputRecord(kTo, "a") + inputRecord(kTo, "b"))),
              "HTTP/1.1 200 OK");
    std::vector<u8> got;
    board->receive(got, 2 * boardSends("a").size(), 5);
    usleep(100000);
    status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "packets.from_board"), "5") << status;
    EXPECT_EQ(jsonAt(status, "bytes.from_board"), std::to_string(5 * boardSends("tick0").size()));
    EXPECT_EQ(jsonAt(status, "packets.to_board"), "2");
    EXPECT_EQ(jsonAt(status, "pool.to_poll"), "5");
    EXPECT_EQ(jsonAt(status, "crc_wrong"), "0");
    EXPECT_EQ(jsonAt(status, "connections.in_use"), "1");

    // A subscriber that does not read loses the oldest records, and is told when it reads.
    Client sub(port);
    const int small = 4096;  // no room to speak of on the client's side either
    setsockopt(sub.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sub.send(kWsLiveViewHandshake);
    ASSERT_EQ(statusOf(sub.readResponse(10)), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(jsonAt(bodyOf(get(port, "/status")), "live.subscribers"), "1");
    const int flood = 2000;
    for (int i = 0; i < flood; ++i)
        send(*board, boardSends(std::string(200, static_cast<char>(i))));
    usleep(500000);
    sub.readBytes(1 << 22, 3);  // the push thread sends the notice once there is room
    EXPECT_NE(jsonAt(bodyOf(get(port, "/status")), "live.dropped"), "0");

    // Lost, and found again.
    board->closeMaster();
    ASSERT_TRUE(gw.waitFor("Board link lost: ", 10)) << gw.out();
    EXPECT_EQ(statusOf(post(port, inputRecord(kTo, "x"))), "HTTP/1.1 503 Service Unavailable");
    status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "link.up"), "false");
    EXPECT_EQ(jsonAt(status, "link.lost"), "1");
    EXPECT_EQ(jsonAt(status, "dropped.to_board.refused"), "1");
    PtyBoard second;
    s.pointAt(second.path());
    ASSERT_TRUE(gw.waitFor("Connected (", 10));
    status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "link.up"), "true");
    EXPECT_NE(jsonAt(status, "link.since"), "0");
    EXPECT_NE(jsonAt(status, "http.200"), "ERROR");

    // Prometheus' parser reads every family; spot-check values that must agree. (A reader
    // that falls behind the flood may cut frames, so the count is the status's.)
    const std::string fromBoard = jsonAt(bodyOf(get(port, "/status")), "packets.from_board");
    EXPECT_GT(std::stoi(fromBoard), 5);
    const std::string metrics = get(port, "/metrics");
    EXPECT_NE(headOf(metrics).find("Content-type: text/plain; version=0.0.4\r\n"),
              std::string::npos);
    const std::string parsed = python(
        "import sys\nfrom prometheus_client.parser import text_string_to_metric_families as p\n"
        "for f in p(sys.stdin.read()):\n"
        "  for s in f.samples: print(s.name, sorted(s.labels.items()), s.value)",
        bodyOf(metrics));
    for (const char* line :
         {"quillgate_board_link_up [] 1.0", "quillgate_board_link_lost_total [] 1.0",
          "quillgate_packets_total [('direction', 'to_board')] 2.0",
          "quillgate_bridge_connected [] 1.0", "quillgate_connections_max [] 10.0",
          "quillgate_info [('version', '1911')] 1.0"}) {
        EXPECT_NE(parsed.find(std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                            << parsed;
    }
    EXPECT_NE(
        parsed.find("quillgate_packets_total [('direction', 'from_board')] " + fromBoard + ".0\n"),
        std::string::npos)
        << fromBoard << "\n"
        << parsed;
    EXPECT_EQ(parsed.find("ERROR"), std::string::npos) << parsed;
    // Nothing is stored under the name.
    Client store(port);
    store.send("POST /status HTTP/1.1\r\nContent-Length: 2\r\n\r\nxx");
    EXPECT_EQ(statusOf(store.readResponse(10)), "HTTP/1.1 403 Forbidden");
}

// Scraping while the link carries a burst takes nothing from it: the burst leaves at the
// pacing rate whatever the scrapes.
TEST(Figures, ScrapesDuringABurstLeaveTheLinkRate) {
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"}, "",
               {"QUILLGATE_TRACE=off"});
    ASSERT_TRUE(loopbackListening(port, 10));
    const int records = 80;  // what the pool takes at once; 16-byte frames
    std::string burst;
    for (int i = 0; i < records; ++i) burst += inputRecord(kTo, "");
    const double bound = records * pacingMicros(16) / 1e6;
    std::atomic<bool> done{false};
    std::atomic<int> scrapes{0};
    std::thread scraper([&] {
        while (!done) {
            get(port, "/metrics");
            ++scrapes;
        }
    });
    const double start = nowSeconds();
    EXPECT_EQ(statusOf(post(port, burst)), "HTTP/1.1 200 OK");
    std::vector<u8> got;
    board.receive(got, records * 16u, 10);
    const double took = nowSeconds() - start;
    done = true;
    scraper.join();
    EXPECT_EQ(got.size(), records * 16u);
    EXPECT_LT(took, bound * 1.5) << scrapes << " scrapes; pacing bound " << bound << " s";
    EXPECT_GT(scrapes, 10);
}

namespace {
// A datagram socket of the test's own as the service manager's notify socket.
struct NotifySocket {
    NotifySocket() {
        path = "/tmp/qg-notify-" + std::to_string(getpid());
        unlink(path.c_str());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const timeval tv = {0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() {
        close(fd);
        unlink(path.c_str());
    }
    // The messages that arrive within `seconds`.
    std::vector<std::string> receive(double seconds) {
        std::vector<std::string> got;
        for (const double end = nowSeconds() + seconds; nowSeconds() < end;) {
            char b[512];
            const ssize_t n = recv(fd, b, sizeof b, 0);
            if (n > 0) got.emplace_back(b, static_cast<size_t>(n));
        }
        return got;
    }
    std::string path;
    int fd = -1;
};

size_t countOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}
}  // namespace

// READY=1 once it serves, STATUS= as the board comes and goes, and WATCHDOG=1 while the
// writer and reader turn; a writer held in its trace (a standard output nobody reads) stops
// the pings, so the service manager would restart it.
TEST(Notify, ReadyStatusAndAWatchdogThatSeesAStuckWriter) {
    NotifySocket ns;
    Scratch s;
    auto board = std::make_unique<PtyBoard>();
    s.pointAt(board->path());
    const unsigned short port = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {s.link, std::to_string(port), s.dir}, "",
               {"NOTIFY_SOCKET=" + ns.path, "WATCHDOG_USEC=1500000"});
    ASSERT_TRUE(loopbackListening(port, 10));
    // Checked every 0.5 s; one ping in a period would do.
    auto got = ns.receive(2);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "STATUS=board connected");
    EXPECT_EQ(countOf(got, "READY=1"), 1u);
    EXPECT_GE(countOf(got, "WATCHDOG=1"), 2u);

    board->closeMaster();
    got = ns.receive(3);
    EXPECT_EQ(countOf(got, "STATUS=board lost: " + s.link), 1u);
    EXPECT_GE(countOf(got, "WATCHDOG=1"), 2u) << "a lost board is no stuck gateway";
    PtyBoard second;
    s.pointAt(second.path());
    got = ns.receive(2.5);
    EXPECT_EQ(countOf(got, "STATUS=board connected"), 1u);

    // Nobody reads the trace: once the pipe is full the writer stops in its next line.
    // 80 frames of 200 bytes make 72 KB of trace, more than the pipe holds.
    std::string records;
    for (int i = 0; i < 80; ++i) records += inputRecord(kTo, std::string(200, 'w'));
    EXPECT_EQ(statusOf(post(port, records)), "HTTP/1.1 200 OK");
    ns.receive(3.5);  // the writer writes about 70 frames, 1.8 s, before the pipe is full
    got = ns.receive(3);
    EXPECT_EQ(countOf(got, "WATCHDOG=1"), 0u);
    gw.discardOutput(200);  // read again: the writer goes on, and so do the pings
    for (int i = 0; i < 30 && countOf(got, "WATCHDOG=1") == 0; ++i) {
        gw.discardOutput(50);
        auto more = ns.receive(0.1);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_GE(countOf(got, "WATCHDOG=1"), 1u);
}

namespace {
// The id of the thread of process `pid` named `name`, or -1.
pid_t threadNamed(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    pid_t found = -1;
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        std::string comm = readFile(tasks + "/" + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (e->d_name[0] != '.' && comm == name) found = std::stoi(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return found;
}

// Waits at most 10 s for traced thread `tid` to stop; false when it did not.
bool stopped(pid_t tid) {
    for (const double end = nowSeconds() + 10; nowSeconds() < end; usleep(1000)) {
        int status = 0;
        if (waitpid(tid, &status, __WALL | WNOHANG) == tid) return WIFSTOPPED(status);
    }
    return false;
}

// Whether system call `nr` is one a watched thread waits in (or the restart of one).
bool isWait(long nr) {
    for (const long w : {static_cast<long>(SYS_accept4), static_cast<long>(SYS_ppoll),
                         static_cast<long>(SYS_restart_syscall)})
        if (nr == w) return true;
#ifdef SYS_accept
    if (nr == SYS_accept) return true;
#endif
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return false;
}

// Holds thread `tid` of a child at the entry of the first system call it makes once its wait
// ended, which `wake` brings about: as a thread stuck in a call that never returns, outside
// its one wait. PTRACE_DETACH lets it go on. False when tracing failed.
bool holdOutsideItsWait(pid_t tid, const std::function<void()>& wake) {
    // TRACESYSGOOD: the stops at system calls are told apart, with the call's number.
    if (ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || !stopped(tid))
        return false;
    for (bool woken = false;; woken = true) {
        if (ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr) != 0) return false;
        if (!woken) wake();
        if (!stopped(tid)) return false;
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY && !isWait(static_cast<long>(info.entry.nr)))
            return true;
    }
}
}  // namespace

// The accept thread and the live view's push thread are watched too: held in a system call
// outside their one wait, as a thread whose call never returns, either one stops the pings;
// let go, the pings come again.
TEST(Notify, AWatchdogThatSeesAStuckAcceptOrPushThread) {
    for (const char* name : {"qg-accept", "qg-push"}) {
        NotifySocket ns;
        PtyBoard board;
        const unsigned short port = freeLoopbackPort();
        // No trace: a thread held while it prints would hold up every thread that prints.
        Process gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"}, "",
                   {"NOTIFY_SOCKET=" + ns.path, "WATCHDOG_USEC=1500000", "QUILLGATE_TRACE=off"});
        ASSERT_TRUE(loopbackListening(port, 10));
        Client sub(port);  // starts the push thread
        sub.send(kWsLiveViewHandshake);
        ASSERT_EQ(statusOf(sub.readResponse(10)), "HTTP/1.1 101 Switching Protocols");
        EXPECT_GE(countOf(ns.receive(2), "WATCHDOG=1"), 2u) << name;

        const pid_t tid = threadNamed(gw.pid(), name);
        ASSERT_GT(tid, 0) << name;
        std::unique_ptr<Client> woke;
        ASSERT_TRUE(holdOutsideItsWait(tid, [&] {
            woke = std::make_unique<Client>(port);  // the accept thread takes it
            send(board, boardSends("wake"));        // the push thread pushes it
        })) << name;
        ns.receive(1);  // a check may still count the turn it made on waking
        EXPECT_EQ(countOf(ns.receive(2.5), "WATCHDOG=1"), 0u) << name;
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        EXPECT_GE(countOf(ns.receive(2), "WATCHDOG=1"), 1u) << name;
    }
}

// Each trace level, against one start: all is the full trace, packets leaves out the
// heartbeats' count groups and the connection lines, off keeps start-up and status lines.
// With the journal as standard output each line carries its priority.
TEST(Trace, LevelsAndJournalPriorities) {
    struct {
        const char* level;
        bool packets, counts, connections;
    } rows[] = {
        {"all", true, true, true}, {"packets", true, false, false}, {"off", false, false, false}};
    for (const auto& r : rows) {
        PtyBoard board;
        const unsigned short port = freeLoopbackPort();
        Process gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"}, "",
                   {std::string("QUILLGATE_TRACE=") + r.level});
        ASSERT_TRUE(gw.waitFor("Listening on ", 10));
        get(port, "/nothing");
        send(board, boardSends("seen"));
        usleep(2500000);  // a heartbeat each way
        gw.readOutput(100);
        const std::string& out = gw.out();
        EXPECT_EQ(out.find(" R ") != std::string::npos, r.packets) << r.level << "\n" << out;
        // A heartbeat's group is its counts alone, followed by the next group or a line end.
        EXPECT_EQ(std::regex_search(out, std::regex("s[0-9]+r[0-9]+f[0-9]+ (s[0-9]|\n|$)")),
                  r.counts)
            << r.level;
        EXPECT_EQ(out.find("accept, slot ") != std::string::npos, r.connections) << r.level;
        EXPECT_NE(out.find("Listening on http://0.0.0.0:"), std::string::npos) << r.level;
    }
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    // The journal's stream is whatever this shell's standard output is: the test's pipe.
    Process gw("/bin/sh",
               {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec " QUILLGATE_BIN " " +
                          board.path() + " " + std::to_string(port) + " /nonexistent-root"});
    ASSERT_TRUE(gw.waitFor("Listening on ", 10));
    send(board, boardSends("seen"));
    ASSERT_TRUE(gw.waitFor(" R ", 5));
    EXPECT_NE(gw.out().find("<6>Listening on http://0.0.0.0:"), std::string::npos) << gw.out();
    // Said after the listening line: the board's first packet may be traced before it.
    EXPECT_TRUE(gw.waitFor("<4>Warning: web root /nonexistent-root cannot be read", 5)) << gw.out();
    EXPECT_NE(gw.out().find("<7>s"), std::string::npos);
}

// A setting that cannot be used ends the start with status 3 and a line naming it, at the
// journal's error priority, whichever part of the gateway reads it.
TEST(Trace, SettingsThatCannotBeUsedAreErrorsForTheJournal) {
    const struct {
        const char* setting;
        const char* line;
    } rows[] = {
        {"QUILLGATE_CRC=sometimes", "<3>QUILLGATE_CRC must be count or drop, not \"sometimes\""},
        {"QUILLGATE_TRACE=loud", "<3>QUILLGATE_TRACE must be all, packets or off, not \"loud\""},
        {"QUILLGATE_PER_ADDRESS=0", "<3>QUILLGATE_PER_ADDRESS must be a number from 1 to 10"},
        {"QUILLGATE_ORIGINS=ftp://x", "<3>QUILLGATE_ORIGINS: \"ftp://x\" is not an origin"},
        {"QUILLGATE_BOARD=/nonexistent.toml",
         "<3>QUILLGATE_BOARD: /nonexistent.toml: cannot be read: No such file or directory"},
    };
    for (const auto& r : rows) {
        const unsigned short port = freeLoopbackPort();
        Process gw("/bin/sh",
                   {"-c", std::string("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) ") +
                              r.setting + " exec " QUILLGATE_BIN " /nonexistent-board " +
                              std::to_string(port) + " /nonexistent-root"});
        EXPECT_EQ(gw.waitExit(10), 3) << r.setting;
        EXPECT_NE(gw.out().find(r.line), std::string::npos) << r.setting << "\n" << gw.out();
    }
}

// Every thread but main's carries a name of its own, so that top -H and gdb tell them apart.
TEST(Threads, EveryThreadIsNamed) {
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"}, "",
               {"QUILLGATE_TRACE=off"});
    ASSERT_TRUE(gw.waitFor("Listening on ", 10));  // said once every thread of the start runs
    for (const char* name : {"qg-signals", "qg-reload", "qg-device", "qg-reader", "qg-writer",
                             "qg-accept"})
        EXPECT_EQ(threadsNamed(gw.pid(), name), 1) << name;
#if defined(__SANITIZE_THREAD__)
    const int runtimeThreads = 1;  // ThreadSanitizer's own background thread, unnamed
#else
    const int runtimeThreads = 0;
#endif
    EXPECT_EQ(threadsNamed(gw.pid(), "quillgate"), 1 + runtimeThreads)
        << "main alone keeps the program's name";
}

// Noise on the line and a false header: counted either way; with QUILLGATE_CRC=drop the real
// frames that the false header would swallow are found behind it.
TEST(Crc, NoiseAndAFalseHeader) {
    std::string noise;
    for (int i = 0; i < 300; ++i)
        noise += static_cast<char>((i * 73 + 11) % 256 == 0x55 ? 0 : (i * 73 + 11) % 256);
    // Enough real frames behind the false header to fill the 272 bytes its length claims.
    std::string real, records;
    for (int i = 0; i < 16; ++i) {
        const std::string payload = "real" + std::to_string(i);
        real += boardSends(payload);
        records += responseRecord(kTo, kTo, payload);
    }
    for (const char* rule : {"drop", "count"}) {
        PtyBoard board;
        const unsigned short port = freeLoopbackPort();
        Process gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"}, "",
                   {std::string("QUILLGATE_CRC=") + rule, "QUILLGATE_TRACE=off"});
        ASSERT_TRUE(loopbackListening(port, 10));
        send(board, noise + std::string("\x55\xff\x00\xff", 4) + real);
        usleep(500000);
        std::string polled;
        for (int i = 0; i < 3 && polled.size() < records.size(); ++i)
            polled += bodyOf(get(port, "/s"));
        const std::string status = bodyOf(get(port, "/status"));
        EXPECT_NE(jsonAt(status, "crc_wrong"), "0") << rule;
        if (std::string(rule) == "drop") {
            EXPECT_EQ(hex(polled), hex(records)) << "every real frame, and nothing else";
            EXPECT_EQ(jsonAt(status, "dropped.from_board.crc"), jsonAt(status, "crc_wrong"));
        } else {
            EXPECT_EQ(polled.find(records), std::string::npos) << "swallowed by the false header";
        }
        EXPECT_TRUE(gw.waitFor("CRC: ", 5)) << rule;
        EXPECT_NE(gw.out().find(std::string(rule) == "drop" ? "(dropped)" : "(delivered)"),
                  std::string::npos);
    }
    Process bad(QUILLGATE_BIN, {"/nonexistent", std::to_string(freeLoopbackPort()), "/tmp"}, "",
                {"QUILLGATE_CRC=fix"});
    EXPECT_EQ(bad.waitExit(10), 3);
    EXPECT_NE(bad.out().find("QUILLGATE_CRC must be count or drop, not \"fix\""),
              std::string::npos);
}

namespace {
// What GET /s answers over up to `polls` polls, until it holds `wantBytes`.
std::string pollFor(unsigned short port, size_t wantBytes, int polls = 3) {
    std::string polled;
    for (int i = 0; i < polls && polled.size() < wantBytes; ++i) polled += bodyOf(get(port, "/s"));
    return polled;
}

// The gateway on `board`, its trace off, with the settings `env`; listening on `port`.
std::unique_ptr<Process> onBoard(const std::string& board, unsigned short port,
                                 std::vector<std::string> env = {}) {
    env.erase(std::remove(env.begin(), env.end(), std::string()), env.end());
    env.push_back("QUILLGATE_TRACE=off");
    auto gw = std::make_unique<Process>(
        QUILLGATE_BIN, std::vector<std::string>{board, std::to_string(port), "/tmp"}, "", env);
    EXPECT_TRUE(loopbackListening(port, 10));
    return gw;
}
}  // namespace

// A false frame start, then one real frame, then a quiet line: the false start stalls, and
// the bytes behind its sync byte are searched again, so the real frame arrives, with either
// CRC rule. The false start counts as stalled and its bytes as skipped.
TEST(Link, FalseFrameStartBeforeAQuietLine) {
    const std::vector<std::string> prefixes = {std::string("\x55\x00", 2),
                                               std::string("\x55\xff\x00\xff", 4),
                                               std::string("\x55\x00\x00", 3)};
    for (const char* rule : {"drop", "count"}) {
        for (const std::string& prefix : prefixes) {
            const std::string what = std::string(rule) + " " + hex(prefix);
            PtyBoard board;
            const unsigned short port = freeLoopbackPort();
            auto gw = onBoard(board.path(), port, {std::string("QUILLGATE_CRC=") + rule});
            send(board, prefix + boardSends("real"));
            const std::string want = responseRecord(kTo, kTo, "real");
            EXPECT_EQ(hex(pollFor(port, want.size())), hex(want)) << what;
            const std::string status = bodyOf(get(port, "/status"));
            EXPECT_EQ(jsonAt(status, "packets.from_board"), "1") << what;
            EXPECT_EQ(jsonAt(status, "dropped.from_board.stalled"), "1") << what;
            EXPECT_EQ(jsonAt(status, "link.bytes_skipped"), std::to_string(prefix.size())) << what;
        }
    }
}

// By default a wrong CRC word drops the frame: a seeded feed of real frames between noise
// (false frame starts among it) and pauses delivers every real frame, in order, and nothing
// else.
TEST(Link, RealFramesAmongNoiseAndPausesAllArriveAlone) {
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    auto gw = onBoard(board.path(), port);
    std::mt19937 random(1911);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const int frames = 300, batch = 30;  // a batch stays well within the pool
    std::string expected, polled;
    for (int first = 0; first < frames; first += batch) {
        std::string pending, records;
        for (int i = first; i < first + batch; ++i) {
            for (unsigned n = below(2) == 0 ? below(12) : 0; n > 0; --n)
                pending += static_cast<char>(below(4) == 0 ? 0x55 : below(256));
            std::string payload = "#" + std::to_string(i);
            for (unsigned n = below(40); n > 0; --n) payload += static_cast<char>(below(256));
            pending += boardSends(payload);
            records += responseRecord(kTo, kTo, payload);
            if (below(6) == 0) {  // a pause: whatever was held before it has stalled
                send(board, pending);
                pending.clear();
                usleep(10000);
            }
        }
        send(board, pending);
        expected += records;
        polled += pollFor(port, records.size(), 10);
        ASSERT_EQ(polled.size(), expected.size()) << "batch from " << first;
    }
    EXPECT_EQ(hex(polled), hex(expected));
    const std::string status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "packets.from_board"), std::to_string(frames));
    EXPECT_EQ(jsonAt(status, "dropped.from_board.crc"), jsonAt(status, "crc_wrong")) << status;
    EXPECT_NE(jsonAt(status, "crc_wrong"), "0") << "false starts ended by their CRC word";
    EXPECT_NE(jsonAt(status, "dropped.from_board.stalled"), "0") << "and by a pause";
    EXPECT_NE(jsonAt(status, "link.bytes_skipped"), "0");
}

// A frame whose two halves come 20 ms apart: cut on a serial device, whose line delivers a
// frame's bytes back to back; whole over a board server, whose network may split it;
// whole on the device too with a longer QUILLGATE_STALL_MS. A bad value ends the start.
TEST(Link, StallLimitFollowsTheTransport) {
    const std::string split = boardSends("split in two"), after = boardSends("after");
    struct {
        const char* what;
        bool server;
        const char* setting;
        bool whole;
    } rows[] = {{"serial device", false, "", false},
                {"board server", true, "", true},
                {"serial device, 100 ms", false, "QUILLGATE_STALL_MS=100", true}};
    for (const auto& r : rows) {
        PtyBoard pty;
        LoopbackServer server;
        const unsigned short port = freeLoopbackPort();
        const std::string boardArg =
            r.server ? "127.0.0.1:" + std::to_string(server.port()) : pty.path();
        auto gw = onBoard(boardArg, port, {r.setting});
        if (r.server) {
            ASSERT_TRUE(server.accept(10)) << r.what;
        }
        ASSERT_TRUE(gw->waitFor(r.server ? "Board connected\n" : "Connected\n", 10)) << r.what;
        auto toBoard = [&](const std::string& bytes) {
            const std::vector<u8> v(bytes.begin(), bytes.end());
            r.server ? server.send(v) : pty.send(v);
        };
        toBoard(split.substr(0, 10));
        usleep(20000);
        toBoard(split.substr(10));
        usleep(100000);
        toBoard(after);
        std::string want = responseRecord(kTo, kTo, "after");
        if (r.whole) want = responseRecord(kTo, kTo, "split in two") + want;
        EXPECT_EQ(hex(pollFor(port, want.size())), hex(want)) << r.what;
        const std::string status = bodyOf(get(port, "/status"));
        EXPECT_EQ(jsonAt(status, "dropped.from_board.stalled"), r.whole ? "0" : "1") << r.what;
    }
    for (const char* bad : {"0", "abc", "1001", "5ms"}) {
        Process gw(QUILLGATE_BIN, {"/nonexistent", std::to_string(freeLoopbackPort()), "/tmp"},
                   "", {std::string("QUILLGATE_STALL_MS=") + bad});
        EXPECT_EQ(gw.waitExit(10), 3) << bad;
        EXPECT_NE(gw.out().find("QUILLGATE_STALL_MS must be milliseconds from 1 to 1000, not \"" +
                                std::string(bad) + "\"\n"),
                  std::string::npos)
            << gw.out();
    }
}

// A board that prints text where frames belong (the wrong firmware, or a wrong baud rate):
// one warning line that says so, not repeated within the minute, and a link that is up but
// not heard, its bytes skipped. A real frame then makes the board heard.
TEST(Link, TextWhereFramesBelongIsToldAndTheBoardIsNotHeard) {
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    auto gw = onBoard(board.path(), port);
    const std::string said = "bytes arrive from " + board.path() +
                             " but no valid frame: wrong baud rate, or the board does not speak "
                             "the frame protocol (";
    const double start = nowSeconds();
    while (nowSeconds() - start < 8) {
        send(board, "temp=21.5 humidity=41\r\n");
        gw->readOutput(100);
    }
    EXPECT_EQ(occurrences(gw->out(), said), 1u) << gw->out();
    EXPECT_NE(gw->out().find(" bytes, first: 74 65 6d 70 3d 32 31 2e \u2026  \"temp=21.\u2026\")\n"),
              std::string::npos)
        << gw->out();
    std::string status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "link.up"), "true") << status;
    EXPECT_EQ(jsonAt(status, "link.heard"), "false");
    EXPECT_EQ(jsonAt(status, "link.last_frame_ms"), "null");
    EXPECT_GT(std::stoll(jsonAt(status, "link.bytes_skipped")), 1000);
    std::string metrics = bodyOf(get(port, "/metrics"));
    EXPECT_NE(metrics.find("\nquillgate_link_heard 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\n# TYPE quillgate_bytes_skipped_total counter\n"),
              std::string::npos);

    send(board, boardSends("real"));
    ASSERT_EQ(hex(pollFor(port, 1)), hex(responseRecord(kTo, kTo, "real")));
    status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "link.heard"), "true") << status;
    EXPECT_LT(std::stoll(jsonAt(status, "link.last_frame_ms")), 2000);
    metrics = bodyOf(get(port, "/metrics"));
    EXPECT_NE(metrics.find("\nquillgate_link_heard 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nquillgate_bytes_skipped_total " +
                           jsonAt(status, "link.bytes_skipped") + "\n"),
              std::string::npos);
}

// Nobody reads: the link reads on, each packet the pool needs back is the oldest one, counted
// as dropped unpolled; a poll then gets the newest packets in the board's order, and the
// figures account for every packet.
TEST(Link, UnpolledPacketsGiveWayToTheNewest) {
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    auto gw = onBoard(board.path(), port);
    const int sent = 300;
    std::vector<std::string> records;
    for (int i = 0; i < sent; ++i) {
        const std::string payload = "packet " + std::to_string(i);
        send(board, boardSends(payload));
        records.push_back(responseRecord(kTo, kTo, payload));
    }
    std::string status;
    EXPECT_TRUE(waitUntil(
        [&] {
            status = bodyOf(get(port, "/status"));
            return jsonAt(status, "packets.from_board") == std::to_string(sent);
        },
        10))
        << status;
    const int waiting = std::stoi(jsonAt(status, "pool.to_poll"));
    const int unpolled = std::stoi(jsonAt(status, "dropped.from_board.unpolled"));
    EXPECT_EQ(waiting + unpolled, sent) << status;
    EXPECT_GT(waiting, 0);
    EXPECT_EQ(jsonAt(status, "recycled"), std::to_string(unpolled));
    std::string newest;
    for (int i = sent - waiting; i < sent; ++i) newest += records[static_cast<size_t>(i)];
    EXPECT_EQ(hex(pollFor(port, newest.size())), hex(newest));
    const std::string metrics = bodyOf(get(port, "/metrics"));
    EXPECT_NE(metrics.find("\nquillgate_frames_dropped_total{direction=\"from_board\",reason="
                           "\"unpolled\"} " +
                           std::to_string(unpolled) + "\n"),
              std::string::npos)
        << metrics;
}

// With no board at all and no traffic, the heartbeats the writer cannot send are no dropped
// packets: the figure counts packets, so that it can be alerted on.
TEST(Figures, HeartbeatsWhileDownAreNoDroppedPackets) {
    const unsigned short port = freeLoopbackPort();
    auto gw = onBoard("/nonexistent-board", port);
    usleep(3500000);  // three heartbeats' turns
    const std::string status = bodyOf(get(port, "/status"));
    EXPECT_EQ(jsonAt(status, "link.up"), "false") << status;
    EXPECT_EQ(jsonAt(status, "dropped.to_board.down"), "0") << status;
}
