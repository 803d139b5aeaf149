// WebSocket in-process with raw frames for exact bytes, then end to end through the real
// executable with a pseudo-terminal board, once with raw frames and once with an
// independent client library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Http.h"
#include "board.h"
#include "client.h"
#include "gateway.h"
#include "process.h"
#include "records.h"
#include "link.h"
#include "wsframe.h"

namespace {
const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
const std::string A1 = "\x01\x02\x03\x04", A2 = "\x05\x06\x07\x08", A3 = "\x10\x20\x30\x40";
const std::string kMask = "\x37\xfa\x21\x3d";
const std::string kProtocolError = "\x88\x02\x03\xea";
const std::string kProbe = "GET /nothing HTTP/1.1\r\n\r\n";
const std::string kNormal = "\x03\xe8";  // close status 1000

std::string upgrade(const std::string& key = kSampleKey, const std::string& line = "GET /") {
    std::string r = line +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    if (!key.empty()) r += "Sec-WebSocket-Key: " + key + "\r\n";
    return r + "\r\n";
}

std::string switching(const std::string& accept = kSampleAccept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

std::string frame(u8 first, const std::string& payload, const std::string& key = kMask,
                  int form = 0) {
    return wsClientFrame(first, payload, key, form);
}

std::string binary(const std::string& p, const std::string& key = kMask) {
    return frame(0x82, p, key);
}
std::string ping(const std::string& p, const std::string& key = kMask) {
    return frame(0x89, p, key);
}
std::string pong(const std::string& p) { return "\x8a" + std::string(1, char(p.size())) + p; }

// Records of exactly `n` bytes in all: full-size records, then one that takes the rest.
std::string recordsOfSize(size_t n, std::vector<std::string>* frames) {
    std::string out;
    for (int i = 0; n > 0; ++i) {
        const size_t take = n >= 256 ? 256 : n;  // a record of 5 or more bytes has an address
        const std::string payload(take - 5, static_cast<char>('a' + i % 26));
        const std::string addr = {char(i), char(i >> 8), 0x10, 0x05};
        out += inputRecord(addr, payload);
        frames->push_back(boardFrame(addr, payload));
        n -= take;
    }
    return out;
}

// Plays the writer: takes every sealed packet, keeps its frame and returns its buffer
// zeroed to the pool, so that long streams never run the pool dry.
class Collector {
  public:
    Collector() : thread_([this] { run(); }) {}
    ~Collector() {
        stop_ = true;
        thread_.join();
    }
    // The frames taken so far, once the send queue is empty; clears them.
    std::vector<std::string> take() {
        while (pool.toBoardQueue.qty > 0) usleep(1000);
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        out.swap(frames_);
        return out;
    }

  private:
    void run() {
        while (!stop_) {
            if (!takeOne()) usleep(200);
        }
    }
    bool takeOne() {
        std::lock_guard<std::mutex> lock(mu_);
        BufHeader* b = pool.toBoardQueue.getBuf();
        if (b == nullptr) return false;
        frames_.push_back(frameBytes(b));
        memset(PACKET_FRAME_8(b), 0, MAX_FRAME_BYTES);
        pool.freeQueue.putBuf(b);
        return true;
    }
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> frames_;
    std::thread thread_;
};

class WebSocket : public ::testing::Test {
  protected:
    // Upgrades `c` and checks the exact answer.
    void open(Client& c) {
        ASSERT_TRUE(c.ok());
        c.send(upgrade());
        ASSERT_EQ(c.readBytes(switching().size()), switching());
    }
    // Everything the reader thread was sent before has been handled once the pong is back.
    void sync(Client& c) {
        c.send(ping("sync"));
        ASSERT_EQ(hex(c.readBytes(6)), hex(pong("sync")));
    }
    // The gateway still answers a plain request and every packet buffer is back in the pool.
    void expectServing(const std::string& where) {
        Client probe(port);
        probe.send(kProbe);
        EXPECT_EQ(statusOf(probe.readResponse()), "HTTP/1.1 404 Not Found") << where;
        EXPECT_TRUE(poolWhole()) << where;
    }
    static void expectFrames(const std::vector<std::string>& got,
                             const std::vector<std::string>& want, const std::string& where) {
        ASSERT_EQ(got.size(), want.size()) << where;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(hex(got[i]), hex(want[i])) << "frame " << i << " " << where;
        }
    }
    unsigned short port = freshGateway();  // before the collector moves any buffer
    Collector collector;
};
}  // namespace

TEST(WebSocketAccept, RfcSampleKey) {
    char accept[32];
    webSocketAccept(kSampleKey.data(), kSampleKey.size(), accept);
    EXPECT_STREQ(accept, kSampleAccept.c_str());
}

// The whole answer, byte for byte, in one piece right after the head, and nothing behind it.
TEST_F(WebSocket, HandshakeAnswerIsExact) {
    Client c(port);
    c.send(upgrade());
    EXPECT_EQ(c.readBytes(switching().size(), 2), switching());
    EXPECT_EQ(c.readBytes(1, 0.3), "");
}

// The key is the header value up to its first blank; 163 characters still fit.
TEST_F(WebSocket, LongestKeyIsAccepted) {
    const std::string key(163, 'k');
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    u8 digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
    char accept[32];
    EVP_EncodeBlock(reinterpret_cast<u8*>(accept), digest, static_cast<int>(n));
    Client c(port);
    c.send(upgrade(key + " trailing"));
    EXPECT_EQ(c.readBytes(switching(accept).size()), switching(accept));
    sync(c);
}

// Without a usable key the request is answered 400 and the connection stays plain HTTP.
TEST_F(WebSocket, MissingOrOverlongKeyIsBadRequestAndStaysHttp) {
    for (const std::string& key : {std::string(), std::string(164, 'k'), std::string(5000, 'k')}) {
        for (const char* line : {"GET /", "POST /s"}) {
            Client c(port);
            c.send(upgrade(key, line));
            const std::string r = c.readResponse();
            EXPECT_EQ(r,
                      "HTTP/1.1 400 Bad Request\r\nContent-type: text/plain; charset=utf-8\r\n"
                      "Content-Length:     15\r\n\r\n400 Bad Request")
                << key.size() << " " << line;
            c.send(kProbe);
            EXPECT_EQ(statusOf(c.readResponse()), "HTTP/1.1 404 Not Found") << key.size();
        }
    }
    EXPECT_TRUE(collector.take().empty());
    EXPECT_TRUE(poolWhole());
}

// Whatever the method and target, the upgrade wins over the request's own handling.
TEST_F(WebSocket, AnyMethodAndTargetUpgrades) {
    for (const char* line : {"GET /", "POST /s", "GET /s", "HEAD /nothing", "GET /s?x=1",
                             "GET /../etc", "BREW /pot"}) {
        Client c(port);
        c.send(upgrade(kSampleKey, line) + binary(inputRecord(A1, line)));
        EXPECT_EQ(c.readBytes(switching().size()), switching()) << line;
        sync(c);
        expectFrames(collector.take(), {boardFrame(A1, line)}, line);
    }
}

// The head is split at every point, also inside the frames behind it: the handshake is
// answered exactly once, after the last byte of the head, and the frames are read.
TEST_F(WebSocket, HeadSplitAnywhereIsAnsweredOnce) {
    const std::string bytes = upgrade() + binary(inputRecord(A2, "rec")) + ping("");
    const std::string want = switching() + "\x8a" + std::string(1, '\0');
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        Client c(port);
        c.sendPieces({bytes.substr(0, cut), bytes.substr(cut)});
        ASSERT_EQ(c.readBytes(want.size()), want) << "cut " << cut;
        ASSERT_EQ(c.readBytes(1, 0.02), "") << "cut " << cut;
        expectFrames(collector.take(), {boardFrame(A2, "rec")}, "cut " + std::to_string(cut));
    }
    EXPECT_TRUE(poolWhole());
}

// Three records in one masked binary frame give the same three frames as a POST of them.
TEST_F(WebSocket, BinaryFrameOfThreeRecordsEqualsPost) {
    const std::string body =
        inputRecord(A1, "\xaa\xbb") + inputRecord(A2, "") + inputRecord(A3, "hello");
    const std::vector<std::string> want = {boardFrame(A1, "\xaa\xbb"), boardFrame(A2, ""),
                                           boardFrame(A3, "hello")};
    Client ws(port);
    open(ws);
    ws.send(binary(body));
    sync(ws);
    const auto viaWs = collector.take();
    expectFrames(viaWs, want, "websocket");

    Client http(port);
    http.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    EXPECT_EQ(statusOf(http.readResponse()), "HTTP/1.1 200 OK");
    expectFrames(collector.take(), viaWs, "post");
}

// A record that begins in one frame ends in the next, whatever their opcodes and FIN bits.
TEST_F(WebSocket, RecordSplitAcrossFrames) {
    const std::string rec = inputRecord(A1, "split-record");
    Client c(port);
    open(c);
    for (size_t at = 0; at <= rec.size(); ++at) {
        c.send(frame(0x02, rec.substr(0, at), "\x01\x02\x03\x04") +
               frame(0x80, rec.substr(at), "\xf0\x0f\x55\xaa"));
        sync(c);
        expectFrames(collector.take(), {boardFrame(A1, "split-record")}, std::to_string(at));
    }
}

// Text frames carry record bytes like binary ones, as long as they are UTF-8: a character
// may be cut between two fragments, or between two reads of one frame.
TEST_F(WebSocket, TextFrameIsReadAsRecords) {
    Client c(port);
    open(c);
    c.send(frame(0x81, inputRecord(A3, "text") + inputRecord(A1, "")));
    sync(c);
    expectFrames(collector.take(), {boardFrame(A3, "text"), boardFrame(A1, "")}, "text");
    const std::string raw =
        "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"
        "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\xe2\x82\xac";
    const std::string rec = inputRecord(A2, raw);
    for (size_t cut = 1; cut < rec.size(); ++cut) {
        c.send(frame(0x01, rec.substr(0, cut)) + frame(0x80, rec.substr(cut)));
        sync(c);
        expectFrames(collector.take(), {boardFrame(A2, raw)}, "fragments " + std::to_string(cut));
        const std::string whole = frame(0x81, rec);
        c.sendPieces({whole.substr(0, 6 + cut), whole.substr(6 + cut)}, 2);
        sync(c);
        expectFrames(collector.take(), {boardFrame(A2, raw)}, "reads " + std::to_string(cut));
    }
    expectServing("text");
}

// A text message or a close reason that is no UTF-8 (RFC 3629: no overlong form, no
// surrogate, nothing above U+10FFFF, no character cut by the message's end) fails the
// connection with status 1007 (RFC 6455 8.1): nothing of it reaches the board. The same
// bytes in a binary message are records like any others.
TEST_F(WebSocket, TextThatIsNoUtf8FailsWith1007) {
    const std::string kNotUtf8 = "\x88\x02\x03\xef";
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"FF", "\xff"},
        {"continuation byte alone", "\x80"},
        {"overlong 2 bytes", "\xc0\xaf"},
        {"overlong C1", "\xc1\xbf"},
        {"overlong 3 bytes", "\xe0\x80\xaf"},
        {"overlong 4 bytes", "\xf0\x8f\xbf\xbf"},
        {"surrogate", "\xed\xa0\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"},
        {"F5 lead", "\xf5\x80\x80\x80"},
        {"lead without its continuation", "\xe2\x82x"},
    };
    for (const auto& k : bad) {
        const std::string rec = inputRecord(A2, k.bytes);
        for (const std::string& frames :
             {frame(0x81, rec), frame(0x01, "") + frame(0x80, rec), frame(0x88, kNormal + rec)}) {
            Client c(port);
            open(c);
            c.send(frames + binary(inputRecord(A1, "behind")) + ping(""));
            ASSERT_EQ(hex(c.readBytes(4)), hex(kNotUtf8)) << k.name;
            EXPECT_TRUE(c.waitClosed(3)) << k.name;
            EXPECT_TRUE(poolWhole()) << k.name;
            EXPECT_TRUE(collector.take().empty()) << k.name;
        }
        Client c(port);
        open(c);
        c.send(binary(rec));
        sync(c);
        expectFrames(collector.take(), {boardFrame(A2, k.bytes)}, k.name);
    }
    // The message ends inside a character. Only an empty last fragment can tell it after a
    // record that the earlier fragment completed: that record has gone to the board.
    const std::string cut = inputRecord(A2, "\xe2\x82");
    const std::vector<std::string> sent = {boardFrame(A2, "\xe2\x82")};
    for (const auto& [frames, delivered] : std::vector<std::pair<std::string, size_t>>{
             {frame(0x81, cut), 0},
             {frame(0x01, cut.substr(0, 5)) + frame(0x80, cut.substr(5)), 0},
             {frame(0x01, cut) + frame(0x80, ""), 1},
             {frame(0x88, kNormal + "\xe2\x82"), 0}}) {
        Client c(port);
        open(c);
        c.send(frames);
        ASSERT_EQ(hex(c.readBytes(4)), hex(kNotUtf8)) << hex(frames);
        EXPECT_TRUE(c.waitClosed(3));
        expectFrames(collector.take(), {sent.begin(), sent.begin() + delivered}, hex(frames));
    }
    Client c(port);
    open(c);
    const std::string reason = kNormal + "bye \xe2\x82\xac \xf0\x9f\x91\x8b";
    c.send(frame(0x88, reason));
    EXPECT_EQ(hex(c.readBytes(2 + reason.size())),
              hex("\x88" + std::string(1, char(reason.size())) + reason));
    EXPECT_TRUE(c.waitClosed(3));
    expectServing("not UTF-8");
}

// Payload lengths at the borders of the three length forms; 65536 needs the 64-bit form.
TEST_F(WebSocket, PayloadLengthsAcrossTheLengthForms) {
    Client c(port);
    open(c);
    for (size_t n : {size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(70001)}) {
        std::vector<std::string> want;
        const std::string payload = recordsOfSize(n, &want);
        const std::string f = binary(payload);
        ASSERT_EQ(f.size(), n + (n <= 125 ? 6 : n <= 65535 ? 8 : 14));
        c.send(f);
        sync(c);
        expectFrames(collector.take(), want, std::to_string(n));
    }
    // The longer forms need not be minimal.
    std::vector<std::string> want;
    const std::string payload = recordsOfSize(10, &want);
    c.send(frame(0x82, payload, kMask, 16) + frame(0x82, payload, kMask, 64));
    sync(c);
    const std::vector<std::string> once = want;
    want.insert(want.end(), once.begin(), once.end());
    expectFrames(collector.take(), want, "long forms");
}

// A stream of data and control frames gives the same frames and answers whole, split in two
// at every point, and byte by byte.
TEST_F(WebSocket, FramesSplitAtEveryPoint) {
    std::vector<std::string> want;
    const std::string rec = inputRecord(A2, "across");
    const std::string stream =
        binary(inputRecord(A1, "one") + inputRecord(A3, "")) + ping("ab", "\x11\x22\x33\x44") +
        frame(0x01, rec.substr(0, 4), "\x9a\x8b\x7c\x6d") + frame(0x8a, "ignored") +
        frame(0x80, rec.substr(4), std::string("\x01\x00\xff\x80", 4)) +
        frame(0x02, inputRecord(A3, "three").substr(0, 2)) + ping("in") + frame(0x00, "") +
        frame(0x80, inputRecord(A3, "three").substr(2)) + binary("") +
        frame(0x82, recordsOfSize(130, &want), "\xde\xad\xbe\xef") + ping("") +
        frame(0x88, kNormal + "bye") + binary(inputRecord(A1, "discarded")) + ping("");
    want.insert(want.begin(), {boardFrame(A1, "one"), boardFrame(A3, ""), boardFrame(A2, "across"),
                               boardFrame(A3, "three")});
    const std::string answers = pong("ab") + pong("in") + pong("") + "\x88\x05" + kNormal + "bye";
    std::vector<std::vector<std::string>> runs = {{stream}};
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        runs.push_back({stream.substr(0, cut), stream.substr(cut)});
    }
    std::vector<std::string> bytes;
    for (char b : stream) bytes.emplace_back(1, b);
    runs.push_back(bytes);
    for (size_t r = 0; r < runs.size(); ++r) {
        Client c(port);  // the close ends each run's connection
        open(c);
        c.sendPieces(runs[r], 2);
        ASSERT_EQ(hex(c.readBytes(answers.size())), hex(answers)) << "run " << r;
        EXPECT_TRUE(c.waitClosed(3)) << "run " << r;
        expectFrames(collector.take(), want, "run " + std::to_string(r));
    }
    expectServing("split frames");
}

// A frame header completed by a later read, for every header size and split point.
TEST_F(WebSocket, HeaderSplitOverTwoReads) {
    Client c(port);
    open(c);
    for (int form : {0, 16, 64}) {
        const std::string rec = inputRecord(A1, "hdr");
        const std::string f = frame(0x82, rec, kMask, form);
        const size_t header = f.size() - rec.size();
        for (size_t cut = 1; cut < header; ++cut) {
            c.sendPieces({f.substr(0, cut), f.substr(cut)});
            sync(c);
            expectFrames(collector.take(), {boardFrame(A1, "hdr")},
                         std::to_string(form) + " cut " + std::to_string(cut));
        }
    }
    expectServing("header split");
}

TEST_F(WebSocket, EmptyPingGetsTwoBytePong) {
    Client c(port);
    open(c);
    const std::string p = ping("");
    ASSERT_EQ(p.size(), 6u);
    c.send(p);
    EXPECT_EQ(hex(c.readBytes(2, 2)), "8a 00 ");
    EXPECT_EQ(c.readBytes(1, 0.2), "");
}

TEST_F(WebSocket, PingWithPayloadGetsItBackUnmasked) {
    Client c(port);
    open(c);
    const std::string payload(125, '\x5c');
    c.send(ping("hello") + ping(payload));
    EXPECT_EQ(hex(c.readBytes(7 + 127)), hex(pong("hello") + pong(payload)));
}

// The close answer echoes status and reason, then the gateway ends the TCP connection;
// nothing sent behind the close is read, and a record begun before it is not sent. Sent
// whole and split in two at every point.
TEST_F(WebSocket, CloseIsEchoedThenTheConnectionEnds) {
    for (const std::string& payload : {kNormal + "done", std::string()}) {
        const std::string head =
            binary(inputRecord(A1, "whole") + inputRecord(A3, "cut").substr(0, 3));
        const std::string bytes = head + frame(0x88, payload) + binary(inputRecord(A2, "after")) +
                                  ping("") + frame(0x88, kNormal);
        const std::string echo = "\x88" + std::string(1, char(payload.size())) + payload;
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            const std::string where =
                std::to_string(payload.size()) + " cut " + std::to_string(cut);
            Client c(port);
            open(c);
            if (cut == 0) {
                c.send(bytes);
            } else {
                c.sendPieces({bytes.substr(0, cut), bytes.substr(cut)}, 2);
            }
            ASSERT_EQ(hex(c.readBytes(echo.size())), hex(echo)) << where;
            EXPECT_TRUE(c.waitClosed(3)) << where;
            EXPECT_EQ(c.readBytes(1, 0.1), "") << where;
            EXPECT_TRUE(poolWhole()) << where;
            expectFrames(collector.take(), {boardFrame(A1, "whole")}, where);
        }
    }
    expectServing("after close");
}

// Every status code that a client may send is echoed as it came, with its reason.
TEST_F(WebSocket, SendableCloseCodesAreEchoed) {
    for (int code : {1000, 1001, 1002, 1003, 1007, 1010, 1011, 1014, 3000, 3999, 4000, 4999}) {
        const std::string payload = std::string{char(code >> 8), char(code)} + "why";
        Client c(port);
        open(c);
        c.send(frame(0x88, payload));
        EXPECT_EQ(hex(c.readBytes(7)), hex("\x88\x05" + payload)) << code;
        EXPECT_TRUE(c.waitClosed(3)) << code;
    }
    expectServing("close codes");
}

TEST_F(WebSocket, PongIsDroppedSilently) {
    Client c(port);
    open(c);
    c.send(frame(0x8a, "unsolicited") + frame(0x8a, ""));
    sync(c);
    EXPECT_EQ(c.readBytes(1, 0.2), "");
    EXPECT_TRUE(collector.take().empty());
}

// A client frame without a mask, or with a reserved bit set (no extension is negotiated),
// fails the connection as soon as the byte that tells has arrived; the records of the frames
// before it have been taken.
TEST_F(WebSocket, UnmaskedFramesAndReservedBits) {
    const struct {
        const char* name;
        std::string start;  // the first bytes of the bad frame, all that is sent of it
    } cases[] = {
        {"unmasked binary", "\x82\x05"},
        {"unmasked ping", std::string("\x89\x00", 2)},
        {"RSV1", "\xc2"},
        {"RSV2", "\xa1"},
        {"RSV3", "\x90"},
        {"RSV1 on a ping", "\xc9"},
    };
    for (const auto& k : cases) {
        Client c(port);
        open(c);
        c.send(binary(inputRecord(A1, "before")) + k.start);
        EXPECT_EQ(hex(c.readBytes(4)), hex(kProtocolError)) << k.name;
        EXPECT_TRUE(c.waitClosed(3)) << k.name;
        expectFrames(collector.take(), {boardFrame(A1, "before")}, k.name);
        expectServing(k.name);
    }
}

// Frames we refuse fail the connection: close with status 1002, then the TCP connection
// ends; nothing of the frame or behind it becomes a packet, and a held record's buffer
// goes back to the pool. Each row is sent whole and split in two at every point.
TEST_F(WebSocket, BadFramesFailTheConnection) {
    const std::string rec = inputRecord(A1, "never");
    std::string topBit = "\x82\xff" + std::string(8, '\0') + kMask;
    topBit[2] = '\x80';
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"opcode 3", frame(0x83, rec)},
        {"opcode 7", frame(0x07, rec)},
        {"opcode 11", frame(0x8b, "")},
        {"opcode 15", frame(0x8f, rec)},
        {"ping of 126", frame(0x89, std::string(126, 'p'))},
        {"close of 127 (64-bit form)", frame(0x88, kNormal, kMask, 64)},
        {"pong of 126 (16-bit form)",
         frame(0x8a, "", kMask, 16).substr(0, 2) + std::string("\x00\x7e", 2)},
        {"64-bit length with top bit", topBit + rec},
        {"unmasked binary", binary(rec, "")},
        {"unmasked text", frame(0x81, rec, "")},
        {"unmasked ping", ping("p", "")},
        {"unmasked close", frame(0x88, kNormal, "")},
        {"unmasked, 16-bit form", frame(0x82, rec, "", 16)},
        {"RSV1", frame(0xc2, rec)},
        {"RSV2", frame(0xa2, rec)},
        {"RSV3", frame(0x92, rec)},
        {"all RSV bits", frame(0xf2, rec)},
        {"RSV1 on a ping", frame(0xc9, "")},
        {"RSV3 on a close", frame(0x98, kNormal)},
        {"ping with FIN clear", frame(0x09, "")},
        {"pong with FIN clear", frame(0x0a, "x")},
        {"close with FIN clear", frame(0x08, kNormal)},
        {"continuation, no message", frame(0x80, rec)},
        {"continuation with FIN clear, no message", frame(0x00, rec)},
        {"continuation after the message ended",
         frame(0x02, "") + frame(0x80, "") + frame(0x80, rec)},
        {"binary inside a message", frame(0x02, "") + binary(rec)},
        {"text inside a message", frame(0x01, "") + frame(0x81, rec)},
        {"binary with FIN clear inside a message", frame(0x02, "") + frame(0x02, rec)},
        {"binary after a continuation with FIN clear",
         frame(0x01, "") + frame(0x00, "") + binary(rec)},
        {"binary after a pong inside a message", frame(0x02, "") + frame(0x8a, "") + binary(rec)},
        {"close of 1 byte", frame(0x88, "\x03")},
        {"close 0", frame(0x88, std::string(2, '\0'))},
        {"close 999", frame(0x88, "\x03\xe7")},
        {"close 1004", frame(0x88, "\x03\xec")},
        {"close 1005", frame(0x88, "\x03\xed")},
        {"close 1006 with a reason", frame(0x88, "\x03\xeegone")},
        {"close 1015", frame(0x88, "\x03\xf7")},
        {"close 1016", frame(0x88, "\x03\xf8")},
        {"close 2999", frame(0x88, "\x0b\xb7")},
        {"close 5000", frame(0x88, "\x13\x88")},
        {"close 65535", frame(0x88, "\xff\xff")},
    };
    for (const auto& k : cases) {
        for (size_t cut = 0; cut < k.bytes.size(); ++cut) {
            const std::string where = std::string(k.name) + ", cut " + std::to_string(cut);
            Client c(port);
            open(c);
            c.send(binary(rec.substr(0, 3)));  // a record begins and holds a buffer
            sync(c);
            EXPECT_EQ(pool.freeQueue.qty, BUF_QTY - 1) << where;
            const std::string rest =
                k.bytes.substr(cut) + binary(inputRecord(A2, "behind")) + ping("");
            if (cut == 0) {
                c.send(rest);
            } else {
                c.sendPieces({k.bytes.substr(0, cut), rest}, 2);
            }
            ASSERT_EQ(hex(c.readBytes(4)), hex(kProtocolError)) << where;
            EXPECT_TRUE(c.waitClosed(3)) << where;
            EXPECT_EQ(c.readBytes(1, 0.1), "") << where;
            EXPECT_TRUE(poolWhole()) << where;
            EXPECT_TRUE(collector.take().empty()) << where;
        }
        expectServing(k.name);
    }
}

// A message left open when its connection ends does not carry over: every slot first serves
// a client that leaves inside a message, then a client whose new message is taken and whose
// continuation without a message fails.
TEST_F(WebSocket, OpenMessageEndsWithItsConnection) {
    {
        std::vector<std::unique_ptr<Client>> left;
        for (int i = 0; i < MAX_SESSION_NUM; ++i) {
            left.push_back(std::make_unique<Client>(port));
            open(*left.back());
            left.back()->send(frame(0x02, inputRecord(A1, "open").substr(0, 2)));
            sync(*left.back());
        }
    }
    EXPECT_TRUE(poolWhole());
    usleep(300000);  // the slots free once their readers have seen the ends
    std::vector<std::unique_ptr<Client>> next;
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        next.push_back(std::make_unique<Client>(port));
        open(*next.back());
        next.back()->send(binary(inputRecord(A2, "fresh")));
        sync(*next.back());
        expectFrames(collector.take(), {boardFrame(A2, "fresh")}, "client " + std::to_string(i));
        next.back()->send(frame(0x80, inputRecord(A3, "never")));
        EXPECT_EQ(hex(next.back()->readBytes(4)), hex(kProtocolError)) << i;
        EXPECT_TRUE(next.back()->waitClosed(3)) << i;
    }
    EXPECT_TRUE(collector.take().empty());
    expectServing("after open messages");
}

// A bad first byte fails the connection without waiting for the rest of the header.
TEST_F(WebSocket, BadOpcodeFailsAtOnce) {
    Client c(port);
    open(c);
    c.send(std::string("\x84\x80", 2));
    EXPECT_EQ(hex(c.readBytes(4)), hex(kProtocolError));
    EXPECT_TRUE(c.waitClosed(3));
}

// When the client leaves in the middle of a record, its buffer goes back; the slot's next
// client is served as plain HTTP.
TEST_F(WebSocket, NextClientAfterWebSocketIsPlainHttp) {
    {
        Client c(port);
        open(c);
        c.send(binary(inputRecord(A1, "held").substr(0, 4)));
        sync(c);
        EXPECT_EQ(pool.freeQueue.qty, BUF_QTY - 1);
    }
    EXPECT_TRUE(poolWhole());
    usleep(100000);
    for (int i = 0; i < 3; ++i) {
        Client c(port);
        c.send(kProbe);
        EXPECT_EQ(statusOf(c.readResponse()), "HTTP/1.1 404 Not Found") << i;
        c.send(upgrade());
        EXPECT_EQ(c.readBytes(switching().size()), switching()) << i;
    }
    EXPECT_TRUE(collector.take().empty());
}

// Packets from the board are for GET "/s" only; a WebSocket client never sees them.
TEST_F(WebSocket, BoardPacketsNeverReachAWebSocketClient) {
    BufHeader* b = pool.freeQueue.getBuf();
    ASSERT_NE(b, nullptr);
    const std::string f = boardFrame(A2, "from board");
    memcpy(PACKET_FRAME_8(b), f.data(), f.size());
    pool.fromBoardQueue.putBuf(b);
    Client c(port);
    open(c);
    c.send(binary(inputRecord(A1, "x")));
    sync(c);
    EXPECT_EQ(c.readBytes(1, 0.5), "");
    EXPECT_EQ(pool.fromBoardQueue.qty, 1);
    Client http(port);
    http.send("GET /s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(http.readResponse()), responseRecord(A2, A2, "from board"));
}

// ---------------------------------------------------------------------------------------
// End to end: the real executable with a pseudo-terminal board.

namespace {
// Splits what the board received into frames, leaving out heartbeats.
std::vector<std::string> framesOnBoard(const std::vector<u8>& s) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const size_t size = frameSize(s[at + 3]);
        if (at + size > s.size()) break;
        const std::string f(s.begin() + long(at), s.begin() + long(at + size));
        const std::vector<u8> hb = heartBeatBytes();
        if (f != std::string(hb.begin(), hb.end())) frames.push_back(f);
        at += size;
    }
    return frames;
}

// Reads from the board until `n` frames other than heartbeats arrived, or `seconds` passed.
std::vector<std::string> boardFrames(PtyBoard& board, size_t n, double seconds) {
    std::vector<u8> got;
    const double end = nowSeconds() + seconds;
    while (framesOnBoard(got).size() < n && nowSeconds() < end) {
        board.receive(got, got.size() + 1, 0.2);
    }
    return framesOnBoard(got);
}

struct Gateway {
    Gateway() : port(freeLoopbackPort()), p(QUILLGATE_BIN, {board.path(), std::to_string(port)}) {}
    // The link is up and the HTTP side takes connections.
    bool started() {
        if (!p.waitFor("Writer started.\n", 10)) return false;
        for (int i = 0; i < 100; ++i) {
            if (!Client(port).ok()) {
                usleep(50000);
                continue;
            }
            const bool served = p.waitFor("accept, slot 9\n", 5);
            usleep(300000);  // the probe's slot is free again
            return served;
        }
        return false;
    }
    PtyBoard board;
    unsigned short port;
    Process p;
};
}  // namespace

// Payload lengths of whole words: fresh buffers and no fill bytes to tell apart.
TEST(WebSocketEndToEnd, FramesReachTheBoardLikeAPost) {
    Gateway g;
    ASSERT_TRUE(g.started()) << g.p.out();
    const std::string body =
        inputRecord(A1, "\xa0\xa1\xa2\xa3") + inputRecord(A2, "") + inputRecord(A3, "12345678");
    const std::vector<std::string> want = {boardFrame(A1, "\xa0\xa1\xa2\xa3"), boardFrame(A2, ""),
                                           boardFrame(A3, "12345678")};
    {
        Client c(g.port);
        c.send(upgrade("x3JJHMbDL1EzLkh9GBhXDw==", "GET /s"));
        ASSERT_EQ(c.readBytes(switching().size()), switching("HSmrc0sMlYUkAGmm5OPpG2HaGWk="));
        c.send(frame(0x02, body.substr(0, 7)) + frame(0x80, body.substr(7)));
        const auto got = boardFrames(g.board, 3, 5);
        ASSERT_EQ(got.size(), 3u) << g.p.out();
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hex(got[i]), hex(want[i])) << i;
        // The board answers; the packet waits for GET "/s" and never reaches this client.
        g.board.send(makeFrame(4, 0x41));
        EXPECT_TRUE(g.p.waitFor(" R ", 3));
        c.send(ping(""));
        EXPECT_EQ(hex(c.readBytes(2)), "8a 00 ");
        EXPECT_EQ(c.readBytes(1, 0.3), "");
    }
    Client http(g.port);
    http.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    EXPECT_EQ(statusOf(http.readResponse()), "HTTP/1.1 200 OK");
    const auto got = boardFrames(g.board, 3, 5);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hex(got[i]), hex(want[i])) << "post " << i;
    http.send("GET /s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(http.readResponse()).size(), 13u);
}

// The slot that served a WebSocket client serves its next client as plain HTTP.
TEST(WebSocketEndToEnd, SlotIsPlainHttpAgainAfterWebSocket) {
    Gateway g;
    ASSERT_TRUE(g.started()) << g.p.out();
    {
        Client c(g.port);
        c.send(upgrade());
        ASSERT_EQ(c.readBytes(switching().size()), switching());
        c.send(binary(inputRecord(A1, "ws")));
        ASSERT_EQ(boardFrames(g.board, 1, 5).size(), 1u);
    }
    usleep(300000);  // the slot frees once its reader has seen the end of the stream
    Client c(g.port);
    c.send(kProbe);
    EXPECT_EQ(statusOf(c.readResponse()), "HTTP/1.1 404 Not Found");
    // The start-up probe, the WebSocket client and this one, all in the same slot.
    const auto count = [&g](const std::string& text) {
        size_t n = 0;
        for (size_t at = 0; (at = g.p.out().find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (int i = 0; i < 30 && count("accept, slot") < 3; ++i) g.p.waitFor("\x01", 0.1);
    EXPECT_EQ(count("accept, slot"), 3u) << g.p.out();
    EXPECT_EQ(count("accept, slot 9\n"), 3u) << g.p.out();
}

// An independent client (Debian's python3-websocket) sends records that reach the board,
// pings, and closes with the status echoed.
TEST(WebSocketEndToEnd, IndependentClientReachesTheBoard) {
    const char* python = "/usr/bin/python3";
    if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
    {
        Process probe(python, {"-c", "import websocket"});
        if (probe.waitExit(20) != 0) GTEST_SKIP() << "python3-websocket is not installed";
    }
    Gateway g;
    ASSERT_TRUE(g.started()) << g.p.out();
    const char* script = R"(
import sys, websocket
ws = websocket.create_connection("ws://127.0.0.1:" + sys.argv[1] + "/s", timeout=5)
recs = bytes([8, 1, 2, 3, 4, 0xc0, 0xc1, 0xc2, 0xc3]) + bytes([4, 5, 6, 7, 8])
ws.send_binary(recs[:6])
ws.send_binary(recs[6:])
ws.send(bytes([12, 16, 32, 48, 64]).decode() + "abcdefgh", websocket.ABNF.OPCODE_TEXT)
ws.ping(b"lib")
op, f = ws.recv_data_frame(control_frame=True)
print("pong", op, f.data.decode())
ws.send_close(websocket.STATUS_NORMAL, b"bye")
op, f = ws.recv_data_frame(control_frame=True)
print("close", op, f.data.hex())
ws.shutdown()
)";
    Process client(python, {"-c", script, std::to_string(g.port)});
    EXPECT_EQ(client.waitExit(20), 0) << client.err();
    EXPECT_NE(client.out().find("pong 10 lib\n"), std::string::npos) << client.out();
    EXPECT_NE(client.out().find("close 8 03e8627965\n"), std::string::npos) << client.out();
    const std::vector<std::string> want = {boardFrame(A1, "\xc0\xc1\xc2\xc3"), boardFrame(A2, ""),
                                           boardFrame(A3, "abcdefgh")};
    const auto got = boardFrames(g.board, 3, 5);
    ASSERT_EQ(got.size(), 3u) << g.p.out();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hex(got[i]), hex(want[i])) << i;
}
