// The end of the real program: a clean stop on SIGTERM or SIGINT, uploads that nobody can
// reach before they are complete and that leave nothing behind however the program ends, and
// the limits of the system (descriptors, file size) met as errors, not crashes or floods.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>

#include "board.h"
#include "client.h"
#include "files.h"
#include "process.h"

namespace {
const std::string kOld = "the old report\n";

// Every name in `dir` but "." and "..".
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}

// The gateway on a web root with upload/report.txt, and an upload of a new report under way:
// its head and the first part of its body sent.
struct UploadUnderWay {
    // `limits` go before the program (prlimit's options), empty for none.
    explicit UploadUnderWay(const std::vector<std::string>& limits = {}) {
        char tmpl[] = "/tmp/qg-stop-XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/upload").c_str(), 0755);
        writeFile(root + "/upload/report.txt", kOld);
        port = freeLoopbackPort();
        std::vector<std::string> args = {"/nonexistent-board", std::to_string(port), root};
        if (limits.empty()) {
            gateway = std::make_unique<Process>(QUILLGATE_BIN, args);
        } else {
            args.insert(args.begin(), QUILLGATE_BIN);
            args.insert(args.begin(), limits.begin(), limits.end());
            gateway = std::make_unique<Process>("/usr/bin/prlimit", args);
        }
        serving = loopbackListening(port, 10);
        uploader = std::make_unique<Client>(port);
        uploader->send("POST /upload/report.txt HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                       std::string(5000, 'n'));
        usleep(200000);  // the gateway has the head and the first bytes
    }
    ~UploadUnderWay() {
        gateway.reset();
        system(("rm -rf " + root).c_str());
    }
    std::string root;
    unsigned short port = 0;
    std::unique_ptr<Process> gateway;
    std::unique_ptr<Client> uploader;
    bool serving = false;
};
}  // namespace

// While an upload runs its file has no name: the folder shows only the old file, and no
// request can read or write a file by the name a temporary file would have.
TEST(Uploads, NoRequestReachesAnUnfinishedUpload) {
    UploadUnderWay u;
    ASSERT_TRUE(u.serving);
    EXPECT_EQ(namesIn(u.root + "/upload"), std::set<std::string>{"report.txt"});
    for (const std::string name : {".report.txt.0.part", ".report.txt.1.part", ".x.part"}) {
        Client c(u.port);
        c.send("GET /upload/" + name + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusOf(c.readResponse(5)), "HTTP/1.1 404 Not Found") << name;
        c.send("POST /upload/" + name + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nbad");
        EXPECT_EQ(statusOf(c.readResponse(5)), "HTTP/1.1 404 Not Found") << name;
    }
    EXPECT_EQ(namesIn(u.root + "/upload"), std::set<std::string>{"report.txt"});
    // Completed, it takes the target's place whole.
    u.uploader->send(std::string(95000, 'n'));
    EXPECT_EQ(statusOf(u.uploader->readResponse(10)), "HTTP/1.1 200 OK");
    EXPECT_EQ(readFile(u.root + "/upload/report.txt"), std::string(100000, 'n'));
    EXPECT_EQ(namesIn(u.root + "/upload"), std::set<std::string>{"report.txt"});
}

// SIGTERM and SIGINT: one line, status 0 within 2 s, and the upload under way abandoned
// without a trace; SIGKILL leaves nothing behind either.
TEST(Stop, SignalsEndCleanlyAndAbandonUploads) {
    for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
        UploadUnderWay u;
        ASSERT_TRUE(u.serving);
        const double sent = nowSeconds();
        kill(u.gateway->pid(), sig);
        const int status = u.gateway->waitExit(5);
        if (sig == SIGKILL) {
            EXPECT_EQ(status, 128 + SIGKILL);
        } else {
            EXPECT_EQ(status, 0) << sig << u.gateway->err();
            EXPECT_LT(nowSeconds() - sent, 2.0) << sig;
            EXPECT_NE(u.gateway->out().find("Terminating on signal " + std::to_string(sig) + "\n"),
                      std::string::npos)
                << u.gateway->out();
        }
        EXPECT_EQ(readFile(u.root + "/upload/report.txt"), kOld) << sig;
        EXPECT_EQ(namesIn(u.root + "/upload"), std::set<std::string>{"report.txt"}) << sig;
    }
}

// An upload past the file-size limit: the write fails instead of killing the gateway
// (SIGXFSZ), the answer is "500 Internal Server Error", the old file stays whole and nothing
// else is left; the gateway serves on.
TEST(Limits, UploadPastTheFileSizeLimit) {
    UploadUnderWay u({"--fsize=65536"});
    ASSERT_TRUE(u.serving);
    u.uploader->send(std::string(95000, 'n'));
    EXPECT_EQ(statusOf(u.uploader->readResponse(10)), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(u.gateway->waitExit(0.2), -1) << "the gateway lives";
    EXPECT_EQ(readFile(u.root + "/upload/report.txt"), kOld);
    EXPECT_EQ(namesIn(u.root + "/upload"), std::set<std::string>{"report.txt"});
    Client c(u.port);
    c.send("GET /upload/report.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(c.readResponse(5)), kOld);
}

namespace {
// The lowest descriptor number `pid` does not use: the next open or accept takes it.
int lowestFreeDescriptor(pid_t pid) {
    const std::set<std::string> used = namesIn("/proc/" + std::to_string(pid) + "/fd");
    int n = 0;
    while (used.count(std::to_string(n)) != 0) ++n;
    return n;
}

// Sets the soft limit only, so that the test may raise it again.
bool setDescriptorLimit(pid_t pid, int n) {
    const std::string cmd =
        "prlimit --pid " + std::to_string(pid) + " --nofile=" + std::to_string(n) + ":";
    return system(cmd.c_str()) == 0;
}
}  // namespace

// Out of descriptors: a file that exists is "503 Service Unavailable", not 404, and a client
// the gateway cannot accept waits, with a line a second at most, not a flood. With
// descriptors again, everyone is served as before: the waiting client, the page and the
// upload that ran through it all.
TEST(Limits, OutOfDescriptors) {
    UploadUnderWay u;
    ASSERT_TRUE(u.serving);
    const pid_t pid = u.gateway->pid();
    Client page(u.port);  // holds a slot, as a page would
    page.send("GET /upload/report.txt HTTP/1.1\r\n\r\n");
    ASSERT_EQ(bodyOf(page.readResponse(5)), kOld);
    ASSERT_TRUE(setDescriptorLimit(pid, lowestFreeDescriptor(pid)));  // no open succeeds now
    page.send("GET /upload/report.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(page.readResponse(5)), "HTTP/1.1 503 Service Unavailable");
    Client late(u.port);  // cannot be accepted now: it waits in the queue
    late.send("GET /upload/report.txt HTTP/1.1\r\n\r\n");
    usleep(2500000);
    u.gateway->readOutput(10);
    size_t lines = 0;
    for (size_t at = 0; (at = u.gateway->err().find("accepting: ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 4u) << "no flood: " << u.gateway->err().size() << " bytes";

    ASSERT_TRUE(setDescriptorLimit(pid, 1024));
    // The waiting client is answered: the file, or 503 if a descriptor freed for its
    // connection but none for the file; either way the next request gets the file.
    const std::string first = bodyOf(late.readResponse(5));
    EXPECT_TRUE(first == kOld || first == "503 Service Unavailable") << first;
    for (Client* c : {&late, &page}) {
        c->send("GET /upload/report.txt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bodyOf(c->readResponse(5)), kOld);
    }
    Client fresh(u.port);
    fresh.send("GET /upload/report.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(fresh.readResponse(5)), kOld);
    u.uploader->send(std::string(95000, 'n'));
    EXPECT_EQ(statusOf(u.uploader->readResponse(10)), "HTTP/1.1 200 OK");
    EXPECT_EQ(readFile(u.root + "/upload/report.txt"), std::string(100000, 'n'));
}
