// Files under the web root: target resolution with its refusals, downloads of exact length,
// and uploads that replace their target whole through a temporary file, never through a
// symbolic link. Relies on rootDir and the response framing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Http.h"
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

bool dotSegment(const char* s, size_t len) {
    return (len == 1 && s[0] == '.') || (len == 2 && s[0] == '.' && s[1] == '.');
}

// True when no segment of `target` (which begins with "/") is empty, "." or "..": such a
// target could name a file by a second spelling and walk around the rules below. An empty
// last segment, a folder's index, is fine.
bool plainSegments(const char* target) {
    for (const char* seg = target + 1;;) {
        const char* slash = strchr(seg, '/');
        if (slash == nullptr) return !dotSegment(seg, strlen(seg));
        const size_t len = static_cast<size_t>(slash - seg);
        if (len == 0 || dotSegment(seg, len)) return false;
        seg = slash + 1;
    }
}

// Reply code for a name in `dir` that an upload may not use: 403 for a symbolic link, which
// could lead out of the web root, else 404.
Reply refusedName(int dir, const char* name) {
    struct stat st;
    const bool link = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return link ? Reply::Forbidden : Reply::NotFound;
}

std::atomic<u32> uploadSerial{0};  // tells apart the temporary files of concurrent uploads

// Whether `name` (one segment) could be an upload's temporary name, ".NAME.N.part": no
// request may read or write such a file while an upload puts it in place.
bool temporaryName(const char* name, size_t len) {
    static const char kTail[] = ".part";
    const size_t tail = sizeof kTail - 1;
    return len > tail && name[0] == '.' && memcmp(name + len - tail, kTail, tail) == 0;
}

// True when a segment of `target` could be an upload's temporary name.
bool noDescriptors(int err) { return err == EMFILE || err == ENFILE; }

bool namesTemporary(const char* target) {
    for (const char* seg = target + 1;;) {
        const char* slash = strchr(seg, '/');
        const size_t len = slash != nullptr ? static_cast<size_t>(slash - seg) : strlen(seg);
        if (temporaryName(seg, len)) return true;
        if (slash == nullptr) return false;
        seg = slash + 1;
    }
}
}  // namespace

Reply Http::resolveTarget(char* target) {
    abortUpload();
    if (strlen(target) <= 1) target = strcpy(defpath, "/u/");
    if (target[0] != '/' || !plainSegments(target)) return Reply::Forbidden;
    if (namesTemporary(target)) return Reply::NotFound;
    const bool post = httpMethod == Method::Post;
    if (post && strncmp(target, "/u/", 3) == 0) return Reply::Forbidden;
    const size_t len = strlen(target);
    if (target[len - 1] == '/') {
        if (len + sizeof "index.htm" > sizeof newpath) return Reply::NotFound;
        memcpy(newpath, target, len);
        memcpy(newpath + len, "index.htm", sizeof "index.htm");
        target = newpath;
    }
    if (strstr(target, ".css")) {
        contentType = ContentType::TextCss;
    } else if (strstr(target, ".htm")) {
        contentType = ContentType::TextHtml;
    } else if (strstr(target, ".txt") || !strchr(target, '.')) {
        contentType = ContentType::TextPlain;
    } else if (strstr(target, ".js")) {
        contentType = ContentType::TextJs;
    } else {
        contentType = ContentType::Application;
    }
    uploadFailed = Reply::Ok;
    handler = post ? Handler::Upload : Handler::File;
    if (post) return prepareUpload(target);
    openFile(target, O_RDONLY);
    if (fh < 0 && !outOfDescriptors) {
        if (strcmp(target, "/u/index.htm") == 0) openFile("/index.htm", O_RDONLY);
        if (strcmp(target, "/u/schema.json") == 0) openFile("/schema.json", O_RDONLY);
    }
    if (fh >= 0) return Reply::Ok;
    // A file that exists but cannot be opened now is no missing file.
    return outOfDescriptors ? Reply::ServiceUnavailable : Reply::NotFound;
}

bool Http::makeFileName(char* buf, const char* path) {
    const char* root = rootDir != nullptr ? rootDir : "w";
    const size_t r = strlen(root), p = strlen(path);
    if (r + p >= sizeof fn) return false;  // never opened under a cut name
    memcpy(buf, root, r);
    memcpy(buf + r, path, p + 1);
    return true;
}

void Http::openFile(const char* path, int flags) {
    if (fh >= 0) close(fh);
    fh = -1;
    flength = 0;
    if (!makeFileName(fn, path)) return;
    // Non-blocking, so that a FIFO never holds the connection in open.
    fh = open(fn, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    outOfDescriptors = fh < 0 && noDescriptors(errno);
    if (fh < 0) return;
    struct stat st;
    // A directory, device or FIFO opens but cannot be sent with a length announced up front.
    if (fstat(fh, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fh);
        fh = -1;
        return;
    }
    flength = st.st_size;
}

Reply Http::prepareUpload(char* target) {
    int dir = open(rootDir != nullptr ? rootDir : "w", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return noDescriptors(errno) ? Reply::ServiceUnavailable : Reply::NotFound;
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

bool Http::beginUpload() {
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

bool Http::nameUpload() {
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

bool Http::finishUpload() {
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

void Http::abortUpload() {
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

void Http::sendFile() {
    startBody(Reply::Ok, flength);
    long long left = httpMethod == Method::Head ? 0 : flength;
    // A file that fits behind the head in the output buffer goes out with it in one send.
    if (left > 0 && left <= MAX_BUF_SIZE - outLen) {
        const ssize_t n = pread(fh, outBuf + outLen, static_cast<size_t>(left), 0);
        if (n > 0) {
            outLen = static_cast<u16>(outLen + n);
            left -= n;
        }
    }
    if (left > 0) {
        doSend();
        lseek(fh, flength - left, SEEK_SET);
    }
    u8 rb[FILE_BLOCK_BYTES];
    while (left > 0) {
        const ssize_t n =
            read(fh, rb, left < static_cast<long long>(sizeof rb) ? size_t(left) : sizeof rb);
        if (n <= 0 || !writeRaw(rb, static_cast<size_t>(n), FILE_WRITE_PAUSE_US)) break;
        left -= n;
    }
    releaseOutput();
    close(fh);
    fh = -1;
    if (left > 0) closeSession();  // the client would wait for bytes that never come
}

void Http::rcvFile() {
    const u16 n = contentLength < inLen ? static_cast<u16>(contentLength) : inLen;
    if (uploadFailed == Reply::Ok && n > 0 && !writeAllToFile(fh, inBuf, n)) {
        // EFBIG past the file-size limit, EIO: the server's fault; a full disk says so.
        uploadFailed = errno == ENOSPC || errno == EDQUOT ? Reply::InsufficientStorage
                                                          : Reply::InternalError;
        abortUpload();  // the old file stays as it was, and nothing else is left
    }
    inLen = static_cast<u16>(inLen - n);
    cutBuf(n);
    contentLength -= n;
}
