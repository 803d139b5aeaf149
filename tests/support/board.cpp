/*
 * Plays the board's side of the link for tests: it builds wire frames and carries bytes over a
 * pseudo-terminal or a loopback TCP connection. Both carriers share receiveFrom and sendAll, which
 * report trouble differently: a receive that times out or meets the end just returns, so the
 * caller checks the size, while a failed send throws. A LoopbackServer needs a successful accept
 * before it sends or receives.
 */
#include "board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "records.h"

namespace {
Immortal<FakeTransport> theFakeTransport;  // connection threads may still ask it at exit
}  // namespace
FakeTransport& fakeTransport = *theFakeTransport;

std::vector<u8> makeFrame(u8 length, u8 first, u32 crc) {
    std::vector<u8> f = {0x55, 0xFF, 0x00, length, 0x01, 0x02, 0x10, 0x05, 0x03, 0x04, 0x10, 0x05};
    // Payload bytes wrap from 255 to 0. With length 3, the 12 header bytes and payload make 15,
    // one zero fills up to 16, and the CRC word, lowest byte first, ends the frame at 20.
    for (int i = 0; i < length; ++i) f.push_back(static_cast<u8>(first + i));
    while (f.size() % 4 != 0) f.push_back(0);
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<u8>(crc >> (8 * k)));
    return f;
}

std::vector<u8> withRightCrc(std::vector<u8> frame) {
    // The frame must hold at least its four CRC bytes, or this subtraction wraps; the CRC covers
    // the header and zero fill too.
    const size_t n = frame.size() - 4;
    const u32 crc = boardCrc(frame.data(), n);
    for (size_t k = 0; k < 4; ++k) frame[n + k] = static_cast<u8>(crc >> (8 * k));
    return frame;
}

std::vector<u8> makeFrame(u8 length, u8 first) { return withRightCrc(makeFrame(length, first, 0)); }

std::vector<u8> heartBeatBytes() {
    return {0x55, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFE, 0xFE,
            0xFF, 0xFF, 0xFE, 0xFE, 0xE1, 0x03, 0x24, 0x08};
}

namespace {
void receiveFrom(int fd, std::vector<u8>& into, size_t atLeast, double seconds) {
    const double end = nowSeconds() + seconds;
    while (into.size() < atLeast) {
        const double rest = end - nowSeconds();
        if (rest <= 0) return;
        pollfd p = {fd, POLLIN, 0};
        // The added millisecond keeps a rest below 1 ms from becoming a zero timeout and a busy
        // loop. A timeout or interrupted poll goes round again, and the deadline above ends the
        // wait.
        if (poll(&p, 1, static_cast<int>(rest * 1000) + 1) <= 0) continue;
        u8 b[4096];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) return;
        into.insert(into.end(), b, b + n);
    }
}

void sendAll(int fd, const std::vector<u8>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("board write failed");
        done += static_cast<size_t>(n);
    }
}
}  // namespace

PtyBoard::PtyBoard() {
    // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt
    // binary frames.
    termios raw{};
    cfmakeraw(&raw);
    char name[128];
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    // A child process that inherited the master would keep the pair alive after closeMaster, and
    // no unplugging would be seen.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
}

PtyBoard::~PtyBoard() {
    if (master_ >= 0) close(master_);
    close(slave_);
}

void PtyBoard::closeMaster() {
    if (master_ >= 0) close(master_);
    // The -1 keeps the destructor from closing the descriptor a second time.
    master_ = -1;
}

void PtyBoard::send(const std::vector<u8>& bytes) { sendAll(master_, bytes); }

void PtyBoard::receive(std::vector<u8>& into, size_t atLeast, double seconds) {
    receiveFrom(master_, into, atLeast, seconds);
}

LoopbackServer::LoopbackServer(unsigned short port) {
    u16 bound = 0;
    listen_ = listenOnLoopback(port, 4, bound);
    if (listen_ < 0) throw std::runtime_error("loopback listener failed");
    port_ = bound;
}

void LoopbackServer::shrinkReceiveBuffer(int bytes) {
    // Inherited on accept. Small segments too, or the peer's send buffer grows with them.
    setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    const int mss = 536;
    setsockopt(listen_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
}

LoopbackServer::~LoopbackServer() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
}

bool LoopbackServer::accept(double seconds) {
    pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    // conn_ holds one connection, so drop an earlier one before accepting the next.
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
}

void LoopbackServer::drop(bool reset) {
    if (conn_ < 0) return;
    if (reset) {
        // Lingering switched on with zero seconds makes close send a reset and discard unsent
        // data.
        const linger l = {1, 0};
        setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(conn_);
    conn_ = -1;
}

void LoopbackServer::send(const std::vector<u8>& bytes) { sendAll(conn_, bytes); }

void LoopbackServer::receive(std::vector<u8>& into, size_t atLeast, double seconds) {
    receiveFrom(conn_, into, atLeast, seconds);
}

bool pointLinkAt(const std::string& link, const std::string& target) {
    const std::string tmp = link + ".new";
    // symlink fails on an existing name, so a leftover goes first; rename then replaces the link
    // atomically, with no moment when it is missing.
    unlink(tmp.c_str());
    return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0;
}
