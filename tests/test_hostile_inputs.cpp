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
#include "files.h"
#include "gateway.h"
#include "pool.h"
#include "process.h"
#include "link.h"

namespace {

const std::string kOk = "HTTP/1.1 200 OK", k400 = "HTTP/1.1 400 Bad Request",
                  k404 = "HTTP/1.1 404 Not Found", k501 = "HTTP/1.1 501 Not Implemented",
                  k505 = "HTTP/1.1 505 HTTP Version Not Supported";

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
        mkdir((rootPath + "/u").c_str(), 0755);
        std::ofstream(rootPath + "/u/index.htm") << "console";
        std::ofstream(rootPath + "/keep.txt") << "precious";
        ASSERT_EQ(mkfifo((rootPath + "/pipe").c_str(), 0644), 0);
        ASSERT_EQ(symlink(outside, (rootPath + "/shared").c_str()), 0);
        ASSERT_EQ(symlink(secret.c_str(), (rootPath + "/out.txt").c_str()), 0);
        port = freshGateway(root);
    }
    void TearDown() override {
        system(("rm -rf " + rootPath + " " + secret.substr(0, secret.rfind('/'))).c_str());
    }
    // Files in the web root's folders whose name marks an unfinished upload.
    std::string leftovers() {
        std::string found;
        for (const char* d : {"", "/dir", "/u"}) {
            const std::string ls = "ls -a " + rootPath + d + " | grep '\\.part$'";
            FILE* p = popen(ls.c_str(), "r");
            for (int ch; (ch = fgetc(p)) != EOF;) found += static_cast<char>(ch);
            pclose(p);
        }
        return found;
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
        EXPECT_TRUE(poolWhole()) << r.name << ": a buffer was lost";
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
        {"blank before a header's colon",
         post("/s", "Content-Length : 5\r\n", std::string("\x05\x01\x02\x03\x04z", 6)),
         {k400},
         true},
        {"tab in a header name", post("/s", "Content\tLength: 0\r\n", ""), {k400}, true},
        {"control byte in a header name",
         post("/s", "Content-Length\x01: 0\r\n", ""),
         {k400},
         true},
        {"longer name is not Content-Length",
         post("/dup2.txt", "Content-Length-X: 5\r\nContent-Lengthy: 5\r\n", ""),
         {kOk},
         false},
        {"method with a tail", get("/a.txt").insert(3, "X"), {k501}, false},
        {"version with a tail", "GET /a.txt HTTP/1.10\r\n\r\n", {k505}, false},
        {"CRLF before the request line", "\r\n\r\n" + get("/a.txt"), {kOk}, false},
        {"NUL line instead of a request line", std::string("\0\n\r\n\r\n", 6), {k400}, false},
        {"NUL in the target", std::string("GET /a.txt\0.html HTTP/1.1\r\n\r\n", 29), {k400}, false},
        {"30000-byte request line", get("/" + std::string(30000, 'x')), {k400}, false},
        {"30000-byte header",
         "GET /a.txt HTTP/1.1\r\nX-Long: " + std::string(30000, 'y') + "\r\n\r\n",
         {kOk},
         false},
    };
    for (const Row& r : rows) expectRow(r);
    EXPECT_EQ(pool.toBoardQueue.qty, 0) << "nothing of a refused body reaches the board";
    EXPECT_EQ(readFile(rootPath + "/dup.txt"), "xyz");
    EXPECT_EQ(readFile(rootPath + "/dup2.txt"), "") << "a longer name framed the body";
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY);
}

// A slot's next client starts from nothing: a head without a request line never replays
// the previous client's request on the same slot.
TEST_F(Hostile, NextClientNeverGetsThePreviousAnswer) {
    for (int i = 0; i < 3; ++i) {
        {
            Client a(port);
            a.send(get("/a.txt"));
            ASSERT_EQ(statusOf(a.readResponse()), kOk);
        }
        Client b(port);
        b.send(std::string("\0\n\r\n", 4));
        EXPECT_EQ(b.readResponse(0.5), "") << "answered a head that is not complete";
        b.send("\r\n");
        EXPECT_EQ(statusOf(b.readResponse()), k400);
    }
}

// A target is refused when a segment is empty, "." or "..", whatever the method, so no
// second spelling of a name walks around the upload ban on /u/. Uploads never pass a link.
TEST_F(Hostile, PathTricks) {
    const std::string k403 = "HTTP/1.1 403 Forbidden";
    const std::vector<Row> rows = {
        {"parent at the end", get("/.."), {k403}, false},
        {"parent below a directory", get("/dir/.."), {k403}, false},
        {"parent in the middle", get("/dir/../a.txt"), {k403}, false},
        {"dot at the end", get("/u/."), {k403}, false},
        {"dot segment", get("/./a.txt"), {k403}, false},
        {"double slash", get("//etc/passwd"), {k403}, false},
        {"double slash inside", get("/dir//a.txt"), {k403}, false},
        {"upload past the ban by a double slash",
         post("//u/index.htm", "Content-Length: 5\r\n", "owned"),
         {k403},
         false},
        {"upload past the ban by a dot",
         post("/./u/index.htm", "Content-Length: 5\r\n", "owned"),
         {k403},
         false},
        {"upload into the folder by a parent",
         post("/dir/../u/index.htm", "Content-Length: 5\r\n", "owned"),
         {k403},
         false},
        {"encoded slash", get("/..%2fetc%2fpasswd"), {k404}, false},
        {"encoded NUL", get("/x%00.html"), {k404}, false},
        {"directory without slash", get("/dir"), {k404}, false},
        {"FIFO is no file", get("/pipe"), {k404}, false},
        {"upload onto a directory", post("/dir", "Content-Length: 2\r\n", "zz"), {k404}, false},
        {"upload onto a FIFO", post("/pipe", "Content-Length: 2\r\n", "zz"), {k404}, false},
        {"upload through a link out of the root",
         post("/out.txt", "Content-Length: 5\r\n", "owned"),
         {k403},
         false},
        {"upload through a linked folder",
         post("/shared/evil.txt", "Content-Length: 5\r\n", "owned"),
         {k403},
         false},
        {"an upload's temporary name", get("/.keep.txt.0.part"), {k404}, false},
        {"a temporary name as a folder", get("/.x.part/a.txt"), {k404}, false},
        {"writing under a temporary name",
         post("/.keep.txt.1.part", "Content-Length: 5\r\n", "owned"),
         {k404},
         false},
    };
    for (const Row& r : rows) expectRow(r);
    EXPECT_EQ(readFile(secret), "outside") << "an upload wrote through the link";
    EXPECT_EQ(readFile(rootPath + "/u/index.htm"), "console");
    EXPECT_EQ(access((secret.substr(0, secret.rfind('/')) + "/evil.txt").c_str(), F_OK), -1);
    EXPECT_EQ(leftovers(), "");
}

// A refused or upgraded upload changes nothing, and one whose client vanishes leaves the old
// file whole; only a complete body replaces the file, at once.
TEST_F(Hostile, UploadsChangeNothingUntilComplete) {
    const std::vector<Row> rows = {
        {"bad length", post("/keep.txt", "Content-Length: 5x\r\n", "trash"), {k400}, true},
        {"chunked",
         post("/keep.txt", "Transfer-Encoding: chunked\r\n", "5\r\ntrash\r\n0\r\n\r\n"),
         {k501},
         true},
        {"blank in a header name",
         post("/keep.txt", "Content-Length : 5\r\n", "trash"),
         {k400},
         true},
        {"upgraded",
         post("/keep.txt",
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
              "dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 5\r\n",
              ""),
         {"HTTP/1.1 101 Switching Protocols"},
         true},
    };
    for (const Row& r : rows) {
        Client c(port);
        c.send(r.bytes);
        EXPECT_EQ(statusOf(c.readResponse()), r.statuses[0]) << r.name;
        c.close();
        EXPECT_EQ(readFile(rootPath + "/keep.txt"), "precious") << r.name;
    }
    {
        Client c(port);
        c.send(post("/keep.txt", "Content-Length: 100\r\n", "half of it"));
        usleep(200000);
        EXPECT_EQ(readFile(rootPath + "/keep.txt"), "precious") << "changed before the body ended";
    }
    Client probe(port);
    probe.send(get("/a.txt"));
    EXPECT_EQ(bodyOf(probe.readResponse()), "abc");
    for (int i = 0; i < 500 && !leftovers().empty(); ++i) usleep(10000);
    EXPECT_EQ(leftovers(), "") << "the vanished upload left its temporary file";
    EXPECT_EQ(readFile(rootPath + "/keep.txt"), "precious");

    expectRow({"complete", post("/keep.txt", "Content-Length: 3\r\n", "new"), {kOk}, false});
    EXPECT_EQ(readFile(rootPath + "/keep.txt"), "new");
    expectRow({"empty", post("/dir/empty.txt", "", ""), {kOk}, false});
    EXPECT_EQ(readFile(rootPath + "/dir/empty.txt"), "");
    EXPECT_EQ(leftovers(), "");
}

// A page of another site may make a browser send requests here: those that would change
// something (a POST, a WebSocket handshake) are refused when they name a foreign page as
// their origin, and nothing reaches the board or a file. Reading is never refused for it,
// and clients that name no page (curl, scripts, the bridge) are served as before.
TEST_F(Hostile, ForeignPagesMayNotAct) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string k403 = "HTTP/1.1 403 Forbidden";
    const std::string ws =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string record = std::string("\x05\x01\x02\x03\x04x", 6);
    const std::string len = "Content-Length: 6\r\n";
    const std::vector<Row> refused = {
        {"records from a foreign page",
         post("/s", "Host: " + self + "\r\nOrigin: http://evil.example\r\n" + len, record),
         {k403},
         true},
        {"an upload from a foreign page",
         post("/keep.txt", "Origin: http://evil.example\r\n" + len, "trashy"),
         {k403},
         true},
        {"a handshake from a foreign page",
         "GET /s HTTP/1.1\r\nHost: " + self + "\r\nOrigin: http://evil.example\r\n" + ws + "\r\n",
         {k403},
         false},
        {"another scheme",
         post("/s", "Host: " + self + "\r\nOrigin: https://" + self + "\r\n" + len, record),
         {k403},
         true},
        {"another port",
         post("/s", "Host: " + self + "\r\nOrigin: http://127.0.0.1:1\r\n" + len, record),
         {k403},
         true},
        {"a page of no origin (sandboxed, file:)",
         post("/s", "Host: " + self + "\r\nOrigin: null\r\n" + len, record),
         {k403},
         true},
        {"own origin as a prefix",
         post("/s", "Host: " + self + "\r\nOrigin: http://" + self + ".evil.example\r\n" + len,
              record),
         {k403},
         true},
        {"two origins",
         post("/keep.txt",
              "Host: " + self + "\r\nOrigin: http://" + self + "\r\nOrigin: http://evil\r\n" + len,
              "trashy"),
         {k403},
         true},
    };
    for (const Row& r : refused) {
        expectRow(r);
        EXPECT_EQ(pool.toBoardQueue.qty.load(), 0) << r.name << ": a record reached the board";
        EXPECT_EQ(readFile(rootPath + "/keep.txt"), "precious") << r.name;
    }
    expectRow({"reading from a foreign page",
               "GET /a.txt HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n",
               {kOk},
               false});
    expectRow(
        {"an upload from the gateway's own page (case aside)",
         post("/keep.txt", "Host: " + self + "\r\nOrigin: HTTP://" + self + "\r\n" + len, "mine!!"),
         {kOk},
         false});
    EXPECT_EQ(readFile(rootPath + "/keep.txt"), "mine!!");
    expectRow({"an upload from no page", post("/keep.txt", len, "curl!!"), {kOk}, false});
    EXPECT_EQ(readFile(rootPath + "/keep.txt"), "curl!!");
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
    EXPECT_TRUE(poolWhole());
    EXPECT_EQ(pool.toBoardQueue.qty, 0);
}

// A head that comes a byte at a time, or as empty lines without end, holds its slot no longer
// than 10 s from its first byte: then "408 Request Timeout", and the connection ends. A head
// that comes whole in time, however slowly, is answered as usual.
TEST_F(Hostile, SlowHeadIsTimedOut) {
    Client slow(port);
    Client lines(port);
    const double start = nowSeconds();
    slow.send("GET /a.txt HTTP/1.1\r\nHo");
    lines.send("\r\n");
    usleep(8000000);
    slow.send("s");  // a byte within the receive time-out keeps the connection, not the head
    lines.send("\r\n");
    EXPECT_EQ(statusOf(slow.readResponse(5)), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(statusOf(lines.readResponse(5)), "HTTP/1.1 408 Request Timeout");
    const double took = nowSeconds() - start;
    EXPECT_GT(took, 9.5);
    EXPECT_LT(took, 12.5);
    EXPECT_TRUE(slow.waitClosed(5));
    EXPECT_TRUE(lines.waitClosed(5));
    Client c(port);
    c.sendPieces({"GET /a.txt HT", "TP/1.1\r\n", "\r\n"});
    EXPECT_EQ(bodyOf(c.readResponse(5)), "abc");
}

// A page whose own name was made to point at the gateway (DNS rebinding) names itself as
// Host, and as its origin: only localhost, the machine's names and IP literals are served,
// whatever the method. Names are compared whole, ignoring case, with or without a port.
TEST_F(Hostile, HostMustNameThisMachine) {
    const std::string p = ":" + std::to_string(port);
    const std::string k403 = "HTTP/1.1 403 Forbidden";
    const std::string record = std::string("\x05\x01\x02\x03\x04x", 6);
    const auto getAs = [](const std::string& host) {
        return "GET /a.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    };
    const std::vector<Row> rows = {
        {"localhost", getAs("localhost"), {kOk}, false},
        {"localhost, another case, a port", getAs("LocalHost" + p), {kOk}, false},
        {"IPv4 literal", getAs("127.0.0.1" + p), {kOk}, false},
        {"IPv6 literal", getAs("[::1]" + p), {kOk}, false},
        {"IPv6 literal without a port", getAs("[::1]"), {kOk}, false},
        {"empty Host", getAs(""), {kOk}, false},
        {"no Host", get("/a.txt"), {kOk}, false},
        {"another name", getAs("evil.example"), {k403}, false},
        {"another name with the port", getAs("evil.example" + p), {k403}, false},
        {"localhost as a prefix", getAs("localhost.evil.example" + p), {k403}, false},
        {"localhost with a tail", getAs("localhostx"), {k403}, false},
        {"localhost as a suffix", getAs("evil.localhost"), {k403}, false},
        {"an IP literal as a prefix", getAs("127.0.0.1.evil.example"), {k403}, false},
        {"a name in brackets", getAs("[evil.example]"), {k403}, false},
        {"a tail behind the brackets", getAs("[::1].evil.example"), {k403}, false},
        {"unclosed bracket", getAs("[::1" + p), {k403}, false},
        {"a port that is no number", getAs("localhost:80x"), {k403}, false},
        {"two ports", getAs("localhost" + p + p), {k403}, false},
        {"two Hosts",  // RFC 9112 section 3.2
         "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nHost: evil\r\n\r\n",
         {k400},
         false},
        {"the board's packets to a rebound page",
         "GET /s HTTP/1.1\r\nHost: evil" + p + "\r\n\r\n",
         {k403},
         false},
        {"records from a rebound page",
         post("/s", "Host: evil" + p + "\r\nOrigin: http://evil" + p + "\r\nContent-Length: 6\r\n",
              record),
         {k403},
         true},
        {"an upload from a rebound page",
         post("/keep.txt",
              "Host: evil" + p + "\r\nOrigin: http://evil" + p + "\r\nContent-Length: 6\r\n",
              "trashy"),
         {k403},
         true},
        {"a handshake from a rebound page",
         "GET /s HTTP/1.1\r\nHost: evil" + p + "\r\nOrigin: http://evil" + p +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
             "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         {k403},
         false},
    };
    for (const Row& r : rows) expectRow(r);
    EXPECT_EQ(pool.toBoardQueue.qty.load(), 0) << "a record reached the board";
    EXPECT_EQ(readFile(rootPath + "/keep.txt"), "precious");
}

// An origin is the gateway's own only when it is that whole origin: an empty one is not, and
// a header value holding a NUL is refused for every request (400, the connection ends), since
// a check that reads up to the NUL would see only the part before it. A default port (80 for
// http) is the same as none, on either side.
TEST_F(Hostile, OriginMustBeWholeWithDefaultPorts) {
    const std::string k403 = "HTTP/1.1 403 Forbidden";
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const auto upload = [](const std::string& host, const std::string& origin) {
        return post("/keep.txt",
                    "Host: " + host + "\r\nOrigin: " + origin + "\r\nContent-Length: 6\r\n",
                    "mine!!");
    };
    const std::vector<Row> refused = {
        {"empty origin", upload(self, ""), {k403}, true},
        {"blank origin", upload(self, " \t"), {k403}, true},
        {"own origin, a NUL and more",
         upload(self, "http://" + self + std::string(1, '\0') + ".evil.example"),
         {k400},
         true},
        {"a NUL in a Host",
         upload(self + std::string(1, '\0') + ".evil", "http://" + self),
         {k400},
         true},
        {"a NUL in any header of a GET",
         get("/a.txt").insert(21, std::string("X-Note: a\0b\r\n", 13)),
         {k400},
         true},
        {"a NUL in a header name",
         get("/a.txt").insert(21, std::string("X-No\0te: a\r\n", 12)),
         {k400},
         true},
        {"port 443 is no default for http",
         upload("localhost", "http://localhost:443"),
         {k403},
         true},
        {"https is no default for http",
         upload("localhost:443", "https://localhost"),
         {k403},
         true},
        {"port 80 is not 8080", upload("localhost:8080", "http://localhost:80"), {k403}, true},
    };
    for (const Row& r : refused) {
        expectRow(r);
        EXPECT_EQ(readFile(rootPath + "/keep.txt"), "precious") << r.name;
    }
    const std::vector<Row> allowed = {
        {"port 80 in the Host", upload("localhost:80", "http://localhost"), {kOk}, false},
        {"port 80 in the origin", upload("localhost", "http://LOCALHOST:80"), {kOk}, false},
        {"port 80 on an IPv4 literal", upload("127.0.0.1", "http://127.0.0.1:80"), {kOk}, false},
        {"port 80 on an IPv6 literal", upload("[::1]:80", "http://[::1]"), {kOk}, false},
    };
    for (const Row& r : allowed) {
        std::ofstream(rootPath + "/keep.txt") << "precious";
        expectRow(r);
        EXPECT_EQ(readFile(rootPath + "/keep.txt"), "mine!!") << r.name;
    }
}

// A client that says it sends no further request on its connection ("Connection: close",
// or HTTP/1.0 without keep-alive) has it closed after the answer (RFC 9112 9.3, 9.6), not
// after the idle time-out. The tokens are compared whole, ignoring case, in a list that may
// span several lines; a request behind the one that closes is never answered.
TEST_F(Hostile, ConnectionCloseIsHonoured) {
    const auto getWith = [](const std::string& version, const std::string& headers) {
        return "GET /a.txt " + version + "\r\n" + headers + "\r\n";
    };
    const std::string v11 = "HTTP/1.1", v10 = "HTTP/1.0";
    const std::vector<Row> rows = {
        {"close", getWith(v11, "Connection: close\r\n"), {kOk}, true},
        {"close in a list, another case",
         getWith(v11, "Connection: Keep-Alive , CLOSE\r\n"),
         {kOk},
         true},
        {"close on a second line",
         getWith(v11, "Connection: TE\r\nConnection: close\r\n"),
         {kOk},
         true},
        {"an upload that closes",
         post("/up.txt", "Connection: close\r\nContent-Length: 2\r\n", "up"),
         {kOk},
         true},
        {"a refused request that closes",
         "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n",
         {k404},
         true},
        {"HTTP/1.0", getWith(v10, ""), {k505}, true},
        {"HTTP/1.0 asking for keep-alive and close",
         getWith(v10, "Connection: keep-alive, close\r\n"),
         {k505},
         true},
        {"HTTP/1.0 asking for keep-alive",
         getWith(v10, "Connection: Keep-Alive\r\n"),
         {k505},
         false},
        {"keep-alive", getWith(v11, "Connection: keep-alive\r\n"), {kOk}, false},
        {"a longer token", getWith(v11, "Connection: closed\r\n"), {kOk}, false},
        {"a token that ends in close", getWith(v11, "Connection: x-close\r\n"), {kOk}, false},
    };
    for (const Row& r : rows) expectRow(r);
    EXPECT_EQ(readFile(rootPath + "/up.txt"), "up");
    Client c(port);
    c.send(getWith(v11, "Connection: close\r\n") + get("/a.txt"));
    EXPECT_EQ(statusOf(c.readResponse()), kOk);
    EXPECT_EQ(c.readResponse(2), "") << "answered a request behind the close";
    EXPECT_TRUE(c.waitClosed(5));
}
