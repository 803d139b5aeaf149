// The whole gateway as users run it: the real executable between a pseudo-terminal board and
// real HTTP clients (curl and raw sockets).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "client.h"
#include "process.h"
#include "records.h"

namespace {
// Runs the gateway executable as a child process and checks both of its sides: bytes a
// pseudo-terminal board sends or receives, and HTTP requests made by curl or a plain socket
// client. The fixture gives each test its own gateway, port and temporary directory. Tests compare
// the frames or response bodies, then the trace the gateway prints, which also shows whether its
// buffers came back.
const std::string A1 = "\x01\x02\x03\x04", A2 = "\x05\x06\x07\x08", A3 = "\x10\x20\x30\x40";

bool haveCurl() { return system("command -v curl >/dev/null 2>&1") == 0; }

// The frames other than heartbeats in the byte stream the gateway wrote to the board.
std::vector<std::string> dataFrames(const std::vector<u8>& s) {
    const std::vector<u8> hb = heartBeatBytes();
    std::vector<std::string> out;
    // The stream must start on a frame boundary, since each step trusts the length in a frame's
    // fourth byte. The bound keeps that byte readable, and a frame cut off at the end is dropped.
    for (size_t at = 0; at + 4 <= s.size();) {
        const size_t size = frameSize(s[at + 3]);
        if (at + size > s.size()) break;
        if (!std::equal(hb.begin(), hb.end(), s.begin() + long(at))) {
            out.emplace_back(s.begin() + long(at), s.begin() + long(at + size));
        }
        at += size;
    }
    return out;
}

std::vector<u8> bytesOf(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

class Gateway : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/qg-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
        port = freeLoopbackPort();
        gw = std::make_unique<Process>(
            QUILLGATE_BIN, std::vector<std::string>{board.path(), std::to_string(port), dir});
        ASSERT_TRUE(gw->waitFor("Writer started.", 10)) << gw->out();
        usleep(100000);
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    // Without -f, curl exits 0 even on an HTTP error status, so callers must compare the body to
    // notice a refusal.
    std::string curl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-s"};
        all.insert(all.end(), args.begin(), args.end());
        Process c("/usr/bin/curl", all);
        EXPECT_EQ(c.waitExit(10), 0);
        return c.out();
    }
    // The last queue-count group the trace printed reports the whole pool once the link is
    // idle: the reader holds one buffer, the other 84 are free.
    bool poolWholeInTrace() {
        for (int i = 0; i < 30; ++i) {
            usleep(100000);
            // This text is not expected; the short wait is there to take in new trace output.
            gw->waitFor("\x01", 0.01);
            const std::string& o = gw->out();
            const size_t s = o.rfind(" s0r");
            const size_t f = o.rfind('f');
            // The last f must follow the last " s0r", or the count belongs to an older group. A
            // half-printed group, or a packet traced later with an ff in it, fails the match and
            // the loop tries again.
            if (s != std::string::npos && f > s && o.compare(f, 4, "f84 ") == 0) return true;
        }
        return false;
    }
    // Members are destroyed in reverse order, so gw goes before the board whose terminal it was
    // given.
    PtyBoard board;
    std::string dir, base;
    unsigned short port;
    std::unique_ptr<Process> gw;
};
}  // namespace

TEST_F(Gateway, CurlPostReachesTheBoardAsSealedFrames) {
    if (!haveCurl()) GTEST_SKIP() << "curl not installed";
    // The cases span the record sizes: 251 data bytes and the 4-byte address make 255, the most a
    // one-byte length can hold.
    const std::string records =
        inputRecord(A1, "\xaa\xbb") + inputRecord(A2, "") + inputRecord(A3, std::string(251, 'z'));
    std::ofstream(dir + "/records.bin", std::ios::binary) << records;
    EXPECT_EQ(curl({"--data-binary", "@" + dir + "/records.bin", base + "/s"}), "200 OK");
    std::vector<u8> got;
    // The last term leaves room for heartbeats mixed in with the three frames; dataFrames drops
    // them.
    board.receive(got, 20 + 16 + 272 + 64, 3);
    const auto frames = dataFrames(got);
    ASSERT_EQ(frames.size(), 3u) << hex(std::string(got.begin(), got.end()));
    EXPECT_EQ(hex(frames[0]), hex(boardFrame(A1, "\xaa\xbb")));
    EXPECT_EQ(hex(frames[1]), hex(boardFrame(A2, "")));
    EXPECT_EQ(hex(frames[2]), hex(boardFrame(A3, std::string(251, 'z'))));
    EXPECT_TRUE(gw->waitFor(" W   55  ff  00  02  01  02  03  04  01  02  03  04  aa  bb", 2));
}

TEST_F(Gateway, CurlCollectsWhatTheBoardSent) {
    if (!haveCurl()) GTEST_SKIP() << "curl not installed";
    board.send(
        bytesOf(boardFrame(A1, "\x01\x02") + boardFrame(A2, "z") + boardFrame(A3, "0123456789")));
    // Gives the gateway time to read all three frames, so that one GET collects them together.
    usleep(200000);
    const std::string body = curl({base + "/s"});
    EXPECT_EQ(hex(body), hex(responseRecord(A1, A1, "\x01\x02") + responseRecord(A2, A2, "z") +
                             responseRecord(A3, A3, "0123456789")));
    EXPECT_TRUE(gw->waitFor(" G   55  ff  00  0a  10  20  30  40", 2));
    EXPECT_NE(gw->out().find(" R   55  ff  00  01  05  06  07  08"), std::string::npos);
    EXPECT_TRUE(poolWholeInTrace());
}

TEST_F(Gateway, CurlUploadsAndDownloadsFiles) {
    if (!haveCurl()) GTEST_SKIP() << "curl not installed";
    std::ofstream(dir + "/src.txt") << "hello board\n";
    // With -T curl would send PUT, hence the explicit POST. The target's name differs from the
    // source's because both lie in the gateway's directory.
    EXPECT_EQ(curl({"-X", "POST", "-T", dir + "/src.txt", base + "/copy.txt"}), "200 OK");
    EXPECT_EQ(curl({base + "/copy.txt"}), "hello board\n");
}

// Clients that vanish mid-record, mid-poll and mid-answer leave no buffer behind.
TEST_F(Gateway, PoolIsWholeAfterClientsVanish) {
    {
        Client c(port);
        // Five of the 50 promised bytes arrive: the record's length and address, but none of its
        // data.
        c.send("POST /s HTTP/1.1\r\nContent-Length: 50\r\n\r\n" +
               inputRecord(A1, "abcdef").substr(0, 5));
        usleep(50000);
    }
    {
        Client c(port);
        c.send("GET /s HTTP/1.1\r\n\r\n");
        usleep(50000);
        // The GET is already waiting when these frames arrive, and its client leaves without
        // reading the answer.
        for (int i = 0; i < 5; ++i) board.send(bytesOf(boardFrame(A2, std::string(200, 'p'))));
        usleep(50000);
    }
    {
        Client c(port);
        c.send("POST /s HTTP/1.1\r\nContent-Length: 8\r\n\r\n" + inputRecord(A3, "xyz"));
        EXPECT_EQ(bodyOf(c.readResponse()), "200 OK");
    }
    usleep(1500000);  // the received packets are collected or still wait; take them
    Client c(port);
    c.send("GET /s HTTP/1.1\r\n\r\n");
    // The answer is not checked, as it may or may not carry packets; the request only empties the
    // queue before the count.
    c.readResponse(3);
    EXPECT_TRUE(poolWholeInTrace())
        << gw->out().substr(gw->out().size() > 600 ? gw->out().size() - 600 : 0);
}
