// Opening a settings file that is a regular file, without ever blocking in the open.
#include "regularfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FILE* openRegularFile(const char* path, const char** why) {
    static const char notRegular[] = "not a regular file";
    static const char tooLarge[] = "larger than 1 MiB";
    static_assert(REGULAR_FILE_MAX_BYTES == 1 << 20, "the reason names the limit");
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
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode) || st.st_size > REGULAR_FILE_MAX_BYTES) {
        *why = !known ? strerror(errno) : !S_ISREG(st.st_mode) ? notRegular : tooLarge;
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
