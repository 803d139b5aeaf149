// The request reader over real loopback connections: every row's bytes give the same
// answers sent whole and split into two reads at every point, and the connection keeps
// serving afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Http.h"
#include "client.h"
#include "gateway.h"
#include "process.h"

namespace {
const std::string kProbe = "GET /nothing HTTP/1.1\r\n\r\n";

std::string answer(const std::string& status) {
    std::string s = status;
    char len[8];
    snprintf(len, sizeof len, "%6zu", s.size());
    return "HTTP/1.1 " + s +
           "\r\nContent-type: text/plain; charset=utf-8\r\nContent-Length: " + len + "\r\n\r\n" + s;
}
const std::string k404 = answer("404 Not Found");
const std::string k501 = answer("501 Not Implemented");
const std::string k505 = answer("505 HTTP Version Not Supported");

class Reader : public ::testing::Test {
  protected:
    void SetUp() override { port = freshGateway(); }
    // Sends `pieces` and reads `want.size()` answers, then checks the connection still
    // answers a plain request.
    void expectAnswers(Client& c, const std::vector<std::string>& pieces,
                       const std::vector<std::string>& want, const std::string& label) {
        c.sendPieces(pieces);
        for (const auto& w : want) ASSERT_EQ(c.readResponse(), w) << label;
        c.send(kProbe);
        ASSERT_EQ(c.readResponse(), k404) << label << " (connection no longer serves)";
    }
    unsigned short port;
};

struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> answers;
};

std::vector<Row> rows() {
    return {
        {"plain GET", "GET /nothing HTTP/1.1\r\n\r\n", {k404}},
        {"methods are whole words", "GETX /nothing HTTP/1.1\r\n\r\n", {k501}},
        {"method without a target", "GET\r\n\r\n", {answer("400 Bad Request")}},
        {"short method", "GE / HTTP/1.1\r\n\r\n", {answer("501 Not Implemented")}},
        {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", {answer("501 Not Implemented")}},
        {"HTTP/1.0 asking to keep the connection",
         "GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {k505}},
        {"version with a longer number", "GET /nothing HTTP/1.10\r\n\r\n", {k505}},
        {"version with a tail", "GET /nothing HTTP/1.1x\r\n\r\n", {k505}},
        {"no version", "GET /nothing\r\n\r\n", {answer("400 Bad Request")}},
        {"two blanks", "GET  /nothing HTTP/1.1\r\n\r\n", {k505}},
        {"empty lines first", "\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n", {k404}},
        {"line of NUL bytes first", std::string("\0\n\r\n\r\n", 6), {answer("400 Bad Request")}},
        {"longer header name is another header",
         "GET /nothing HTTP/1.1\r\nContent-Length-X: 5\r\nContent-Lengthy: 5\r\n\r\n" + kProbe,
         {k404, k404}},
        {"headers",
         "GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n",
         {k404}},
        {"folded content-length",
         "GET /nothing HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\nabcde" + kProbe,
         {k404, k404}},
        {"GET with a body",
         "GET /nothing HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde" + kProbe,
         {k404, k404}},
        {"pipelined", kProbe + kProbe, {k404, k404}},
        {"query cut", "GET /nothing?a=b HTTP/1.1\r\n\r\n", {k404}},
    };
}
}  // namespace

TEST_F(Reader, RowsWholeAndSplitAtEveryPoint) {
    Client c(port);
    ASSERT_TRUE(c.ok());
    for (const Row& r : rows()) {
        expectAnswers(c, {r.bytes}, r.answers, std::string(r.name) + " whole");
        for (size_t cut = 1; cut < r.bytes.size(); ++cut) {
            expectAnswers(c, {r.bytes.substr(0, cut), r.bytes.substr(cut)}, r.answers,
                          std::string(r.name) + " cut at " + std::to_string(cut));
        }
    }
}

// A refused request's long body is discarded over many reads: one answer, then service.
TEST_F(Reader, LongRefusedBodyIsDiscardedAcrossReads) {
    Client c(port);
    const std::string body(50000, 'b');
    std::vector<std::string> pieces = {"POST /nothing HTTP/1.1\r\nContent-Length: 50000\r\n\r\n"};
    for (size_t at = 0; at < body.size(); at += 7000) pieces.push_back(body.substr(at, 7000));
    expectAnswers(c, pieces, {k404}, "50000-byte body");
}

// Only a line that cannot fit the 30000-byte input buffer is cut (to its first 9998 bytes,
// the rest dropped up to its line end); one that fits is read whole. Either way the answer
// is the same however the bytes are split, and no byte behind the line is lost.
TEST_F(Reader, LongLinesGiveOneAnswerHoweverSplit) {
    const std::string bad = answer("400 Bad Request");
    const std::string longHeader = "X-Long: " + std::string(9992, 'h') + "\r\n";  // 10000 + CRLF
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> answers;
    } cases[] = {
        {"12000-byte request line",
         "GET /nothing?" + std::string(11970, 'q') + " HTTP/1.1\r\n\r\n",
         {k404}},
        {"40000-byte request line", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", {bad}},
        {"10000-byte header before the length",
         "GET /nothing HTTP/1.1\r\n" + longHeader + "Content-Length: 5\r\n\r\nabcde" + kProbe,
         {k404, k404}},
        {"9999-byte header before the length",
         "GET /nothing HTTP/1.1\r\n" + longHeader.substr(1) + "Content-Length: 5\r\n\r\nabcde" +
             kProbe,
         {k404, k404}},
        {"40000-byte header before the length",
         "GET /nothing HTTP/1.1\r\nX: " + std::string(40000, 'h') +
             "\r\nContent-Length: 5\r\n\r\nabcde" + kProbe,
         {k404, k404}},
    };
    for (const auto& k : cases) {
        Client c(port);
        expectAnswers(c, {k.bytes}, k.answers, std::string(k.name) + " whole");
        for (size_t cut = 1; cut < k.bytes.size(); cut += cut < 9980 || cut > 10060 ? 499 : 1) {
            Client s(port);
            expectAnswers(s, {k.bytes.substr(0, cut), k.bytes.substr(cut)}, k.answers,
                          std::string(k.name) + " cut at " + std::to_string(cut));
        }
    }
}

// A length that is not a plain decimal below 2^31 leaves the framing unknown: answer 400
// and close, so nothing can be smuggled behind the head.
TEST_F(Reader, UntrustworthyContentLengthIsRefusedAndCloses) {
    for (const char* v : {"abc", "2147483648", "99999999999999999999", "-1", "5x", "+5", ""}) {
        Client c(port);
        c.send(std::string("POST /nothing HTTP/1.1\r\nContent-Length: ") + v + "\r\n\r\n" + kProbe);
        EXPECT_EQ(c.readResponse(), answer("400 Bad Request")) << v;
        EXPECT_TRUE(c.waitClosed(5)) << v;
    }
}

TEST_F(Reader, CurlGetsTheDefaultAnswerAndReusesTheConnection) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/nothing";
    Process curl("/usr/bin/curl", {"-sv", url, url});
    ASSERT_EQ(curl.waitExit(10), 0);
    EXPECT_EQ(curl.out(), "404 Not Found404 Not Found");
    EXPECT_NE(curl.err().find("Re-using existing connection"), std::string::npos) << curl.err();
}
