// Plain HTTP on the TLS port: the request head's Host field, and the answer that names the
// port's https address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TlsRelay.h"

namespace {
constexpr size_t PLAIN_HEAD_BYTES = 4096;  // of a plain HTTP request, read for its Host field

// The request head's `n` bytes at `head` hold a whole head.
bool headComplete(const char* head, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        if (head[i] != '\n') continue;
        if (head[i - 1] == '\n' || (i >= 2 && head[i - 1] == '\r' && head[i - 2] == '\n'))
            return true;
    }
    return false;
}

// The host of a Host value (`n` bytes at `v`, blanks around it removed): a name of letters,
// digits, dots and hyphens, or a bracketed IPv6 literal, each with an optional ":PORT" that
// is dropped. Copies it to `out` (`room` bytes); false for anything else.
bool saneHost(const char* v, size_t n, char* out, size_t room) {
    size_t end = 0;
    if (n > 0 && v[0] == '[') {
        end = 1;
        while (end < n && (isxdigit(static_cast<unsigned char>(v[end])) != 0 || v[end] == ':' ||
                           v[end] == '.'))
            ++end;
        if (end == 1 || end >= n || v[end] != ']') return false;
        ++end;
    } else {
        while (end < n &&
               (isalnum(static_cast<unsigned char>(v[end])) != 0 || v[end] == '.' || v[end] == '-'))
            ++end;
        if (end == 0) return false;
    }
    if (end < n) {  // only a port may follow
        if (v[end] != ':' || end + 1 == n || n - end > 6) return false;
        for (size_t i = end + 1; i < n; ++i)
            if (isdigit(static_cast<unsigned char>(v[i])) == 0) return false;
    }
    if (end >= room) return false;
    memcpy(out, v, end);
    out[end] = 0;
    return true;
}

// The host the one Host field of the head's `n` bytes names, into `out`; false when there
// is none, more than one, or one that is not sane.
bool hostOf(const char* head, size_t n, char* out, size_t room) {
    int found = 0;
    const char* line = static_cast<const char*>(memchr(head, '\n', n));  // past the request line
    while (line != nullptr) {
        ++line;
        const size_t left = n - static_cast<size_t>(line - head);
        const char* end = static_cast<const char*>(memchr(line, '\n', left));
        size_t len = end != nullptr ? static_cast<size_t>(end - line) : left;
        if (len > 0 && line[len - 1] == '\r') --len;
        if (len > 5 && strncasecmp(line, "host:", 5) == 0) {
            size_t from = 5;
            while (from < len && (line[from] == ' ' || line[from] == '\t')) ++from;
            while (len > from && (line[len - 1] == ' ' || line[len - 1] == '\t')) --len;
            if (++found > 1 || !saneHost(line + from, len - from, out, room)) return false;
        }
        line = end;
    }
    return found == 1;
}

}  // namespace

void answerPlainHttp(const TlsRelay& r, long long deadline) {
    char head[PLAIN_HEAD_BYTES];
    size_t n = 0;
    while (n < sizeof head && !headComplete(head, n)) {
        const ssize_t got = recv(r.tcp, head + n, sizeof head - n, MSG_DONTWAIT);
        if (got > 0) {
            n += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR) ||
                   !waitClient(r, POLLIN, deadline)) {
            break;
        }
    }
    sockaddr_storage self{};
    socklen_t selfLen = sizeof self;
    getsockname(r.tcp, reinterpret_cast<sockaddr*>(&self), &selfLen);
    const bool v6 = self.ss_family == AF_INET6;
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(self);
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(self);
    char host[264];
    if (!hostOf(head, n, host, sizeof host)) {
        char addr[INET6_ADDRSTRLEN] = "?";
        inet_ntop(self.ss_family, v6 ? static_cast<const void*>(&a6.sin6_addr) : &a4.sin_addr, addr,
                  sizeof addr);
        snprintf(host, sizeof host, v6 ? "[%s]" : "%s", addr);
    }
    char body[320], answer[448];
    const int bodyLen = snprintf(body, sizeof body, "This port speaks HTTPS: https://%s:%u/", host,
                                 static_cast<unsigned>(ntohs(v6 ? a6.sin6_port : a4.sin_port)));
    const int len = snprintf(answer, sizeof answer,
                             "HTTP/1.1 400 Bad Request\r\nContent-type: text/plain; charset=utf-8"
                             "\r\nContent-Length: %d\r\n\r\n%s",
                             bodyLen, body);
    send(r.tcp, answer, static_cast<size_t>(len), MSG_NOSIGNAL);  // an empty socket takes it
    shutdown(r.tcp, SHUT_WR);
    // What the client sends on is read and dropped until it closes: a close with bytes unread
    // would reset the connection, and the reset could take the answer with it.
    while (waitClient(r, POLLIN, deadline)) {
        const ssize_t got = recv(r.tcp, head, sizeof head, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
}
