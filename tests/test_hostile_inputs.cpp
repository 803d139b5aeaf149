// What a hostile client would try, one row each: every row gets its defined answer (and the
// connection closed where its framing is lost), nothing reaches the board or a file outside
// the web root, and the gateway keeps serving. Bad WebSocket frames have their own table in
// test_websocket.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Http.h"
#include "Web.h"
#include "client.h"
#include "gateway.h"
#include "process.h"
#include "serial.h"

namespace {
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const std::string kOk = "HTTP/1.1 200 OK", k400 = "HTTP/1.1 400 Bad Request",
                  k404 = "HTTP/1.1 404 Not Found", k501 = "HTTP/1.1 501 Not Implemented";

struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> statuses;  // the answers, in order
    bool closes;                        // the gateway ends the connection after them
};

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        char root[] = "/tmp/qg-hostile-XXXXXX";
        char outside[] = "/tmp/qg-outside-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        ASSERT_NE(mkdtemp(outside), nullptr);
        rootPath = root;
        secret = std::string(outside) + "/secret";
        std::ofstream(rootPath + "/a.txt") << "abc";
        std::ofstream(secret) << "outside";
        mkdir((rootPath + "/dir").c_str(), 0755);
        ASSERT_EQ(symlink(secret.c_str(), (rootPath + "/out.txt").c_str()), 0);
        port = freshGateway(root);
    }
    void TearDown() override {
        system(("rm -rf " + rootPath + " " + secret.substr(0, secret.rfind('/'))).c_str());
    }
    void expectRow(const Row& r) {
        Client c(port);
        c.send(r.bytes);
        for (const std::string& s : r.statuses) {
            EXPECT_EQ(statusOf(c.readResponse()), s) << r.name;
        }
        if (r.closes) {
            EXPECT_TRUE(c.waitClosed(5)) << r.name << ": framing lost, must close";
        } else {
            c.send("GET /a.txt HTTP/1.1\r\n\r\n");
            EXPECT_EQ(bodyOf(c.readResponse()), "abc") << r.name << ": connection must serve on";
        }
        Client probe(port);
        probe.send("GET /a.txt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bodyOf(probe.readResponse()), "abc") << r.name << ": gateway must serve on";
    }
    std::string rootPath, secret;
    unsigned short port;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; }

std::string post(const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}
}  // namespace

TEST_F(Hostile, FramingTricks) {
    const std::vector<Row> rows = {
        {"negative length", post("/up.txt", "Content-Length: -5\r\n", "hello"), {k400}, true},
        {"overflowing length",
         post("/up.txt", "Content-Length: 99999999999999999999\r\n", ""),
         {k400},
         true},
        {"length of 2^31", post("/up.txt", "Content-Length: 2147483648\r\n", ""), {k400}, true},
        {"equal duplicate lengths",
         post("/dup.txt", "Content-Length: 3\r\nContent-Length: 3\r\n", "xyz"),
         {kOk},
         false},
        {"different duplicate lengths",
         post("/up.txt", "Content-Length: 3\r\nContent-Length: 30\r\n", "xyz"),
         {k400},
         true},
        {"chunked body",
         post("/s", "Transfer-Encoding: chunked\r\n", "6\r\n\x05\x01\x02\x03\x04z\r\n0\r\n\r\n"),
         {k501},
         true},
        {"chunked and a length",
         post("/s", "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n", "\x05\x01\x02\x03\x04z"),
         {k501},
         true},
        {"NUL in the target", std::string("GET /a.txt\0.html HTTP/1.1\r\n\r\n", 29), {k400}, false},
        {"30000-byte request line", get("/" + std::string(30000, 'x')), {k400}, false},
        {"30000-byte header",
         "GET /a.txt HTTP/1.1\r\nX-Long: " + std::string(30000, 'y') + "\r\n\r\n",
         {kOk},
         false},
    };
    for (const Row& r : rows) expectRow(r);
    EXPECT_EQ(sendSerialQueue.qty, 0) << "nothing of a refused body reaches the board";
    EXPECT_EQ(readFile(rootPath + "/dup.txt"), "xyz");
}

TEST_F(Hostile, PathTricks) {
    const std::vector<Row> rows = {
        {"parent at the end", get("/.."), {k404}, false},
        {"parent below a directory", get("/dir/.."), {k404}, false},
        {"parent in the middle", get("/dir/../a.txt"), {"HTTP/1.1 403 Forbidden"}, false},
        {"encoded slash", get("/..%2fetc%2fpasswd"), {k404}, false},
        {"double slash", get("//etc/passwd"), {k404}, false},
        {"encoded NUL", get("/x%00.html"), {k404}, false},
        {"directory without slash", get("/dir"), {k404}, false},
        {"upload onto a directory", post("/dir", "Content-Length: 2\r\n", "zz"), {k404}, false},
        {"upload through a link out of the root",
         post("/out.txt", "Content-Length: 5\r\n", "owned"),
         {k404},
         false},
    };
    for (const Row& r : rows) expectRow(r);
    EXPECT_EQ(readFile(secret), "outside") << "an upload wrote through the link";
}

// A link the operator placed in the web root is served like the file it names.
TEST_F(Hostile, OperatorLinksAreServed) {
    Client c(port);
    c.send(get("/out.txt"));
    EXPECT_EQ(bodyOf(c.readResponse()), "outside");
}

// Bare LF line ends never end a line: no answer, and the idle connection is closed after
// its 10 s without a byte.
TEST_F(Hostile, BareLineFeedsAreNeverAnswered) {
    Client c(port);
    c.send("GET /a.txt HTTP/1.1\n\n");
    EXPECT_EQ(c.readResponse(2), "");
    EXPECT_TRUE(c.waitClosed(20));
    Client probe(port);
    probe.send(get("/a.txt"));
    EXPECT_EQ(bodyOf(probe.readResponse()), "abc");
}

// A body that stops early holds nothing: the connection's partial record goes back to the
// pool when the client gives up.
TEST_F(Hostile, BodyThatStopsEarly) {
    {
        Client c(port);
        c.send(post("/s", "Content-Length: 40\r\n", std::string("\x09\x01\x02\x03\x04", 5)));
        usleep(100000);
    }
    for (int i = 0; i < 500 && freeSerialQueue.qty != BUF_QTY; ++i) usleep(10000);
    EXPECT_EQ(freeSerialQueue.qty, BUF_QTY);
    EXPECT_EQ(sendSerialQueue.qty, 0);
}
