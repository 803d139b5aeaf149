// Opening a settings file that is a regular file, without ever blocking in the open.
#include "regularfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FILE* openRegularFile(const char* path, const char** why) {
    static const char notRegular[] = "not a regular file";
    struct stat st;
    if (stat(path, &st) != 0) {
        *why = strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {  // a device is never opened: its open may have effects
        *why = notRegular;
        return nullptr;
    }
    // Non-blocking: a FIFO put in its place since the stat opens at once, and fstat tells.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = notRegular;
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");  // reads of a regular file ignore O_NONBLOCK
    if (f == nullptr) {
        *why = strerror(errno);
        close(fd);
    }
    return f;
}
