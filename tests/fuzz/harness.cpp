#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Web.h"
#include "link.h"

namespace {
// Held by the stand-in board while it works, and by the fuzz target while it counts the pool:
// the count never sees a buffer the board holds between two queues.
std::mutex boardTurn;
bool boardHeld = false;  // the fuzz target holds boardTurn; only its thread reads this

// Keeps one packet waiting for long polls and takes every packet sent, like a quick board.
void boardLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(boardTurn);
            for (BufHeader* b; (b = pool.toBoardQueue.getBuf()) != nullptr;) {
                pool.freeQueue.putBuf(b);
            }
            if (pool.fromBoardQueue.qty == 0) {
                BufHeader* b = pool.freeQueue.getBuf();
                if (b != nullptr) {
                    b->length = 3;
                    pool.fromBoardQueue.putBuf(b);
                }
            }
        }
        usleep(50);
    }
}

// The link's transport while the stand-in board works: always up, since POST "/s" takes no
// record while the link is down. No link thread runs, so nothing reads or writes through it.
class StandInTransport : public Transport {
  public:
    ssize_t write(const void*, size_t count) override { return static_cast<ssize_t>(count); }
    ssize_t read(void*, size_t) override { return 0; }
    void waitWritable(int) override {}
    void waitReadable(int) override {}
    bool up() override { return true; }
};

std::string makeRoot() {
    char tmpl[] = "/tmp/qg-fuzz-root-XXXXXX";
    std::string root = mkdtemp(tmpl);
    mkdir((root + "/u").c_str(), 0755);
    mkdir((root + "/dir").c_str(), 0755);
    for (const char* f : {"/u/index.htm", "/index.htm", "/a.txt", "/dir/b.css"}) {
        const int fd = open((root + f).c_str(), O_WRONLY | O_CREAT, 0644);
        if (write(fd, "content\n", 8) != 8) abort();
        close(fd);
    }
    return root;
}
}  // namespace

const std::string& fuzzRoot() {
    static const std::string root = makeRoot();
    return root;
}

void fuzzInit() {
    static bool done = false;
    if (done) return;
    done = true;
    crc32_init();
    pool.fill();
    boardLink.transport = new StandInTransport();  // never destroyed, like every transport
    rootDir = fuzzRoot().c_str();
    std::thread(boardLoop).detach();
}

int pauseBoardAndCountPool() {
    if (!boardHeld) boardTurn.lock();  // until resumeBoard; a second pause holds it already
    boardHeld = true;
    for (BufHeader* b; (b = pool.toBoardQueue.getBuf()) != nullptr;)
        pool.freeQueue.putBuf(b);
    for (BufHeader* b; (b = pool.fromBoardQueue.getBuf()) != nullptr;)
        pool.freeQueue.putBuf(b);
    return pool.freeQueue.qty;
}

void resumeBoard() {
    if (boardHeld) boardTurn.unlock();
    boardHeld = false;
}

FuzzConnection::FuzzConnection() { fd = open("/dev/null", O_WRONLY); }

FuzzConnection::~FuzzConnection() {
    closeSession();
    endConnection();
}

bool FuzzConnection::feed(const u8* data, size_t len) {
    const size_t room = MAX_BUF_SIZE - inLen;
    if (room == 0) return false;
    if (len > room) len = room;
    memcpy(inBuf + inLen, data, len);
    inLen = static_cast<u16>(inLen + len);
    process();
    return true;
}

void FuzzConnection::reset() {
    closeSession();
    endConnection();
    ending = false;
    inLen = 0;
    outLen = 0;
    fd = open("/dev/null", O_WRONLY);
}

void feedInPieces(FuzzConnection& conn, FuzzedDataProvider& in) {
    while (in.remaining_bytes() > 0) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string piece = in.ConsumeBytesAsString(n);
        if (!conn.feed(reinterpret_cast<const u8*>(piece.data()), piece.size())) return;
    }
}

void endAndCheckPool(FuzzConnection& conn) {
    conn.reset();
    if (pauseBoardAndCountPool() != BUF_QTY) abort();
    resumeBoard();
}
