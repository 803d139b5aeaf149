#pragma once
// A blocking loopback TCP client for driving the gateway with exact bytes, in plain TCP or
// over TLS.
#include <openssl/ssl.h>

#include <atomic>

#include <string>
#include <vector>

// A loopback source address 127.0.0.HOST for a client (0: the one the system picks), so that
// one test can be clients of several addresses.
struct From {
    unsigned char host;
};

// What the client's socket is given before it connects; 0 leaves the system's choice. A small
// receive buffer and small segments make a slow link, whose peer's buffers fill soon.
struct SocketShape {
    int receiveBytes = 0;
    int segmentBytes = 0;
};

class Client {
  public:
    // Connects to 127.0.0.1:`port`; ok() tells whether it worked.
    explicit Client(unsigned short port, SocketShape shape = {}) : Client(port, From{0}, shape) {}
    // The same from the source address `from`.
    Client(unsigned short port, From from, SocketShape shape = {});
    // The same over TLS, trusting the certificates of `caFile` (PEM) for 127.0.0.1; ok() is
    // false when the handshake failed.
    Client(unsigned short port, const std::string& caFile, SocketShape shape = {});
    ~Client();
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void send(const std::string& bytes);
    // Sends the pieces one by one with a pause between them, so that the server sees them
    // in separate reads.
    void sendPieces(const std::vector<std::string>& pieces, int pauseMs = 5);
    // Reads one HTTP response: head, then a Content-Length body. Empty on time-out or close.
    std::string readResponse(double seconds = 10);
    // Reads exactly `n` bytes; fewer on time-out or close.
    std::string readBytes(size_t n, double seconds = 5);
    // From now on reads take at most `bytesPerSecond` on average, a tenth of it at a time, as
    // a slow link does; 0 lifts the limit. Another thread may call it while this one reads.
    void throttle(size_t bytesPerSecond) { rate_ = bytesPerSecond; }
    // Waits for the peer to close; true when it did within `seconds`.
    bool waitClosed(double seconds);
    void close();

  private:
    bool fill(double deadline);
    // One send or receive, over TLS when there is a session.
    long sendSome(const char* data, size_t n);
    long recvSome(char* data, size_t n);
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string pending_;
    std::atomic<size_t> rate_{0};  // bytes a second reads may take, 0 for no limit
    double readyAt_ = 0;           // nowSeconds() from which the next throttled read may go
};

// Closes `c` as a client that vanishes: an orderly end, or with `reset` a reset (SO_LINGER 0)
// that drops whatever is still unsent or unread.
void vanish(Client& c, bool reset);

// The head of a response up to and including the empty line; the body follows it.
std::string headOf(const std::string& response);
std::string bodyOf(const std::string& response);
// First line of a response without its line end, e.g. "HTTP/1.1 404 Not Found".
std::string statusOf(const std::string& response);

// POSTs `records` to /s of the gateway on 127.0.0.1:`port` on a connection of its own; the
// response, empty when none came within 10 s.
std::string postRecords(unsigned short port, const std::string& records, int timeoutS = 10);

// The number the scanf `pattern` (one %lld, fixed text before the first %) reads in the
// body of GET /status from the gateway at 127.0.0.1:`port`, from where that fixed text is
// found; -1 when it is not there. "\"live\":{\"subscribers\":%*d,\"dropped\":%lld"
long long statusFigure(unsigned short port, const char* pattern);
