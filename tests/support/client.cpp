#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "loopback.h"

Client::Client(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Client::send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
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

bool Client::fill(double deadline) {
    const double left = deadline - nowSeconds();
    if (left <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return false;
    char b[65536];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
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
    if (cl != nullptr) body = strtoul(cl + 15, nullptr, 10);
    while (pending_.size() < head.size() + body) {
        if (!fill(deadline)) return "";
    }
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
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return false;
        char b[4096];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) return true;
        pending_.append(b, static_cast<size_t>(n));
    }
}

std::string headOf(const std::string& r) {
    const size_t e = r.find("\r\n\r\n");
    return e == std::string::npos ? r : r.substr(0, e + 4);
}

std::string bodyOf(const std::string& r) {
    const size_t e = r.find("\r\n\r\n");
    return e == std::string::npos ? "" : r.substr(e + 4);
}

std::string statusOf(const std::string& r) { return r.substr(0, r.find("\r\n")); }
