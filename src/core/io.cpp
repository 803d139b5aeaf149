/*
 * Both functions pass their system call to one loop, which repeats it until every byte is taken or
 * it fails.
 */
#include "io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
template <typename Put>
size_t putAll(const void* data, size_t len, Put put) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = put(p + done, len - done);
        // Interrupted before any byte moved, so the same range is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // took nothing: no room
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // With 10 bytes, 4 taken and then an error, this returns 4.
    return done;
}
}  // namespace

size_t writeAll(int fd, const void* data, size_t len) {
    return putAll(data, len, [fd](const char* p, size_t n) { return write(fd, p, n); });
}

size_t sendAll(int fd, const void* data, size_t len, int flags) {
    return putAll(data, len,
                  [fd, flags](const char* p, size_t n) { return send(fd, p, n, flags | MSG_NOSIGNAL); });
}
