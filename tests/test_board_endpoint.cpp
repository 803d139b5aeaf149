// The board endpoint "/s" in-process, without the link threads: POSTed records become sealed
// packets in the send queue, and packets put in the received queue come back from GET "/s".
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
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

namespace {
const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-type: text/plain; charset=utf-8\r\nContent-Length:      6\r\n"
    "\r\n200 OK";
const std::string kProbe = "GET /nothing HTTP/1.1\r\n\r\n";
const std::string A1 = "\x01\x02\x03\x04", A2 = "\x05\x06\x07\x08", A3 = "\x10\x20\x30\x40";

std::string post(const std::string& body) {
    return "POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Endpoint : public ::testing::Test {
  protected:
    void SetUp() override { port = freshGateway(); }
    // Takes every sealed packet out of the send queue, as the writer would, and returns
    // its buffer zeroed to the pool.
    std::vector<std::string> sentFrames() {
        std::vector<std::string> out;
        for (BufHeader* b; (b = pool.toBoardQueue.getBuf()) != nullptr;) {
            out.push_back(frameBytes(b));
            memset(PACKET_FRAME_8(b), 0, MAX_FRAME_BYTES);
            pool.freeQueue.putBuf(b);
        }
        return out;
    }
    // Queues a packet as if the board had sent it, in `b` or else a free buffer.
    void boardSends(const std::string& to4, const std::string& from4, const std::string& payload,
                    BufHeader* b = nullptr) {
        if (b == nullptr) b = pool.freeQueue.getBuf();
        ASSERT_NE(b, nullptr);
        const std::string f = boardFrame(from4, payload);
        memcpy(PACKET_FRAME_8(b), f.data(), f.size());
        memcpy(&b->to, to4.data(), 4);
        pool.fromBoardQueue.putBuf(b);
    }
    unsigned short port;
};
}  // namespace

// Records of every size class, whole and split at every point (also right behind a length
// byte): always the same frames, in body order, and one "200 OK".
TEST_F(Endpoint, RecordsBecomeFramesWholeOrSplit) {
    const std::string p255(251, '\x5a');
    const std::string body = inputRecord(A1, "\xaa\xbb") + inputRecord(A2, "") +
                             inputRecord(A3, p255) + inputRecord(A1, "hello");
    const std::vector<std::string> want = {boardFrame(A1, "\xaa\xbb"), boardFrame(A2, ""),
                                           boardFrame(A3, p255), boardFrame(A1, "hello")};
    const std::string req = post(body);
    Client c(port);
    for (size_t cut = 0; cut < req.size(); cut += (cut < 120 || cut > req.size() - 20) ? 1 : 7) {
        if (cut == 0) {
            c.send(req);
        } else {
            c.sendPieces({req.substr(0, cut), req.substr(cut)});
        }
        ASSERT_EQ(c.readResponse(), kOk) << "cut " << cut;
        const auto got = sentFrames();
        ASSERT_EQ(got.size(), want.size()) << "cut " << cut;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(hex(got[i]), hex(want[i])) << "record " << i << " cut " << cut;
        }
    }
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY);
}

// A buffer still holds the bytes of the packet it carried last: a record's frame has zero
// fill between its payload and the CRC word all the same.
TEST_F(Endpoint, FillBytesAreZeroInReusedBuffers) {
    for (PacketBuffer& b : pool.bufs) memset(PACKET_FRAME_8(&b.header), 0xEE, MAX_FRAME_BYTES);
    Client c(port);
    for (const std::string& payload : {std::string("\xaa\xbb"), std::string("\x01"),
                                       std::string("\x01\x02\x03\x04\x05"), std::string()}) {
        c.send(post(inputRecord(A1, payload)));
        ASSERT_EQ(c.readResponse(), kOk);
        BufHeader* b = pool.toBoardQueue.getBuf();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(hex(frameBytes(b)), hex(boardFrame(A1, payload))) << hex(payload);
        memset(PACKET_FRAME_8(b), 0xEE, MAX_FRAME_BYTES);  // for the next record
        pool.putBack(b);
    }
}

TEST_F(Endpoint, ShortRecordsFillTheEndOfTheAddress) {
    Client c(port);
    c.send(post(std::string("\x02\x10\x20", 3) + std::string("\x00", 1)));
    ASSERT_EQ(c.readResponse(), kOk);
    const auto got = sentFrames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex(got[0]), hex(boardFrame(std::string("\0\0\x10\x20", 4), "")));
    EXPECT_EQ(hex(got[1]), hex(boardFrame(std::string(4, '\0'), "")));
}

TEST_F(Endpoint, NoBodyIsAnsweredAtOnce) {
    Client c(port);
    c.send("POST /s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readResponse(), kOk);
    EXPECT_TRUE(sentFrames().empty());
}

// The body ends inside a record: the complete ones leave, the cut one's buffer goes back,
// and the bytes behind the body are the next request, not records.
TEST_F(Endpoint, BodyCutInsideARecordAndPipelinedRequest) {
    const std::string records = inputRecord(A1, "ab") + inputRecord(A2, "cdef");
    Client c(port);
    c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(records.size() - 2) +
           "\r\n\r\n" + records.substr(0, records.size() - 2) + kProbe);
    EXPECT_EQ(c.readResponse(), kOk);
    EXPECT_EQ(statusOf(c.readResponse()), "HTTP/1.1 404 Not Found");
    const auto got = sentFrames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got[0]), hex(boardFrame(A1, "ab")));
    EXPECT_EQ(pool.freeQueue.qty, BUF_QTY);
}

TEST_F(Endpoint, HeldRecordReturnsWhenTheClientLeaves) {
    {
        Client c(port);
        c.send("POST /s HTTP/1.1\r\nContent-Length: 100\r\n\r\n" +
               inputRecord(A1, "abc").substr(0, 4));
        EXPECT_TRUE(freeCountReaches(BUF_QTY - 1)) << "the record holds a buffer";
    }
    EXPECT_TRUE(poolWhole());
}

// HEAD "/s" announces what a GET would get now and takes nothing; the GET then takes every
// waiting packet, in order.
TEST_F(Endpoint, PollAnswersAllWaitingPacketsInOrder) {
    boardSends(A1, A2, "\x01\x02");
    boardSends(A2, A3, "z");
    boardSends(A3, A1, "0123456789");
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-type: application/octet-stream\r\n"
        "Content-Length:     40\r\n\r\n";
    Client c(port);
    c.send("HEAD /s?x=1 HTTP/1.1\r\n\r\nGET /s?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readBytes(head.size()), head);
    const std::string r = c.readResponse();
    EXPECT_EQ(headOf(r), head) << "the HEAD answer carried a body, or took packets";
    EXPECT_EQ(hex(bodyOf(r)), hex(responseRecord(A1, A2, "\x01\x02") + responseRecord(A2, A3, "z") +
                                  responseRecord(A3, A1, "0123456789")));
    EXPECT_TRUE(poolWhole());
    // Default answers to HEAD: the head of the GET answer, with its length, and no body.
    c.send("HEAD /s HTTP/1.1\r\n\r\nHEAD /nothing HTTP/1.1\r\n\r\n" + kProbe);
    const std::string plain = "\r\nContent-type: text/plain; charset=utf-8\r\nContent-Length:     ";
    const std::string bad = "HTTP/1.1 502 Bad Gateway" + plain + "15\r\n\r\n";
    const std::string missing = "HTTP/1.1 404 Not Found" + plain + "13\r\n\r\n";
    EXPECT_EQ(c.readBytes(bad.size(), 4), bad);
    EXPECT_EQ(c.readBytes(missing.size()), missing);
    EXPECT_EQ(bodyOf(c.readResponse()), "404 Not Found") << "the next answer is intact";
}

// A poll whose client has gone takes no packet: the next live poll gets it.
TEST_F(Endpoint, AbandonedPollLeavesThePacketsQueued) {
    {
        Client gone(port);
        gone.send("GET /s HTTP/1.1\r\n\r\n");
        usleep(100000);  // the poll is waiting
    }
    usleep(100000);
    boardSends(A1, A2, "kept");
    Client c(port);
    c.send("GET /s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(hex(bodyOf(c.readResponse())), hex(responseRecord(A1, A2, "kept")));
    EXPECT_TRUE(poolWhole());
}

TEST_F(Endpoint, PollWithoutPacketsIsBadGatewayWithinTwoSeconds) {
    Client c(port);
    c.send("GET /s HTTP/1.1\r\n\r\n");
    const std::string r = c.readResponse(4);
    EXPECT_EQ(statusOf(r), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(bodyOf(r), "502 Bad Gateway");
    c.send("GET /s/ HTTP/1.1\r\n\r\n");  // a file target, not the endpoint
    EXPECT_EQ(statusOf(c.readResponse(1)), "HTTP/1.1 404 Not Found");
}

// Several polls overlap while the board keeps sending: every answer holds exactly the
// records it announced, and every packet arrives exactly once.
TEST_F(Endpoint, OverlappingPollsDeliverEachPacketOnce) {
    constexpr int kPackets = 300;
    std::vector<std::string> bodies;
    std::mutex mu;
    std::atomic<bool> done{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i) {
        pollers.emplace_back([&] {
            Client c(port);
            while (!done) {
                c.send("GET /s HTTP/1.1\r\n\r\n");
                const std::string r = c.readResponse(5);
                if (statusOf(r) != "HTTP/1.1 200 OK") continue;
                std::lock_guard<std::mutex> lock(mu);
                bodies.push_back(bodyOf(r));
            }
        });
    }
    for (int i = 0; i < kPackets; ++i) {
        while (pool.freeQueue.qty < 2) usleep(100);
        const std::string payload = "p" + std::to_string(i);
        boardSends(A1, A2, payload);
        if (i % 7 == 0) usleep(1000);
    }
    std::set<std::string> seen;
    for (int wait = 0; wait < 500; ++wait) {
        {
            std::lock_guard<std::mutex> lock(mu);
            size_t n = 0;
            for (const auto& b : bodies) {
                for (size_t at = 0; at < b.size(); at += 9 + u8(b[at])) ++n;
            }
            if (n >= kPackets) break;
        }
        usleep(10000);
    }
    done = true;
    for (auto& t : pollers) t.join();
    for (const auto& b : bodies) {
        size_t at = 0;
        while (at < b.size()) {
            const u8 n = u8(b[at]);
            ASSERT_LE(at + 9 + n, b.size()) << "record cut";
            ASSERT_EQ(b.substr(at + 1, 8), A1 + A2) << "zero-filled or foreign record";
            EXPECT_TRUE(seen.insert(b.substr(at + 9, n)).second) << "duplicate";
            at += 9 + n;
        }
    }
    EXPECT_EQ(seen.size(), size_t(kPackets));
    EXPECT_TRUE(poolWhole());
}

// A record waits at most 10 s for a free buffer: then the rest of the body is discarded, the
// request is answered 502 and the connection ends; the records before it went out, and no
// buffer is lost.
TEST_F(Endpoint, RecordWaitsForABufferAtMostTenSeconds) {
    std::vector<BufHeader*> held;
    for (BufHeader* b; (b = pool.freeQueue.getBuf()) != nullptr;) held.push_back(b);
    for (int i = 0; i <= READER_RESERVE; ++i) {  // room for the first record only
        pool.putBack(held.back());
        held.pop_back();
    }
    Client c(port);
    const std::string body = inputRecord(A1, "one") + inputRecord(A2, "two");
    c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 20) + "\r\n\r\n" +
           body);
    const double start = nowSeconds();
    usleep(500000);
    c.send(std::string(20, 'x'));  // the rest of the body arrives while the record waits
    EXPECT_EQ(statusOf(c.readResponse(20)), "HTTP/1.1 502 Bad Gateway");
    EXPECT_GT(nowSeconds() - start, 9.9);
    EXPECT_LT(nowSeconds() - start, 15.0);
    EXPECT_TRUE(c.waitClosed(5));
    const std::vector<std::string> frames = sentFrames();
    ASSERT_EQ(frames.size(), 1u);
    for (BufHeader* b : held) pool.freeQueue.putBuf(b);
    EXPECT_TRUE(poolWhole());
    Client probe(port);
    probe.send(kProbe);
    EXPECT_EQ(statusOf(probe.readResponse()), "HTTP/1.1 404 Not Found");
}

// A body of more records than the pool holds takes every free buffer but the reader's
// reserve, and waits there for the ones the writer returns: the reader still finds a buffer.
TEST_F(Endpoint, RecordsLeaveTheReadersReserve) {
    std::string body;
    for (int i = 0; i < 2 * BUF_QTY; ++i) body += inputRecord(A1, "r" + std::to_string(i));
    Client c(port);
    c.send(post(body));
    ASSERT_TRUE(waitUntil([] { return pool.toBoardQueue.qty == BUF_QTY - READER_RESERVE; }, 5));
    usleep(100000);
    EXPECT_EQ(pool.freeQueue.qty, READER_RESERVE) << "a sender took the reader's reserve";
    EXPECT_EQ(pool.toBoardQueue.qty, BUF_QTY - READER_RESERVE);
    size_t sent = 0;
    std::string answer;
    for (const double end = nowSeconds() + 10; answer.empty() && nowSeconds() < end;) {
        sent += sentFrames().size();  // as the writer would, one buffer at a time coming back
        answer = c.readResponse(0.01);
    }
    EXPECT_EQ(answer, kOk);
    sent += sentFrames().size();
    EXPECT_EQ(sent, size_t(2 * BUF_QTY));
    EXPECT_TRUE(poolWhole());
}

// With the pool empty and 43 received packets waiting, a new record takes the oldest one.
TEST_F(Endpoint, FullPoolReusesTheOldestReceivedPacket) {
    std::vector<BufHeader*> held;
    for (int i = 0; i < BUF_QTY - 43; ++i) held.push_back(pool.freeQueue.getBuf());
    for (int i = 0; i < 43; ++i) boardSends(A1, A2, "r" + std::to_string(i));
    ASSERT_EQ(pool.freeQueue.qty, 0);
    Client c(port);
    c.send(post(inputRecord(A3, "new")));
    ASSERT_EQ(c.readResponse(), kOk);
    EXPECT_EQ(pool.fromBoardQueue.qty, 42);
    BufHeader* sent = pool.toBoardQueue.getBuf();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->length, 3);
    BufHeader* oldest = pool.fromBoardQueue.getBuf();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(PACKET_START_8(oldest)), 2), "r1");
}

// A waiting poll is woken by each packet's arrival: every one of many polls, answered while
// it waits, comes back at once with its packet, none with a 502.
TEST_F(Endpoint, WaitingPollIsWokenByEachPacket) {
    Client c(port);
    for (int i = 0; i < 50; ++i) {
        c.send("GET /s HTTP/1.1\r\n\r\n");
        usleep(static_cast<useconds_t>(i % 10) * 300);  // before and while the poll waits
        const double sent = nowSeconds();
        boardSends(A1, A2, "w" + std::to_string(i));
        const std::string r = c.readResponse(4);
        ASSERT_EQ(hex(bodyOf(r)), hex(responseRecord(A1, A2, "w" + std::to_string(i)))) << r;
        EXPECT_LT(nowSeconds() - sent, 0.5) << "poll " << i;
    }
    EXPECT_TRUE(poolWhole());
}

// A packet that arrives just as a poll gives up is not lost: that poll answers it, or it
// waits for the next one.
TEST_F(Endpoint, PacketArrivingAsAPollGivesUpIsKept) {
    Client c(port);
    for (int i = 0; i < 4; ++i) {
        // Align to a second of the wall clock, so the poll gives up close to a known moment.
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        usleep(static_cast<useconds_t>((1000000000L - now.tv_nsec) / 1000) + 20000);
        c.send("GET /s HTTP/1.1\r\n\r\n");
        // The poll gives up at the start of the second after next.
        clock_gettime(CLOCK_REALTIME, &now);
        const long toGiveUpUs = 2000000L - now.tv_nsec / 1000;
        usleep(static_cast<useconds_t>(toGiveUpUs - 3000 + i * 2000));  // -3, -1, +1, +3 ms
        const std::string payload = "edge" + std::to_string(i);
        boardSends(A1, A2, payload);
        std::string r = c.readResponse(4);
        if (statusOf(r) != "HTTP/1.1 200 OK") {
            ASSERT_EQ(statusOf(r), "HTTP/1.1 502 Bad Gateway") << r;
            c.send("GET /s HTTP/1.1\r\n\r\n");
            r = c.readResponse(1);
        }
        EXPECT_EQ(hex(bodyOf(r)), hex(responseRecord(A1, A2, payload))) << "offset " << i;
    }
    EXPECT_TRUE(poolWhole());
}

// A record waiting for a free buffer takes one as soon as it is returned, or as soon as the
// 43rd received packet makes the oldest one free to take.
TEST_F(Endpoint, RecordWaitingForABufferIsWokenByItsReturn) {
    struct Row {
        const char* what;
        bool byReceivedPacket;
    } rows[] = {{"buffer returned", false}, {"43rd packet received", true}};
    for (const Row& r : rows) {
        for (BufQueue* q : {&pool.toBoardQueue, &pool.fromBoardQueue, &pool.freeQueue})
            while (q->getBuf() != nullptr) {
            }
        std::vector<BufHeader*> held;
        for (int i = 0; i < BUF_QTY; ++i) held.push_back(&pool.bufs[i].header);
        for (int i = 0; i < READER_RESERVE; ++i) {  // the reader's: no record takes them
            pool.putBack(held.back());
            held.pop_back();
        }
        if (r.byReceivedPacket) {
            for (int i = 0; i < 42; ++i) {
                boardSends(A1, A2, "r" + std::to_string(i), held.back());
                held.pop_back();
            }
        }
        Client c(port);
        for (int i = 0; i < 3; ++i) {
            c.send(post(inputRecord(A3, "rec")));
            usleep(static_cast<useconds_t>(i) * 50000);  // the record waits, or is about to
            const double freed = nowSeconds();
            if (r.byReceivedPacket) {
                boardSends(A1, A2, "late" + std::to_string(i), held.back());
            } else {
                pool.freeQueue.putBuf(held.back());
            }
            held.pop_back();
            ASSERT_EQ(c.readResponse(4), kOk) << r.what;
            EXPECT_LT(nowSeconds() - freed, 0.5) << r.what << ", record " << i;
        }
        EXPECT_EQ(pool.freeQueue.qty, READER_RESERVE) << r.what;
        EXPECT_EQ(pool.fromBoardQueue.qty, r.byReceivedPacket ? 42 : 0) << r.what;
        EXPECT_EQ(sentFrames().size(), 3u) << r.what;
    }
}
