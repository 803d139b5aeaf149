// Frames per second that the writer puts on a pseudo-terminal board while the send queue is
// kept full, for the smallest and the largest frame, against the pacing bound
// 1e6 / (size x 88 + 7000). The link runs in process; the trace goes to /dev/null.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "loopback.h"
#include "link.h"

namespace {
std::atomic<unsigned long> received{0};
std::atomic<bool> feeding{false};
int master = -1;
u8 feedLength = 0;

// The board: reads everything and counts it.
void* drain(void*) {
    u8 b[8192];
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(master, b, sizeof b);
        if (n > 0) received += static_cast<unsigned long>(n);
    }
}

// A web client with endless work: queues packets as fast as the pool gives buffers.
void* feed(void*) {
    for (;;) {
        BufHeader* b = feeding ? pool.freeQueue.getBuf() : nullptr;
        if (b == nullptr) {
            usleep(200);
            continue;
        }
        b->length = feedLength;
        b->to.binAddress = 0x05100201u;
        b->from = b->to;
        sealAndQueue(b);
    }
}

void measure(int out, u8 length, double seconds) {
    const u16 size = frameSize(length);
    feedLength = length;
    feeding = true;
    usleep(500000);  // the queue fills and the writer settles into its pace
    const unsigned long before = received;
    const double t0 = nowSeconds();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const unsigned long bytes = received - before;
    const double t1 = nowSeconds();
    feeding = false;
    while (pool.toBoardQueue.qty != 0) usleep(10000);
    usleep(100000);
    const double fps = bytes / double(size) / (t1 - t0);
    const double bound = 1e6 / pacingMicros(size);
    dprintf(out, "frame %3u bytes: %7.2f frames/s, bound %7.2f frames/s, ratio %.3f\n", size, fps,
            bound, fps / bound);
}
}  // namespace

int main() {
    int slave;
    char path[128];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, path, &raw, nullptr) != 0) {
        perror("openpty");
        return 1;
    }
    const int out = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // the trace line of every frame would swamp the numbers

    startPort(path);
    pthread_t t;
    pthread_create(&t, nullptr, drain, nullptr);
    pthread_create(&t, nullptr, feed, nullptr);
    measure(out, 0, 4);
    measure(out, 255, 4);
    fflush(stdout);
    return 0;
}
