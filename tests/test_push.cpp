// Live view: board packets pushed over WebSocket to every "quillgate.v1" subscriber. The
// gateway runs in this process with a pseudo-terminal board, so that the tests can also see
// the packet pool; the clients are real loopback sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Http.h"
#include "board.h"
#include "client.h"
#include "gateway.h"
#include "process.h"
#include "push.h"
#include "records.h"
#include "link.h"

namespace {
const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
const std::string kProtocolLine = "Sec-WebSocket-Protocol: quillgate.v1\r\n";
const std::string kTo = "\x01\x02\x03\x04";

std::string upgrade(const std::string& extraLines) {
    return "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           kSampleKey + "\r\n" + extraLines + "\r\n";
}

// A masked client frame of at most 125 bytes.
std::string clientFrame(u8 first, const std::string& payload) {
    const std::string key = "\x11\x22\x33\x44";
    std::string f = {static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    f += key;
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

// Packet number `seq` travels in its `from` address; its payload counts up from it in bytes
// of 0x80 and more, so that none looks like the sync byte 0x55.
std::string fromOf(u32 seq) {
    return {char(seq), char(seq >> 8), char(seq >> 16), char(seq >> 24)};
}
u8 lengthOf(u32 seq) { return static_cast<u8>(1 + seq % 255); }
std::string payloadOf(u32 seq) {
    std::string p(lengthOf(seq), 0);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(0x80 | (seq + i));
    return p;
}
std::string recordOf(u32 seq) { return responseRecord(kTo, fromOf(seq), payloadOf(seq)); }

std::vector<u8> framesOf(u32 first, u32 count) {
    std::vector<u8> out;
    for (u32 seq = first; seq < first + count; ++seq) {
        const std::string p = payloadOf(seq);
        std::vector<u8> f = {0x55, 0xFF, 0x00, static_cast<u8>(p.size())};
        for (const std::string& part : {kTo, fromOf(seq), p})
            f.insert(f.end(), part.begin(), part.end());
        f.resize(frameSize(static_cast<u8>(p.size())), 0);  // fill, and room for the CRC word
        f = withRightCrc(f);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Packet number of a response record, checking that the record is exactly the one sent.
long seqOf(const std::string& record) {
    if (record.size() < RESPONSE_RECORD_HEAD) return -1;
    const std::string from = record.substr(5, 4);
    const u32 seq =
        u32(u8(from[0])) | u32(u8(from[1])) << 8 | u32(u8(from[2])) << 16 | u32(u8(from[3])) << 24;
    return record == recordOf(seq) ? static_cast<long>(seq) : -1;
}

struct Message {
    u8 opcode = 0;
    std::string payload;
};

// A WebSocket client that answers pings as a browser does.
class Subscriber {
  public:
    // Upgrades with `extraLines` in the head and checks the exact answer: with the
    // subprotocol line when `live`.
    Subscriber(unsigned short port, const std::string& extraLines, bool live, int rcvbuf = 0)
        : c_(port) {
        // Set before any data flows, so the window the gateway sees stays small.
        if (rcvbuf > 0) setsockopt(c_.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        c_.send(upgrade(extraLines));
        const std::string want = kSwitching + (live ? kProtocolLine : "") + "\r\n";
        answer = c_.readBytes(want.size(), 5);
        answerExact = answer == want;
    }
    explicit Subscriber(unsigned short port, int rcvbuf = 0)
        : Subscriber(port, "Sec-WebSocket-Protocol: quillgate.v1\r\n", true, rcvbuf) {}
    // Reads the next data message; false on time-out or close. Pongs are counted, and a
    // ping goes out first when one is due (pingEvery).
    bool next(Message& m, double seconds = 10) {
        for (;;) {
            if (pingPeriod_ > 0 && nowSeconds() >= nextPingAt_) {
                c_.send(clientFrame(0x89, "p"));
                nextPingAt_ = nowSeconds() + pingPeriod_;
            }
            const std::string h = c_.readBytes(2, seconds);
            if (h.size() != 2) return false;
            size_t n = u8(h[1]) & 0x7F;
            if (n == 126) {
                const std::string e = c_.readBytes(2, seconds);
                if (e.size() != 2) return false;
                n = size_t(u8(e[0])) << 8 | u8(e[1]);
            }
            m.opcode = u8(h[0]) & 0x0F;
            m.payload = c_.readBytes(n, seconds);
            if (m.payload.size() != n) return false;
            if (m.opcode == 0x9) {
                c_.send(clientFrame(0x8A, m.payload));
                ++pings;
                continue;
            }
            if (m.opcode == 0xA) {
                pongs += m.payload == "p";
                continue;
            }
            return true;
        }
    }
    // Every record up to packet `last`, counting the drop notices; false when something
    // else came or nothing more came within `seconds`.
    bool collect(u32 last, std::vector<long>& seqs, u32& droppedTotal, double seconds = 20) {
        Message m;
        while (seqs.empty() || seqs.back() != static_cast<long>(last)) {
            if (!next(m, seconds)) return false;
            if (m.opcode == 0x1 && m.payload.rfind("{\"link\":", 0) == 0) {
                links.push_back(m.payload);
                continue;
            }
            if (m.opcode == 0x1) {
                unsigned n = 0;
                if (sscanf(m.payload.c_str(), "{\"dropped\":%u}", &n) != 1) return false;
                if (m.payload != "{\"dropped\":" + std::to_string(n) + "}") return false;
                droppedTotal += n;
                ++notices;
                continue;
            }
            if (m.opcode != 0x2) return false;
            seqs.push_back(seqOf(m.payload));
        }
        return true;
    }
    void send(const std::string& bytes) { c_.send(bytes); }
    void throttle(size_t bytesPerSecond) { c_.throttle(bytesPerSecond); }
    // Sends a ping of its own every `seconds` as it reads, as some clients do to keep alive.
    void pingEvery(double seconds) { pingPeriod_ = seconds; }
    int fd() const { return c_.fd(); }
    void close() { c_.close(); }
    std::string readRaw(size_t n, double seconds) { return c_.readBytes(n, seconds); }

    std::string answer;
    bool answerExact = false;
    int pings = 0;
    int pongs = 0;
    int notices = 0;
    std::vector<std::string> links;  // the board link's states as told, in order

  private:
    Client c_;
    double pingPeriod_ = 0, nextPingAt_ = 0;
};

bool strictlyRising(const std::vector<long>& seqs) {
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (seqs[i] < 0 || (i > 0 && seqs[i] <= seqs[i - 1])) return false;
    }
    return true;
}

// Packet numbers of the records in a poll answer's body.
std::vector<long> pollSeqs(const std::string& body) {
    std::vector<long> out;
    for (size_t at = 0; at < body.size();) {
        const size_t n = u8(body[at]) + RESPONSE_RECORD_HEAD;
        out.push_back(seqOf(body.substr(at, n)));
        at += n;
    }
    return out;
}

// Packets `first` on, `count` of them, one frame a millisecond at most: over ten times the
// line's rate (115200 baud). Each goes once the gateway has taken the one before: a
// pseudo-terminal on a loaded machine can hold bytes back and hand them over in pieces, and a
// frame read in two pieces with a long wait for the processor between them is dropped as
// stalled, a fault of the line that a real line does not have.
bool sendPaced(PtyBoard& board, u32 first, u32 count) {
    const u32 base = pool.received.load();
    for (u32 i = 0; i < count; ++i) {
        const double end = nowSeconds() + 5;
        while (pool.received.load() - base < i) {
            if (nowSeconds() > end) return false;
            usleep(100);
        }
        board.send(framesOf(first + i, 1));
        usleep(1000);
    }
    return true;
}

class Push : public ::testing::Test {
  protected:
    // The link, the pool and the listener exist once per process.
    void SetUp() override {
        static PtyBoard* const b = [] {
            auto* pty = new PtyBoard();
            startLiveView();
            startPort(pty->path().c_str());
            return pty;
        }();
        static const unsigned short p = [] {
            const unsigned short free = freeLoopbackPort();
            Http::initHttp(free);
            return free;
        }();
        board = b;
        port = p;
        ASSERT_TRUE(waitUntil([] { return pushSubscribers() == 0; }, 30));
        for (BufHeader* q; (q = pool.fromBoardQueue.getBuf()) != nullptr;)
            pool.freeQueue.putBuf(q);
    }
    // The link's reader always holds the buffer for the next frame: every other one is free.
    static bool poolWhole() { return freeCountReaches(BUF_QTY - 1); }
    // Everything the long poll holds now; empty after a 502.
    std::vector<long> pollOnce(Client& c) {
        c.send("GET /s HTTP/1.1\r\n\r\n");
        const std::string r = c.readResponse(10);
        if (statusOf(r) != "HTTP/1.1 200 OK") return {};
        return pollSeqs(bodyOf(r));
    }
    PtyBoard* board = nullptr;
    unsigned short port = 0;
};
}  // namespace

// The subprotocol is taken when offered among others; a head that does not offer it gets
// the answer byte for byte as before, and its connection receives no packet.
TEST_F(Push, HandshakeOffersAndPlainAnswers) {
    struct Case {
        const char* lines;
        bool live;
    } cases[] = {
        {"", false},
        {"Sec-WebSocket-Protocol: quillgate.v1\r\n", true},
        {"Sec-WebSocket-Protocol: chat, quillgate.v1 \r\n", true},
        {"Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Protocol: quillgate.v1\r\n", true},
        {"sec-websocket-protocol:quillgate.v1,chat\r\n", true},
        {"Sec-WebSocket-Protocol: quillgate.v2\r\n", false},
        {"Sec-WebSocket-Protocol: quillgate.v1x, chat\r\n", false},
        {"Sec-WebSocket-Protocol: Quillgate.v1\r\n", false},
    };
    for (const Case& k : cases) {
        Subscriber s(port, k.lines, k.live);
        EXPECT_TRUE(s.answerExact) << k.lines << hex(s.answer);
        ASSERT_TRUE(sendPaced(*board, 7, 1));
        if (k.live) {
            std::vector<long> seqs;
            u32 dropped = 0;
            EXPECT_TRUE(s.collect(7, seqs, dropped)) << k.lines;
            EXPECT_EQ(seqs, std::vector<long>{7}) << k.lines;
        } else {
            EXPECT_EQ(s.readRaw(1, 0.3), "") << k.lines;
        }
        s.close();
        ASSERT_TRUE(waitUntil([] { return pushSubscribers() == 0; }, 10));
        for (BufHeader* q; (q = pool.fromBoardQueue.getBuf()) != nullptr;)
            pool.freeQueue.putBuf(q);
    }
}

// Both subscribers get every packet in order, and the poller, polling all along, gets its
// own: in order, and every packet it misses is one recycled for want of a buffer.
TEST_F(Push, TwoSubscribersAndAPoller) {
    const u32 n = 600;
    Subscriber a(port), b(port);
    ASSERT_TRUE(a.answerExact && b.answerExact);
    const u32 recycledBefore = pool.recycled.load();
    std::atomic<bool> boardDone{false};
    std::vector<long> polled;
    std::thread poller([&] {
        Client c(port);
        for (;;) {
            const bool last = boardDone;
            const std::vector<long> got = pollOnce(c);
            polled.insert(polled.end(), got.begin(), got.end());
            if (last && got.empty()) return;
        }
    });
    EXPECT_TRUE(sendPaced(*board, 0, n));
    std::vector<long> seqA, seqB;
    u32 dropA = 0, dropB = 0;
    EXPECT_TRUE(a.collect(n - 1, seqA, dropA));
    EXPECT_TRUE(b.collect(n - 1, seqB, dropB));
    boardDone = true;
    poller.join();
    std::vector<long> all;
    for (u32 i = 0; i < n; ++i) all.push_back(i);
    EXPECT_EQ(seqA, all);
    EXPECT_EQ(seqB, all);
    EXPECT_EQ(dropA + dropB, 0u);
    EXPECT_TRUE(strictlyRising(polled));
    EXPECT_EQ(polled.size() + (pool.recycled.load() - recycledBefore), n);
    EXPECT_GT(polled.size(), 0u);
}

// A subscriber that does not read holds up neither the board link nor the others: the reader
// gets every packet at once; the late reader is told how many it lost; one that never reads
// is closed after the send time-out and its slot and buffers come back.
TEST_F(Push, SlowSubscribersDelayNobody) {
    // About 300 kB of records, more than a backlog and the socket buffers hold, at ten
    // times the line's rate: a subscriber that reads keeps up.
    const u32 n = 2000;
    Subscriber fast(port), late(port, 4096), stuck(port, 4096);
    ASSERT_TRUE(fast.answerExact && late.answerExact && stuck.answerExact);
    std::atomic<bool> stopKeepAlive{false};
    // Both still send, so only not reading can end one, not the receive time-out.
    std::thread keepAlive([&] {
        while (!stopKeepAlive) {
            stuck.send(clientFrame(0x8A, "k"));
            late.send(clientFrame(0x8A, "k"));
            for (int i = 0; i < 20 && !stopKeepAlive; ++i) usleep(100000);
        }
    });
    const double start = nowSeconds();
    std::thread boardThread([&] { EXPECT_TRUE(sendPaced(*board, 0, n)); });
    std::vector<long> seqFast;
    u32 dropFast = 0;
    EXPECT_TRUE(fast.collect(n - 1, seqFast, dropFast, 30));
    const double took = nowSeconds() - start;
    boardThread.join();
    EXPECT_EQ(seqFast.size(), n);
    EXPECT_TRUE(strictlyRising(seqFast));
    EXPECT_EQ(dropFast, 0u);
    EXPECT_LT(took, 8.0) << "the board link was held up";

    std::vector<long> seqLate;
    u32 dropLate = 0;
    EXPECT_TRUE(late.collect(n - 1, seqLate, dropLate, 30));
    EXPECT_TRUE(strictlyRising(seqLate));
    EXPECT_GE(late.notices, 1);
    EXPECT_GT(dropLate, 0u);
    EXPECT_EQ(seqLate.size() + dropLate, n);

    // The stuck one is ended within the send time-out and some margin; the others stay.
    EXPECT_TRUE(waitUntil([] { return pushSubscribers() == 2; }, 30));
    stopKeepAlive = true;
    keepAlive.join();
    fast.close();
    late.close();
    ASSERT_TRUE(waitUntil([] { return pushSubscribers() == 0; }, 10));
    for (BufHeader* q; (q = pool.fromBoardQueue.getBuf()) != nullptr;)
        pool.freeQueue.putBuf(q);
    EXPECT_TRUE(poolWhole());
}

// With only a subscriber and no poll, a minute of packets at the line's rate flows through a
// pool of 85 buffers: the oldest received packets are recycled, whatever came before the
// subscriber, and no buffer is lost; a poll afterwards gets the latest, in order.
TEST_F(Push, OnlySubscribersKeepTheLinkFlowing) {
    const u32 early = 10;
    ASSERT_TRUE(sendPaced(*board, 0, early));
    ASSERT_TRUE(waitUntil([] { return pool.fromBoardQueue.qty == 10; }, 5));
    Subscriber s(port);
    ASSERT_TRUE(s.answerExact);
    const u32 recycledBefore = pool.recycled.load();
    const size_t lineBytesPerMinute = 60 * 115200 / 10;  // 10 bits a byte on the line
    u32 minute = 0;
    for (size_t bytes = 0; bytes < lineBytesPerMinute; ++minute) {
        bytes += frameSize(lengthOf(early + minute));
    }
    std::thread boardThread([&] { EXPECT_TRUE(sendPaced(*board, early, minute)); });
    std::vector<long> seqs;
    u32 dropped = 0;
    EXPECT_TRUE(s.collect(early + minute - 1, seqs, dropped, 60));
    boardThread.join();
    std::vector<long> want;
    for (u32 i = early; i < early + minute; ++i) want.push_back(i);
    EXPECT_EQ(seqs, want);
    EXPECT_GE(pool.recycled.load() - recycledBefore, early + minute - BUF_QTY);
    s.close();
    ASSERT_TRUE(waitUntil([] { return pushSubscribers() == 0; }, 10));

    Client poller(port);
    const std::vector<long> polled = pollOnce(poller);
    ASSERT_FALSE(polled.empty());
    EXPECT_TRUE(strictlyRising(polled));
    EXPECT_EQ(polled.back(), static_cast<long>(early + minute - 1));
    EXPECT_TRUE(poolWhole());
}

// Nobody polled while the board filled the pool, and the reader read on, the last packet
// taking the oldest one's buffer. A subscriber that comes then gets the next packets at
// once, and the board loses nothing.
TEST_F(Push, SubscriberAfterAFullPoolGetsTheNextPacketAtOnce) {
    const u32 recycledBefore = pool.recycled.load();
    ASSERT_TRUE(sendPaced(*board, 0, BUF_QTY));
    // The queue is full as soon as packet 83 is in; packet 84 then makes packet 0 give way.
    EXPECT_TRUE(waitUntil([&] { return pool.recycled.load() - recycledBefore == 1; }, 5))
        << "packet 0 gave way";
    ASSERT_TRUE(waitUntil([] { return pool.fromBoardQueue.qty == BUF_QTY - 1; }, 5));
    const u32 receivedBefore = pool.received.load();
    Subscriber s(port);
    ASSERT_TRUE(s.answerExact);
    board->send(framesOf(BUF_QTY, 1));
    const double sent = nowSeconds();
    std::vector<long> seqs;
    u32 dropped = 0;
    EXPECT_TRUE(s.collect(BUF_QTY, seqs, dropped, 5));
    EXPECT_LT(nowSeconds() - sent, 1.0) << "the reader waits for no buffer";
    EXPECT_EQ(seqs, std::vector<long>{BUF_QTY});
    EXPECT_EQ(pool.received.load(), receivedBefore + 1);
    // The board goes on; nothing it sends is lost.
    ASSERT_TRUE(sendPaced(*board, BUF_QTY + 1, 200));
    EXPECT_TRUE(s.collect(BUF_QTY + 200, seqs, dropped, 10));
    EXPECT_EQ(seqs.size(), 201u);
    EXPECT_TRUE(strictlyRising(seqs));
    EXPECT_EQ(dropped, 0u);
    s.close();
    ASSERT_TRUE(waitUntil([] { return pushSubscribers() == 0; }, 10));
    for (BufHeader* q; (q = pool.fromBoardQueue.getBuf()) != nullptr;) pool.putBack(q);
    EXPECT_TRUE(poolWhole());
}

// Packets from before the subscriber wait at the head of the queue while later ones are
// recycled behind them: polls taken at every moment of that still see the board's order.
TEST_F(Push, PollsDuringRecyclingSeeTheBoardsOrder) {
    const u32 early = 30, n = 600;
    ASSERT_TRUE(sendPaced(*board, 0, early));
    Subscriber s(port);
    ASSERT_TRUE(s.answerExact);
    std::atomic<bool> boardDone{false};
    std::vector<std::vector<long>> answers;
    std::thread poller([&] {
        Client c(port);
        for (int i = 0;; ++i) {
            const bool last = boardDone;
            usleep(static_cast<useconds_t>(i % 7) * 1500);  // at ever other moments
            const std::vector<long> got = pollOnce(c);
            if (!got.empty()) answers.push_back(got);
            if (last && got.empty()) return;
        }
    });
    EXPECT_TRUE(sendPaced(*board, early, n));
    std::vector<long> seqs;
    u32 dropped = 0;
    EXPECT_TRUE(s.collect(early + n - 1, seqs, dropped));
    boardDone = true;
    poller.join();
    std::vector<long> polled;
    for (const auto& a : answers) polled.insert(polled.end(), a.begin(), a.end());
    EXPECT_TRUE(strictlyRising(polled));
    EXPECT_EQ(seqs.size(), n);
    s.close();
    ASSERT_TRUE(waitUntil([] { return pushSubscribers() == 0; }, 10));
    for (BufHeader* q; (q = pool.fromBoardQueue.getBuf()) != nullptr;) pool.putBack(q);
    EXPECT_TRUE(poolWhole());
}

// Subscribers come and go while the board streams: each one's first bytes are the whole
// "101 Switching Protocols" answer, never a pushed message, and a subscriber that leaves
// takes nothing with it (run under ThreadSanitizer, this also shows that no thread uses a
// socket another has closed).
TEST_F(Push, SubscribersComingAndGoingWhileTheBoardStreams) {
    std::atomic<bool> stop{false};
    std::thread boardThread([&] {
        for (u32 seq = 0; !stop; ++seq) {
            board->send(framesOf(seq % 5000, 1));
            usleep(500);
        }
    });
    for (int round = 0; round < 40; ++round) {
        Subscriber a(port), b(port);
        EXPECT_TRUE(a.answerExact) << "round " << round << ": " << hex(a.answer);
        EXPECT_TRUE(b.answerExact) << "round " << round << ": " << hex(b.answer);
        Message m;
        EXPECT_TRUE(a.next(m, 5));
        if (round % 2 == 0) b.close();  // gone with its messages still waiting
    }
    stop = true;
    boardThread.join();
    ASSERT_TRUE(waitUntil([] { return pushSubscribers() == 0; }, 30));
    usleep(100000);  // the last frames are read
    for (BufHeader* q; (q = pool.fromBoardQueue.getBuf()) != nullptr;) pool.putBack(q);
    EXPECT_TRUE(poolWhole());
}

namespace {
// The real program on a pseudo-terminal board, for what only a whole process shows.
struct Program {
    Program() : gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"}, "",
                   {"QUILLGATE_TRACE=off"}) {}
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    Process gw;
};

const char* const kLiveDropped = "\"live\":{\"subscribers\":%*d,\"dropped\":%lld";
const char* const kSubscribers = "\"live\":{\"subscribers\":%lld";
const char* const kFromBoard = "\"packets\":{\"to_board\":%*u,\"from_board\":%lld";
const char* const kCut = "\"from_board\":{\"stalled\":%lld";

// Whether the gateway at `port` read `n` frames within 10 s: as packets, or cut as stalled
// when the pseudo-terminal held their bytes back on a busy machine.
bool framesRead(unsigned short port, long long n) {
    return waitUntil(
        [&] { return statusFigure(port, kFromBoard) + statusFigure(port, kCut) == n; }, 10);
}

// `count` frames, frameOf(0) first, `perSecond` a second by the clock; false when the
// gateway stopped reading the board for 5 s.
bool sendAtRate(PtyBoard& board, u32 count, u32 perSecond,
                const std::function<std::vector<u8>(u32)>& frameOf) {
    fcntl(board.master(), F_SETFL, fcntl(board.master(), F_GETFL) | O_NONBLOCK);
    const double start = nowSeconds();
    for (u32 i = 0; i < count; ++i) {
        pollfd p = {board.master(), POLLOUT, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        try {
            board.send(frameOf(i));
        } catch (const std::exception&) {
            return false;
        }
        const double wait = start + (i + 1.0) / perSecond - nowSeconds();
        if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
    }
    return true;
}

std::vector<u8> numbered(u32 seq) { return framesOf(seq, 1); }
}  // namespace

// A subscriber on a slow link (a small receive buffer, about 1000 bytes a second), answering
// pings when it reads them and sending its own, while the board sends 100 packets a second:
// it falls behind and loses the oldest packets, is told of every one, is not closed while it
// takes something, gets its pongs, and the status counts what it was told.
TEST(LiveViewProgram, SlowReaderIsToldOfEveryLossAndKept) {
    Program p;
    ASSERT_TRUE(loopbackListening(p.port, 10));
    Subscriber s(p.port, 4096);
    ASSERT_TRUE(s.answerExact);
    const u32 n = 2500;  // 25 s of packets
    std::vector<long> seqs;
    u32 dropped = 0;
    bool whole = false;
    s.throttle(1000);
    s.pingEvery(2);
    std::thread reader([&] { whole = s.collect(n - 1, seqs, dropped, 30); });
    EXPECT_TRUE(sendAtRate(p.board, n, 100, numbered));
    s.throttle(0);  // it catches up: every packet is then accounted for
    reader.join();
    EXPECT_TRUE(whole) << "closed after " << seqs.size() << " packets and " << dropped
                       << " dropped";
    EXPECT_TRUE(strictlyRising(seqs));
    EXPECT_GT(dropped, 0u);
    ASSERT_TRUE(framesRead(p.port, n));
    EXPECT_EQ(seqs.size() + dropped, statusFigure(p.port, kFromBoard));
    EXPECT_EQ(s.links, std::vector<std::string>{"{\"link\":\"up\"}"});
    EXPECT_GE(s.pongs, 5);
    EXPECT_EQ(statusFigure(p.port, kLiveDropped), static_cast<long long>(dropped));
}

// The board link's state reaches a subscriber behind every packet the board sent before the
// change, also when they still wait in its backlog.
TEST(LiveViewProgram, LinkStateComesBehindTheEarlierPackets) {
    Program p;
    ASSERT_TRUE(loopbackListening(p.port, 10));
    Subscriber s(p.port, 4096);
    ASSERT_TRUE(s.answerExact);
    const u32 n = 1500;  // about 200 kB: more than its socket holds, so the rest waits
    ASSERT_TRUE(sendAtRate(p.board, n - 1, 5000, numbered));
    usleep(100000);
    p.board.send(framesOf(n - 1, 1));  // alone, so that it is not cut
    ASSERT_TRUE(framesRead(p.port, n));
    p.board.closeMaster();
    ASSERT_TRUE(p.gw.waitFor("Board link lost", 10)) << p.gw.out();
    std::vector<long> seqs;
    u32 dropped = 0;
    ASSERT_TRUE(s.collect(n - 1, seqs, dropped));
    ASSERT_EQ(s.links, std::vector<std::string>{"{\"link\":\"up\"}"});
    Message m;
    ASSERT_TRUE(s.next(m));
    EXPECT_EQ(m.payload, "{\"link\":\"down\"}");
    EXPECT_EQ(seqs.size() + dropped, statusFigure(p.port, kFromBoard));
}

// A subscriber that leaves before it could be told what it lost still has that loss counted.
TEST(LiveViewProgram, LossOfASubscriberThatLeavesIsCounted) {
    Program p;
    ASSERT_TRUE(loopbackListening(p.port, 10));
    Subscriber s(p.port, 4096);
    ASSERT_TRUE(s.answerExact);
    // 4000 records of 209 bytes, about 840 kB: its socket and backlog hold 300 kB at most,
    // so 2500 at least are dropped.
    const u32 n = 4000;
    const std::string frame = boardFrame(kTo, std::string(200, '\x81'));
    const std::vector<u8> bytes(frame.begin(), frame.end());
    ASSERT_TRUE(sendAtRate(p.board, n, 5000, [&](u32) { return bytes; }));
    ASSERT_TRUE(framesRead(p.port, n));
    s.close();  // without reading a byte: no notice could reach it
    ASSERT_TRUE(waitUntil([&] { return statusFigure(p.port, kSubscribers) == 0; }, 10));
    const long long dropped = statusFigure(p.port, kLiveDropped);
    EXPECT_GE(dropped, n - 1500);
    EXPECT_LE(dropped, n);
}
