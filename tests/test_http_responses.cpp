// Response framing: status line, the two header fields with the patched length, default
// responses and chunks, read back as the exact bytes a client receives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Http.h"

namespace {
// An Http connection writing into one end of a socket pair.
class Probe : public Http {
  public:
    Probe() {
        // The two ends are connected, so bytes written to ends[0], which becomes the connection's
        // fd, can be read from ends[1] as a client would receive them.
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        fd = ends[0];
    }
    ~Probe() override {
        close(ends[0]);
        close(ends[1]);
    }
    // Flushes what is still queued, then reads the client end until it is empty. MSG_DONTWAIT
    // makes recv fail rather than block once nothing is left, so a case that sends nothing yields
    // an empty string instead of hanging.
    std::string drain() {
        doSend();
        std::string out;
        char b[70000];
        ssize_t n;
        while ((n = recv(ends[1], b, sizeof b, MSG_DONTWAIT)) > 0) out.append(b, size_t(n));
        return out;
    }
    using Http::contentType;
    using Http::makeDefaultResponse;
    using Http::outLen;
    using Http::sendChunk;
    using Http::startBody;
    int ends[2];
};

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-type: text/plain; charset=utf-8\r\n"
    "Content-Length:     13\r\n"
    "\r\n"
    "404 Not Found";
}  // namespace

TEST(Responses, DefaultNotFoundIsThe104Bytes) {
    Probe p;
    p.makeDefaultResponse(Reply::NotFound);
    const std::string got = p.drain();
    // 24 bytes of status line, 41 of type, 24 of length, 2 for the blank line and 13 of body, line
    // ends included.
    EXPECT_EQ(got.size(), 104u);
    EXPECT_EQ(got, kNotFound);
}

TEST(Responses, DefaultResponsesCarryTheirStatusAsBody) {
    struct {
        Reply code;
        const char* status;
    } rows[] = {{Reply::BadRequest, "400 Bad Request"},
                {Reply::NotImplemented, "501 Not Implemented"},
                {Reply::VersionNotSupported, "505 HTTP Version Not Supported"},
                {Reply::Forbidden, "403 Forbidden"},
                {Reply::BadGateway, "502 Bad Gateway"},
                {Reply::OkText, "200 OK"}};
    for (const auto& r : rows) {
        Probe p;
        p.makeDefaultResponse(r.code);
        const std::string got = p.drain();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + r.status + "\r\n", 0), 0u) << got;
        EXPECT_EQ(got.substr(got.size() - strlen(r.status)), r.status);
    }
}

// Six places are a minimum: 0 gets five blanks of padding after the separating one, while 1000000
// widens the field instead of being cut. A length of -1 selects chunked transfer in place of a
// length.
TEST(Responses, LengthIsRightAlignedInSixPlaces) {
    struct {
        int length;
        const char* line;
    } rows[] = {{0, "Content-Length:      0\r\n"},
                {999999, "Content-Length: 999999\r\n"},
                {1000000, "Content-Length: 1000000\r\n"},
                {123456789, "Content-Length: 123456789\r\n"},
                {-1, "Transfer-Encoding: chunked\r\n"}};
    for (const auto& r : rows) {
        Probe p;
        p.startBody(Reply::Ok, r.length);
        EXPECT_NE(p.drain().find(r.line), std::string::npos) << r.length;
    }
}

TEST(Responses, CharsetOnlyForTextTypes) {
    const char* want[] = {"text/plain; charset=utf-8\r\n", "text/css; charset=utf-8\r\n",
                          "text/html; charset=utf-8\r\n", "application/octet-stream\r\n",
                          "application/javascript\r\n"};
    // The index is cast straight to ContentType, so `want` must stay in the order of the
    // enumerator values 0 to 4.
    for (u8 t = 0; t < 5; ++t) {
        Probe p;
        p.contentType = static_cast<ContentType>(t);
        p.startBody(Reply::Ok, 1);
        EXPECT_NE(p.drain().find(std::string("Content-type: ") + want[t]), std::string::npos);
    }
}

TEST(Responses, Chunks) {
    Probe p;
    p.sendChunk("abc");
    EXPECT_EQ(p.drain(), "3\r\nabc\r\n");
    // An empty string writes the zero-size chunk that ends a chunked body; a null pointer or an
    // explicit length of 0 writes nothing.
    p.sendChunk("");
    EXPECT_EQ(p.drain(), "0\r\n\r\n");
    p.sendChunk(nullptr);
    EXPECT_EQ(p.drain(), "");
    const std::string raw(300, 'x');
    p.sendChunk(raw.data(), 300);
    // Chunk sizes are hexadecimal: 300 is 12C.
    EXPECT_EQ(p.drain(), "12C\r\n" + raw + "\r\n");
    p.sendChunk(raw.data(), 0);
    EXPECT_EQ(p.drain(), "");
}

// 65000 bytes leave as 30000 and 30000, with the last 5000 kept for the next write.
TEST(Responses, LongReplyKeepsItsTailQueued) {
    Probe p;
    int big = 1 << 20;
    // Nothing reads ends[1] until drain(), so the socket has to hold the first 60000 bytes by
    // itself.
    setsockopt(p.ends[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(p.ends[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const std::string data(65000, 'z');
    p.tcpReplyBinary(data.data(), 65000);
    // Checked before drain(), whose doSend() sends this remainder.
    EXPECT_EQ(p.outLen, 5000);
    EXPECT_EQ(p.drain().size(), 65000u);
}
