#include "serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netserial.h"
#include "print2console.h"
#include "push.h"

// Constructed in this order before main runs.
BufQueue sendSerialQueue;
// A record waiting for a free buffer may take the oldest received packet instead, once enough
// wait: so each received packet wakes the free queue's waiters too.
BufQueue rcvdSerialQueue(&freeSerialQueue);
BufQueue freeSerialQueue;
BufQueue forGetSerialQueue;

PacketBuffer bufsS[BUF_QTY];

void fillPool() {
    for (int i = BUF_QTY - 1; i >= 0; --i) freeSerialQueue.putBuf(&bufsS[i].header);
}

u32 crc32_table[256];

void crc32_init() {
    for (u32 i = 0; i < 256; ++i) {
        u32 r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ CRC32_POLY : r << 1;
        crc32_table[i] = r;
    }
}

u32 crc32_stm32(u32 init_crc, const u32* buf, int len) {
    // Bytes in memory order, so the result does not depend on the host's byte order.
    const u8* p = reinterpret_cast<const u8*>(buf);
    u32 crc = init_crc;
    for (; len > 3; len -= 4, p += 4) {
        for (int k = 3; k >= 0; --k) crc = (crc << 8) ^ crc32_table[(crc >> 24) ^ p[k]];
    }
    return crc;
}

void send2Serial(BufHeader* buf) {
    if (buf == nullptr) return;
    const u16 n = crcCoveredSize(buf->length);
    buf->reserved1 = 0x55;
    buf->reserved2 = 0xFF;
    buf->port = BOOT_PORT_NONE;
    u8* frame = PACKET_FRAME_8(buf);
    const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(frame), n);
    for (int k = 0; k < 4; ++k) frame[n + k] = static_cast<u8>(crc >> (8 * k));
    sendSerialQueue.putBuf(buf);
}

// ---- transport selection and start-up ----

ssize_t writerStub(const void*, size_t) { return -1; }
ssize_t readerStub(void*, size_t) { return -1; }
void waiterStub(int timeoutMs) {
    if (timeoutMs > 0) usleep(1000);
}
void readableStub(int) { usleep(LINK_READER_SLEEP_US); }

writerFunc doWrite = writerStub;
readerFunc doRead = readerStub;
waiterFunc doWaitWritable = waiterStub;
waiterFunc doWaitReadable = readableStub;

pthread_t ipThread;

namespace {
void startThread(void* (*body)(void*), void* arg) {
    const int rc = pthread_create(&ipThread, nullptr, body, arg);
    if (rc == 0) return;
    errno = rc;  // pthread_create reports through its result, perror reads errno
    perror("thread error");
    exit(1);
}

void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}
}  // namespace

void startPort(const char* port) {
    crc32_init();
    fillPool();
    if (port[0] == '/') {
        doWrite = writeSerial;
        doRead = readSerial;
        doWaitWritable = waitSerialWritable;
        doWaitReadable = waitSerialReadable;
        startSerial(port);
        startThread(serialKeeperFun, nullptr);
    } else {
        doWrite = writeSocket;
        doRead = readSocket;
        doWaitReadable = waitSocketReadable;
        initNetSerial();
        // The text itself, not a local of ours: this function returns before the thread reads it.
        startThread(BoardConnectThread, const_cast<char*>(port));
    }
    startThread(threadReadFun, nullptr);
    startThread(threadWriteFun, nullptr);
}

void* BoardConnectThread(void* par) {
    startSocket(par);
    for (;;) sleep(60);
}

// ---- writer thread ----

timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

u32 writerElapsedUs(const timespec& from, const timespec& to) {
    const long long sec = static_cast<long long>(to.tv_sec) - from.tv_sec;
    if (sec > 9) return LINK_ELAPSED_CAP;
    const long long ns = static_cast<long long>(to.tv_nsec) - from.tv_nsec;
    return static_cast<u32>(sec * 1000000 + ns / 1000);
}

namespace {
bool transientWriteError(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }
}  // namespace

int writeFrame(const u8* frame, int sndc, u32 patienceUs) {
    const timespec start = monotonicNow();
    while (sndc != 0) {
        errno = 0;  // a stale EAGAIN must not pass for this call's failure
        const ssize_t n = doWrite(frame, static_cast<size_t>(sndc));
        if (n >= sndc) return 0;
        if (n > 0) {
            frame += n;
            sndc -= static_cast<int>(n);
            continue;
        }
        if (n == 0) continue;
        const int err = errno;
        if (!transientWriteError(err)) return sndc;
        const u32 waited = writerElapsedUs(start, monotonicNow());
        if (waited >= patienceUs) return sndc;
        if (err != EINTR) doWaitWritable(static_cast<int>((patienceUs - waited + 999) / 1000));
    }
    return 0;
}

void writerTurn(WriterState& st) {
    const u32 delta = writerElapsedUs(st.tpS, st.now());
    if (delta < st.deltaSnd) return;  // the line is still busy with the previous frame
    BufHeader* buf = sendSerialQueue.getBuf();
    if (buf == nullptr) {
        if (delta > LINK_HEARTBEAT_US) send2Serial(heartBeat);  // leaves on a later turn
        return;
    }
    printSerialBuf(buf, 'W', 0);
    const int sndc = frameSize(buf->length);
    st.deltaSnd = pacingMicros(static_cast<u32>(sndc));
    st.tpS = st.now();  // pacing counts from the start of the write, not its end
    writeFrame(PACKET_FRAME_8(buf), sndc, LINK_WRITE_PATIENCE * st.deltaSnd);
    if (buf != heartBeat) freeSerialQueue.putBuf(buf);
}

namespace {
void sleepUs(u32 us) {
    const timespec d = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&d, nullptr);  // interrupted: the caller's turn checks the clock anyway
}
}  // namespace

void writerWait(const WriterState& st) {
    const u32 delta = writerElapsedUs(st.tpS, st.now());
    if (delta < st.deltaSnd) {
        sleepUs(st.deltaSnd - delta);
        return;
    }
    if (delta > LINK_HEARTBEAT_US) return;
    // Woken by send2Serial's put; the deadline is the first moment the heartbeat is due.
    const u32 toHeartbeat = LINK_HEARTBEAT_US + 1 - delta;
    sendSerialQueue.waitNonEmpty(BufQueue::Clock::now() + std::chrono::microseconds(toHeartbeat));
}

void* threadWriteFun(void*) {
    say("Writer started.");
    // The pacing sleep ends within a microsecond or so, not the default 50 us of timer slack:
    // a late start of each frame would cost throughput on a busy link.
    prctl(PR_SET_TIMERSLACK, 1000UL);  // nanoseconds
    WriterState st{monotonicNow(), 0, monotonicNow};
    for (;;) {
        writerWait(st);
        writerTurn(st);
    }
}

// ---- reader thread ----

BufHeader* rcvng = nullptr;

u32 readerElapsedMs(const timespec& from, const timespec& to) {
    const long long sec = static_cast<long long>(to.tv_sec) - from.tv_sec;
    if (sec > 9) return LINK_ELAPSED_CAP;
    return static_cast<u32>(sec * 1000 + to.tv_nsec / 1000000 - from.tv_nsec / 1000000);
}

namespace {
// Drops the bytes before the first 0x55 of the `n` bytes at `p`; returns how many remain.
ssize_t resync(u8* p, ssize_t n) {
    ssize_t skip = 0;
    while (skip < n && p[skip] != 0x55) ++skip;
    if (skip != 0 && skip < n) memmove(p, p + skip, static_cast<size_t>(n - skip));
    return n - skip;
}

// Puts the surplus bytes kept in t at the start of rcvng as the beginning of the next frame.
// They are searched for the sync byte like fresh ones: noise between two frames is no frame.
void restoreCarry(ReaderState& st) {
    u8* dst = PACKET_FRAME_8(rcvng);
    memcpy(dst, st.t, st.left);
    st.rcvdQty = static_cast<u16>(resync(dst, st.left));
    st.left = 0;
}

// Delivers the frame in rcvng when all its bytes are held; surplus goes on to the next one.
// Returns whether a frame left.
bool completeFrame(ReaderState& st) {
    const u16 need = frameSize(rcvng->length);
    if (st.rcvdQty < need) return false;
    st.left = static_cast<u16>(st.rcvdQty - need);
    if (st.left != 0) memcpy(st.t, PACKET_FRAME_8(rcvng) + need, st.left);
    st.rcvdQty = 0;
    printSerialBuf(rcvng, 'R', need);
    if (rcvng->length != 0) {  // length 0 is the board's heartbeat: keep the buffer
        pushPacket(rcvng);     // before the queue: a poll may take and reuse it from then on
        rcvdSerialQueue.putBuf(rcvng);
        rcvng = takeReaderBuffer();
    }
    if (rcvng != nullptr) restoreCarry(st);  // otherwise t keeps them until a buffer is free
    return true;
}

bool takeBuffer(ReaderState& st, const timespec& tp) {
    rcvng = takeReaderBuffer();
    if (rcvng == nullptr) return false;
    st.rcvdQty = 0;
    if (st.left != 0) {
        restoreCarry(st);
        st.tpR = tp;  // they waited for a buffer, not for the board: do not count it as a stall
    }
    return true;
}

void readMore(ReaderState& st) {
    u8* dst = PACKET_FRAME_8(rcvng) + st.rcvdQty;
    ssize_t n = doRead(dst, MAX_FRAME_BYTES - st.rcvdQty);
    if (n <= 0) return;  // tpR keeps its value: held bytes go on ageing
    st.tpR = st.now();   // after the read, so time blocked in it is not a stall
    if (st.rcvdQty == 0) n = resync(dst, n);
    st.rcvdQty = static_cast<u16>(st.rcvdQty + n);
}
}  // namespace

void readerTurn(ReaderState& st) {
    const timespec tp = st.now();
    // Every complete frame held, carried ones included, leaves before the transport is read
    // again: a read that blocks (a board server's receive) would hold them until more bytes
    // come, and the last one for ever.
    do {
        if (rcvng == nullptr && !takeBuffer(st, tp)) return;  // the carry waits for a buffer
    } while (completeFrame(st));
    // Only an unfinished frame is left, and it may have stalled.
    if (readerElapsedMs(st.tpR, tp) > LINK_STALL_MS) st.rcvdQty = 0;
    readMore(st);
}

void readerWait(const ReaderState& st) {
    if (rcvng == nullptr) {
        freeSerialQueue.waitNonEmpty();  // nothing is read while the pool is empty
        return;
    }
    if (st.rcvdQty == 0) {
        doWaitReadable(-1);  // searching: only bytes can change anything
        return;
    }
    if (st.rcvdQty >= frameSize(rcvng->length)) return;  // it leaves on the next turn
    // Waking one whole millisecond past the limit makes the truncated count exceed it.
    const u32 held = readerElapsedMs(st.tpR, st.now());
    doWaitReadable(held > LINK_STALL_MS ? 0 : static_cast<int>(LINK_STALL_MS + 1 - held));
}

void* threadReadFun(void*) {
    say("reader started.");
    ReaderState st{};
    st.now = monotonicNow;
    st.tpR = monotonicNow();
    for (;;) {
        readerTurn(st);
        readerWait(st);
    }
}

// ---- serial-device transport ----

int portfile = -1;

namespace {
// Whichever thread meets the loss closes the descriptor and the keeper opens a new one, so
// every use of portfile holds linkMu: no read or write may land on a descriptor number that
// meanwhile names something else. The calls made under it never block.
pthread_mutex_t linkMu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t linkUp = PTHREAD_COND_INITIALIZER;  // a device was opened again
const char* linkPath = nullptr;                    // opened again by this name: links follow
u32 linkDrops = 0;                                 // frames refused while down, in all

// 115200 8N1, no flow control, raw; VMIN/VTIME are moot on the non-blocking descriptor.
void setLine(termios& tty) {
    tty.c_iflag = 0;
    tty.c_oflag = 0;
    tty.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tty.c_lflag = 0;
    tty.c_cc[VMIN] = 4;
    tty.c_cc[VTIME] = 2;
    cfsetospeed(&tty, B115200);
    cfsetispeed(&tty, B115200);
}

// Errors after which the descriptor is of no more use: the device went away or was hung up.
bool lostError(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EBADF; }

// A non-blocking terminal read returns 0 only after a hang-up; poll confirms it.
bool hungUp(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Under linkMu: closes the lost device and says so once.
void dropDevice() {
    close(portfile);
    portfile = -1;
    printf("Board link lost: %s (%u frames dropped while down)\n", linkPath, linkDrops);
    fflush(stdout);
}

// Opens `port` for our use alone and sets the line; the descriptor, or -1 after printing
// the failure when `report`.
int openDevice(const char* port, bool report) {
    int fd = open(port, O_RDWR | O_NONBLOCK | O_NOCTTY);
    // Advisory, for programs that honour locks; TIOCEXCL below does not hold back root.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        fd = -1;
        errno = EBUSY;
    }
    if (fd < 0) {
        const int e = errno;
        if (report) printf("Error %i opening %s: %s\n", e, port, strerror(e));
        fflush(stdout);
        return -1;
    }
    termios tty;
    memset(&tty, 0, sizeof tty);
    if (tcgetattr(fd, &tty) != 0) {
        const int e = errno;
        if (report) printf("Error %i from tcgetattr: %s\n", e, strerror(e));
        fflush(stdout);
        close(fd);
        return -1;
    }
    setLine(tty);
    tcflush(fd, TCIFLUSH);  // bytes from before we listened belong to no frame of ours
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        if (report) printf("Error %i from tcsetattr\n", errno);
        fflush(stdout);
        close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL);  // further opens of the device fail with EBUSY
    return fd;
}

// Under linkMu, with no device open: waits for the keeper to open one, at most
// LINK_REOPEN_S, so that the reader sleeps instead of spinning while the device is away.
void awaitDevice() {
    if (linkPath == nullptr) return;  // no device was ever given: fail at once
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += LINK_REOPEN_S;
    while (portfile < 0) {
        if (pthread_cond_timedwait(&linkUp, &linkMu, &until) != 0) return;
    }
}
}  // namespace

void startSerial(const char* port) {
    const int fd = openDevice(port, true);
    pthread_mutex_lock(&linkMu);
    linkPath = port;
    portfile = fd;
    pthread_mutex_unlock(&linkMu);
    if (fd >= 0) say("Connected\n");
}

bool reopenSerial() {
    pthread_mutex_lock(&linkMu);
    const char* path = portfile < 0 ? linkPath : nullptr;
    pthread_mutex_unlock(&linkMu);
    if (path == nullptr) return false;
    // Outside the lock: a non-blocking open does not wait for the device, but the line
    // set-up may take a moment, and reads and writes must not wait for it.
    const int fd = openDevice(path, false);
    if (fd < 0) return false;
    pthread_mutex_lock(&linkMu);
    portfile = fd;  // only this thread opens after start-up, so nothing was opened meanwhile
    printf("Connected (%u frames dropped while down)\n", linkDrops);
    fflush(stdout);
    pthread_cond_broadcast(&linkUp);
    pthread_mutex_unlock(&linkMu);
    return true;
}

void* serialKeeperFun(void*) {
    // A thread of its own rather than a turn of the reader: the reader does not read while
    // the pool is empty, and the device must come back all the same. A second's sleep per
    // attempt is no busy wait, and while the link is up each wake-up only takes the lock.
    for (;;) {
        sleep(LINK_REOPEN_S);
        reopenSerial();
    }
}

ssize_t writeSerial(const void* buf, size_t count) {
    pthread_mutex_lock(&linkMu);
    ssize_t n = -1;
    int e = EBADF;  // no device: a hard failure, the writer must not wait for this
    if (portfile >= 0) {
        n = write(portfile, buf, count);
        e = errno;
    }
    // The writer abandons a frame at its first hard failure: one refusal is one frame.
    if (portfile < 0 || (n < 0 && lostError(e))) {
        if (linkPath != nullptr) ++linkDrops;
        if (portfile >= 0) dropDevice();
    }
    pthread_mutex_unlock(&linkMu);
    errno = e;
    return n;
}

ssize_t readSerial(void* buf, size_t count) {
    pthread_mutex_lock(&linkMu);
    if (portfile < 0) awaitDevice();
    ssize_t n = -1;
    int e = EBADF;
    if (portfile >= 0) {
        n = read(portfile, buf, count);
        e = errno;
        if ((n < 0 && lostError(e)) || (n == 0 && count != 0 && hungUp(portfile))) {
            dropDevice();
            n = -1;
            e = EBADF;
        }
    }
    pthread_mutex_unlock(&linkMu);
    errno = e;
    return n;
}

void waitSerialWritable(int timeoutMs) {
    pthread_mutex_lock(&linkMu);
    const int fd = portfile;
    pthread_mutex_unlock(&linkMu);
    if (fd < 0) return;  // the device is down: nothing to wait for
    // Without the lock, or reads would wait as long: should the device be lost meanwhile,
    // this is at worst a wait that ends early, and the next write finds the loss.
    pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, timeoutMs);
}

void waitSerialReadable(int timeoutMs) {
    const int noDevice = (timeoutMs < 0 || timeoutMs > static_cast<int>(LINK_NO_DEVICE_WAIT_MS))
                             ? static_cast<int>(LINK_NO_DEVICE_WAIT_MS)
                             : timeoutMs;
    // A reference of our own: while we wait, the writer may drop the device and its number
    // come to name another file, which we would then wait on for ever.
    pthread_mutex_lock(&linkMu);
    const int fd = portfile >= 0 ? dup(portfile) : -1;
    pthread_mutex_unlock(&linkMu);
    if (fd < 0) {
        usleep(static_cast<useconds_t>(noDevice) * 1000);
        return;
    }
    pollfd p = {fd, POLLIN, 0};
    // A hang-up stays reported: polling again at once would spin until the device is back.
    if (poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) == 0) {
        usleep(static_cast<useconds_t>(noDevice) * 1000);
    }
    close(fd);
}
