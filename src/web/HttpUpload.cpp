// Uploads under the web root: the target's folder walked without following a link, a
// temporary file (unnamed where the file system allows) that takes the target's place whole
// once the body is complete, and nothing left behind by an upload that fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Http.h"
#include "HttpFiles.h"
#include "Web.h"

namespace {
// Writes all of `data` into a file; false after a write error (or no room at all).
bool writeAllToFile(int file, const u8* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(file, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // took nothing: no room
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reply code for a name in `dir` that an upload may not use: 403 for a symbolic link, which
// could lead out of the web root, else 404.
Reply refusedName(int dir, const char* name) {
    struct stat st;
    const bool link = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return link ? Reply::Forbidden : Reply::NotFound;
}

std::atomic<u32> uploadSerial{0};  // tells apart the temporary files of concurrent uploads
}  // namespace

bool FileEndpoint::takeUpload() {
    HttpRequest& r = slot.request;
    // The head is accepted: only now may the upload touch the folder.
    if (!uploadOpen && uploadFailed == Reply::Ok && !beginUpload()) {
        const bool outOfFiles = noDescriptors(errno);
        abortUpload();
        r.replyCode = outOfFiles ? Reply::ServiceUnavailable : Reply::NotFound;
        return true;
    }
    receive();
    if (uploadFailed != Reply::Ok) {
        r.replyCode = uploadFailed;
        return true;
    }
    if (r.contentLength > 0) return false;
    r.replyCode = finishUpload() ? Reply::OkText : Reply::InternalError;
    return true;
}

Reply FileEndpoint::prepareUpload(char* target) {
    int dir = open(rootDir != nullptr ? rootDir : "w", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return noDescriptors(errno) ? Reply::ServiceUnavailable : Reply::NotFound;
    // Each folder is opened below the one before without following a link, so nothing can
    // swap a folder for a link between the check and the write.
    char* name = target + 1;
    for (char* slash; (slash = strchr(name, '/')) != nullptr; name = slash + 1) {
        *slash = 0;
        const int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const Reply refused = next < 0 ? refusedName(dir, name) : Reply::Ok;
        *slash = '/';
        close(dir);
        if (next < 0) return refused;
        dir = next;
    }
    struct stat st;
    const bool exists = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (strlen(name) >= sizeof uploadName || (exists && !S_ISREG(st.st_mode))) {
        const Reply refused = refusedName(dir, name);
        close(dir);
        return refused;
    }
    strcpy(uploadName, name);
    uploadDir = dir;
    return Reply::Ok;
}

bool FileEndpoint::beginUpload() {
    tmpName[0] = 0;
    // Unnamed until it is complete: no request can reach it, and it is gone with the program
    // whatever ends it.
    fh = openat(uploadDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fh >= 0) {
        uploadOpen = 1;
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    // A file system without unnamed files: a hidden name beside the target.
    for (int attempt = 0; attempt < UPLOAD_TEMP_ATTEMPTS; ++attempt) {
        snprintf(tmpName, sizeof tmpName, ".%.200s.%u.part", uploadName, uploadSerial++);
        fh = openat(uploadDir, tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fh >= 0) {
            uploadOpen = 1;
            return true;
        }
        if (errno != EEXIST) break;
    }
    tmpName[0] = 0;
    return false;
}

bool FileEndpoint::nameUpload() {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fh);
    for (int attempt = 0; attempt < UPLOAD_TEMP_ATTEMPTS; ++attempt) {
        snprintf(tmpName, sizeof tmpName, ".%.200s.%u.part", uploadName, uploadSerial++);
        if (linkat(AT_FDCWD, self, uploadDir, tmpName, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) break;
    }
    tmpName[0] = 0;
    return false;
}

bool FileEndpoint::finishUpload() {
    // An unnamed file gets a name beside the target only now, complete, and at once takes
    // the target's place.
    const bool named = tmpName[0] != 0 || nameUpload();
    const bool written = close(fh) == 0;
    fh = -1;
    const bool stored =
        named && written && renameat(uploadDir, tmpName, uploadDir, uploadName) == 0;
    if (stored) tmpName[0] = 0;
    abortUpload();
    return stored;
}

void FileEndpoint::abortUpload() {
    if (uploadDir < 0) return;
    if (uploadOpen) {
        if (fh >= 0) close(fh);  // an unnamed file is gone with its last descriptor
        fh = -1;
        if (tmpName[0] != 0) unlinkat(uploadDir, tmpName, 0);
        tmpName[0] = 0;
        uploadOpen = 0;
    }
    close(uploadDir);
    uploadDir = -1;
}

void FileEndpoint::receive() {
    const u16 n = slot.request.contentLength < slot.inLen
                      ? static_cast<u16>(slot.request.contentLength)
                      : slot.inLen;
    if (uploadFailed == Reply::Ok && n > 0 && !writeAllToFile(fh, slot.inBuf, n)) {
        // EFBIG past the file-size limit, EIO: the server's fault; a full disk says so.
        uploadFailed =
            errno == ENOSPC || errno == EDQUOT ? Reply::InsufficientStorage : Reply::InternalError;
        abortUpload();  // the old file stays as it was, and nothing else is left
    }
    slot.inLen = static_cast<u16>(slot.inLen - n);
    slot.cutBuf(n);
    slot.request.contentLength -= n;
}
