/*
 * Opens a loopback TCP connection, writes bytes to it and reads back one HTTP response, all on a
 * bare descriptor that the caller owns. Nothing is kept between calls, so each read starts with an
 * empty buffer.
 */
#include "rawsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "loopback.h"

int connectWithin(unsigned short port, double seconds, int rcvbuf) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const timeval tv = {static_cast<time_t>(seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds a blocking connect
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        // The kernel may take only part of the bytes, so the next send continues from here.
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string readResponseFrom(int fd, double seconds, bool* closed) {
    const double end = nowSeconds() + seconds;
    std::string got;
    *closed = false;
    for (;;) {
        const size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t cl = got.find("Content-Length:");
            // A missing header gives npos, which is not below head, so the body counts as 0; so
            // does a match inside the body. 15 is the length of "Content-Length:".
            const size_t body = cl < head ? strtoul(got.c_str() + cl + 15, nullptr, 10) : 0;
            if (got.size() >= head + 4 + body) return got.substr(0, head + 4 + body);
        }
        const double left = end - nowSeconds();
        if (left <= 0) return "";
        pollfd p = {fd, POLLIN, 0};
        // Adding 1 ms keeps a remainder below one millisecond from becoming a zero timeout that
        // spins; the deadline check above ends the loop.
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char b[8192];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            *closed = true;
            return "";
        }
        got.append(b, static_cast<size_t>(n));
    }
}
