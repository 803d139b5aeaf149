/*
 * Drives a server over one blocking connection, plain or TLS, and cuts its replies into responses.
 * A constructor that fails leaves fd_ at -1. What is received collects in pending_: fill() appends
 * one read, and the read methods take their result from the front and leave the rest for the next
 * call. sendSome() and recvSome() pick TLS or the bare socket, so the code above them serves both.
 * The free functions at the end split responses or make one request on a connection of their own.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loopback.h"

Client::Client(unsigned short port, From from, SocketShape shape) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Both sizes must be set before connect(), because the handshake announces the window scale
    // and the segment size to the peer.
    if (shape.receiveBytes > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &shape.receiveBytes, sizeof shape.receiveBytes);
    if (shape.segmentBytes > 0)
        setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &shape.segmentBytes, sizeof shape.segmentBytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from.host != 0) {  // every 127.x.y.z is this machine: a second client address
        // A host of 2 gives 127.0.0.2. The port is still 0 here, so the kernel picks the local
        // one.
        a.sin_addr.s_addr = htonl((127u << 24) | from.host);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int one = 1;
    // Small writes leave at once instead of waiting for an acknowledgement, which sendPieces()
    // needs to keep its pieces apart.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::Client(unsigned short port, const std::string& caFile, SocketShape shape)
    : Client(port, shape) {
    if (fd_ < 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    // SSL_VERIFY_PEER alone checks only the chain; this adds the check of whom the certificate
    // names, and must precede SSL_connect.
    SSL_set1_host(ssl_, "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    // The limit stays on the socket afterwards, so it bounds each later receive as well.
    const timeval tv = {10, 0};  // a handshake that hangs fails the test, not the run
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_connect(ssl_) != 1) close();
}

Client::~Client() { close(); }

// Clearing each handle lets the destructor follow an explicit close(). SSL_set_fd does not hand
// over the socket, so it is closed here. No TLS shutdown is sent: the peer just sees the TCP
// connection end.
void Client::close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long Client::sendSome(const char* data, size_t n) {
    if (ssl_ != nullptr) return SSL_write(ssl_, data, static_cast<int>(n));
    // A peer that has closed gives an error here rather than a SIGPIPE that would end the test
    // process.
    return ::send(fd_, data, n, MSG_NOSIGNAL);
}

long Client::recvSome(char* data, size_t n) {
    // Bytes TLS has decrypted already do not show as readable on the socket.
    if (ssl_ != nullptr) return SSL_read(ssl_, data, static_cast<int>(n));
    return recv(fd_, data, n, 0);
}

// Repeats after short writes. A failure drops the rest without a report, so the caller learns of
// it from the reply.
void Client::send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const long n = sendSome(bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

void Client::sendPieces(const std::vector<std::string>& pieces, int pauseMs) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) usleep(pauseMs * 1000);
        send(pieces[i]);
    }
}

// Adds at most one read to pending_; false on time-out, close or error. The rate is loaded once,
// so one call keeps to one rate even if throttle() changes it meanwhile.
bool Client::fill(double deadline) {
    const size_t rate = rate_.load();
    const double pause = rate > 0 ? std::min(readyAt_, deadline) - nowSeconds() : 0;
    if (pause > 0) usleep(static_cast<useconds_t>(pause * 1e6));
    const double left = deadline - nowSeconds();
    if (left <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    // Polling is skipped while TLS holds decrypted bytes. The added millisecond rounds up: 0.4 ms
    // left would otherwise become 0 and not wait at all.
    if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) &&
        poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
        return false;
    char b[65536];
    // A rate of 50000 allows 5000 bytes a read; a rate of 5 gives 0, raised to 1 so that reading
    // still advances.
    const size_t most = rate > 0 ? std::max<size_t>(std::min(rate / 10, sizeof b), 1) : sizeof b;
    const long n = recvSome(b, most);
    if (n <= 0) return false;
    // 5000 bytes at 50000 a second put the next read 0.1 s later. Taking the later of the two
    // times keeps an idle spell from earning a burst.
    if (rate > 0) readyAt_ = std::max(readyAt_, nowSeconds()) + static_cast<double>(n) / rate;
    pending_.append(b, static_cast<size_t>(n));
    return true;
}

std::string Client::readBytes(size_t n, double seconds) {
    const double deadline = nowSeconds() + seconds;
    while (pending_.size() < n && fill(deadline)) {
    }
    const std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
}

std::string Client::readResponse(double seconds) {
    const double deadline = nowSeconds() + seconds;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return "";
    }
    const std::string head = pending_.substr(0, end + 4);
    size_t body = 0;
    const char* cl = strstr(head.c_str(), "Content-Length:");
    // 15 is the length of "Content-Length:", and strtoul skips the space after it. Without the
    // header the body counts as 0 bytes.
    if (cl != nullptr) body = strtoul(cl + 15, nullptr, 10);
    while (pending_.size() < head.size() + body) {
        if (!fill(deadline)) return "";
    }
    // With a head of 80 bytes and a length of 12, 92 bytes are taken; anything after them belongs
    // to the next response. A time-out above leaves pending_ untouched.
    const std::string out = pending_.substr(0, head.size() + body);
    pending_.erase(0, out.size());
    return out;
}

bool Client::waitClosed(double seconds) {
    const double deadline = nowSeconds() + seconds;
    for (;;) {
        const double left = deadline - nowSeconds();
        if (left <= 0) return false;
        pollfd p = {fd_, POLLIN, 0};
        if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) &&
            poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            return false;
        char b[4096];
        const long n = recvSome(b, sizeof b);
        // An orderly end (0) and a reset (-1) both count as closed. Data that came first stays in
        // pending_ for later reads.
        if (n <= 0) return true;
        pending_.append(b, static_cast<size_t>(n));
    }
}

void vanish(Client& c, bool reset) {
    if (reset) {
        const linger l = {1, 0};  // the close sends a reset instead of an orderly end
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    c.close();
}

// Without an empty line the whole text counts as head, and bodyOf() gives an empty string.
std::string headOf(const std::string& r) {
    const size_t e = r.find("\r\n\r\n");
    return e == std::string::npos ? r : r.substr(0, e + 4);
}

std::string bodyOf(const std::string& r) {
    const size_t e = r.find("\r\n\r\n");
    return e == std::string::npos ? "" : r.substr(e + 4);
}

std::string statusOf(const std::string& r) { return r.substr(0, r.find("\r\n")); }

std::string postRecords(unsigned short port, const std::string& records, int timeoutS) {
    Client c(port);
    c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(records.size()) + "\r\n\r\n" +
           records);
    return c.readResponse(timeoutS);
}

long long statusFigure(unsigned short port, const char* pattern) {
    Client c(port);
    c.send("GET /status HTTP/1.1\r\n\r\n");
    const std::string body = bodyOf(c.readResponse(10));
    const char* percent = strchr(pattern, '%');
    // For "\"dropped\":%lld" this is 10. In the body {"dropped":7} that text is found at 1, and
    // sscanf reads 7 from there.
    const size_t fixed = percent != nullptr ? static_cast<size_t>(percent - pattern) : 0;
    const size_t at = body.find(std::string(pattern, fixed));
    long long n = -1;
    // Skipped fields such as %*d are not counted, so 1 means that the %lld was filled.
    if (at == std::string::npos || sscanf(body.c_str() + at, pattern, &n) != 1) return -1;
    return n;
}
