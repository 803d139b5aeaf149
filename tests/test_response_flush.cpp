// The pieces of a response are written one by one but sent together: no answer may wait for
// the kernel's cork ceiling (200 ms) or for a later request. Measured over loopback against
// the real server in process; the bounds are generous, a held answer would miss them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Http.h"
#include "board.h"
#include "client.h"
#include "gateway.h"
#include "process.h"
#include "records.h"
#include "link.h"

namespace {
const std::string kProbe = "GET /nothing HTTP/1.1\r\n\r\n";

class Flush : public ::testing::Test {
  protected:
    void SetUp() override { port = freshGateway(); }
    unsigned short port;
};
}  // namespace

TEST_F(Flush, DefaultAnswersLeaveAtOnce) {
    Client c(port);
    ASSERT_TRUE(c.ok());
    const double t0 = nowSeconds();
    for (int i = 0; i < 50; ++i) {
        c.send(kProbe);
        ASSERT_EQ(statusOf(c.readResponse()), "HTTP/1.1 404 Not Found");
    }
    EXPECT_LT(nowSeconds() - t0, 2.0);  // held answers would take 50 x 200 ms
}

TEST_F(Flush, AnswerAheadOfALongPollIsNotHeldByIt) {
    double best = 10;
    for (int attempt = 0; attempt < 3 && best >= 0.15; ++attempt) {
        Client c(port);
        const double t0 = nowSeconds();
        c.send(kProbe + "GET /s HTTP/1.1\r\n\r\n");
        ASSERT_EQ(statusOf(c.readResponse()), "HTTP/1.1 404 Not Found");
        best = std::min(best, nowSeconds() - t0);
        EXPECT_EQ(statusOf(c.readResponse(5)), "HTTP/1.1 502 Bad Gateway");
    }
    EXPECT_LT(best, 0.15);
}

TEST_F(Flush, PollAnswerLeavesAtOnce) {
    double best = 10;
    for (int attempt = 0; attempt < 3 && best >= 0.15; ++attempt) {
        BufHeader* b = pool.freeQueue.getBuf();
        ASSERT_NE(b, nullptr);
        const std::string f = boardFrame("\x01\x02\x03\x04", "ab");
        memcpy(PACKET_FRAME_8(b), f.data(), f.size());
        pool.fromBoardQueue.putBuf(b);
        Client c(port);
        const double t0 = nowSeconds();
        c.send("GET /s HTTP/1.1\r\n\r\n");
        const std::string r = c.readResponse();
        ASSERT_EQ(statusOf(r), "HTTP/1.1 200 OK");
        EXPECT_EQ(bodyOf(r).size(), 2 + 9u);
        best = std::min(best, nowSeconds() - t0);
    }
    EXPECT_LT(best, 0.15);
}
