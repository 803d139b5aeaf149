// Web clients that go away or stop taking data while an answer is being written: the process
// survives without ignoring SIGPIPE itself, and the connection and its slot are given up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Http.h"
#include "Web.h"
#include "board.h"
#include "client.h"
#include "gateway.h"
#include "process.h"
#include "link.h"

namespace {
const std::string kSmall = "small answer";
const off_t kBigBytes = 64 << 20;  // far more than any socket buffers hold

class SendFaults : public ::testing::Test {
  protected:
    // One server for the whole executable: its threads and slots outlive every case.
    static void SetUpTestSuite() {
        static char tmpl[] = "/tmp/qg-send-XXXXXX";
        root = mkdtemp(tmpl);
        std::ofstream(root + "/small.txt") << kSmall;
        const int f = open((root + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(f, kBigBytes), 0);  // sparse: made at once
        close(f);
        rootDir = tmpl;
        pool.fill();
        port = freeLoopbackPort();
        Http::initHttp(port);
    }
    static void TearDownTestSuite() { system(("rm -rf " + root).c_str()); }

    // Asks for the small file until a slot takes the request; the seconds it took, or -1.
    static double servedWithin(double seconds) {
        const double start = nowSeconds();
        while (nowSeconds() - start < seconds) {
            Client c(port);
            c.send("GET /small.txt HTTP/1.1\r\n\r\n");
            if (bodyOf(c.readResponse(4)) == kSmall) return nowSeconds() - start;
        }
        return -1;
    }
    static std::string root;
    static unsigned short port;
};
std::string SendFaults::root;
unsigned short SendFaults::port;
}  // namespace

// The default SIGPIPE action ends the process on a send to a connection its peer has reset.
// The library must not rely on its program to ignore the signal.
TEST_F(SendFaults, ClientLeavingMidAnswerDoesNotEndTheProcess) {
    signal(SIGPIPE, SIG_DFL);
    // Every slot, so that the next client is served only once a send has failed.
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        Client c(port);
        c.send("GET /big.bin HTTP/1.1\r\n\r\n");
        // Gone before the answer: the server's end is half-closed, its first send is answered
        // with a reset, and the send after that fails with EPIPE.
        c.close();
    }
    EXPECT_GE(servedWithin(20), 0) << "the gateway serves the next client";
}

// Ten clients that ask for a big file and never read hold every slot only until their sends
// time out: then their connections end, the next client is served and the pool is whole.
TEST_F(SendFaults, ClientsThatStopReadingLoseTheirSlotsAtTheSendTimeOut) {
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < MAX_SESSION_NUM; ++i) {
        stalled.emplace_back(new Client(port));
        stalled.back()->send("GET /big.bin HTTP/1.1\r\n\r\n");
    }
    const double start = nowSeconds();
    const double took = servedWithin(25);
    EXPECT_GE(took, 0) << "an eleventh client is served";
    EXPECT_GT(took, MAX_SEND_TIMEOUT - 3) << "the ten held their slots until the time-out";
    for (auto& c : stalled) EXPECT_TRUE(c->waitClosed(25)) << "the connection is ended";
    EXPECT_LT(nowSeconds() - start, 25);
    EXPECT_TRUE(poolWhole(1));
}
