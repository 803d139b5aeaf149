#pragma once
// Stand-ins for the board side of the link: a pseudo-terminal pair and a loopback TCP board
// server, plus a builder of wire frames.
#include <string>
#include <vector>

#include "boot.h"
#include "loopback.h"
#include "link.h"

// A board-link transport made of plain functions, for tests that fake one side of it; each
// one not given behaves as before a transport is chosen (noTransport).
struct FakeTransport : Transport {
    ssize_t (*onWrite)(const void* buf, size_t count) = nullptr;
    ssize_t (*onRead)(void* buf, size_t count) = nullptr;
    void (*onWaitWritable)(int timeoutMs) = nullptr;
    void (*onWaitReadable)(int timeoutMs) = nullptr;
    bool linkUp = true;  // a fake board is there unless a case says otherwise

    ssize_t write(const void* buf, size_t count) override {
        return onWrite ? onWrite(buf, count) : noTransport.write(buf, count);
    }
    ssize_t read(void* buf, size_t count) override {
        return onRead ? onRead(buf, count) : noTransport.read(buf, count);
    }
    void waitWritable(int timeoutMs) override {
        onWaitWritable ? onWaitWritable(timeoutMs) : noTransport.waitWritable(timeoutMs);
    }
    void waitReadable(int timeoutMs) override {
        onWaitReadable ? onWaitReadable(timeoutMs) : noTransport.waitReadable(timeoutMs);
    }
    bool up() override { return linkUp; }
};
// The link's transport in cases that run no link threads: resetLink makes it a fresh one.
extern FakeTransport& fakeTransport;

// Wire frame of `length` payload bytes: 55 FF, content 0, the length, addresses, payload
// bytes counting up from `first`, zero fill, and the right CRC word, as a board sends it.
std::vector<u8> makeFrame(u8 length, u8 first = 1);
// The same frame with `crc` as its CRC word, right or not.
std::vector<u8> makeFrame(u8 length, u8 first, u32 crc);
// `frame` (a whole wire frame) with its CRC word made right for the bytes before it.
std::vector<u8> withRightCrc(std::vector<u8> frame);

// The 16 bytes of the heartbeat as they travel.
std::vector<u8> heartBeatBytes();

// Points the symbolic link `link` at `target` in one step, as udev replaces a by-id link, so
// a gateway started on the link finds its board gone and back; false when it could not.
bool pointLinkAt(const std::string& link, const std::string& target);

// A pseudo-terminal pair in raw mode: the gateway opens `path()` like a serial device and the
// test plays the board on the master side. Both descriptors close on exec.
class PtyBoard {
  public:
    PtyBoard();
    ~PtyBoard();
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    void send(const std::vector<u8>& bytes);
    // Reads whatever arrives within `seconds` and appends it to `into`; stops early once
    // `into` holds `atLeast` bytes.
    void receive(std::vector<u8>& into, size_t atLeast, double seconds);
    // Closes the board's side, as when the device is unplugged; the gateway's end stays open.
    void closeMaster();

  private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// A TCP listener on 127.0.0.1 playing the board server.
class LoopbackServer {
  public:
    explicit LoopbackServer(unsigned short port = 0);  // 0: any free port
    ~LoopbackServer();
    unsigned short port() const { return port_; }
    // Gives the connections to come a receive buffer of about `bytes` (the system may round
    // it up), so that a peer that sends to a server that does not read is held up soon.
    void shrinkReceiveBuffer(int bytes);
    // Accepts one connection within `seconds`; returns whether one came.
    bool accept(double seconds);
    void send(const std::vector<u8>& bytes);
    // As PtyBoard::receive, on the accepted connection.
    void receive(std::vector<u8>& into, size_t atLeast, double seconds);
    // Ends the accepted connection: an orderly close, or a reset (SO_LINGER 0).
    void drop(bool reset);

  private:
    int listen_ = -1, conn_ = -1;
    unsigned short port_ = 0;
};
