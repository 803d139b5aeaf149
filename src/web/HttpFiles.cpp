// Files under the web root: target resolution with its refusals and downloads of exact
// length. Relies on rootDir and the response framing; uploads have a file of their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Http.h"
#include "Web.h"

namespace {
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

// Whether `name` (one segment) could be an upload's temporary name, ".NAME.N.part": no
// request may read or write such a file while an upload puts it in place.
bool temporaryName(const char* name, size_t len) {
    static const char kTail[] = ".part";
    const size_t tail = sizeof kTail - 1;
    return len > tail && name[0] == '.' && memcmp(name + len - tail, kTail, tail) == 0;
}

// True when a segment of `target` could be an upload's temporary name.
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

Reply FileEndpoint::resolveTarget(char* target) {
    abortUpload();
    if (strlen(target) <= 1) target = strcpy(defpath, "/u/");
    if (target[0] != '/' || !plainSegments(target)) return Reply::Forbidden;
    if (namesTemporary(target)) return Reply::NotFound;
    const bool post = slot.request.method == Method::Post;
    if (post && strncmp(target, "/u/", 3) == 0) return Reply::Forbidden;
    const size_t len = strlen(target);
    if (target[len - 1] == '/') {
        if (len + sizeof "index.htm" > sizeof newpath) return Reply::NotFound;
        memcpy(newpath, target, len);
        memcpy(newpath + len, "index.htm", sizeof "index.htm");
        target = newpath;
    }
    if (strstr(target, ".css")) {
        slot.contentType = ContentType::TextCss;
    } else if (strstr(target, ".htm")) {
        slot.contentType = ContentType::TextHtml;
    } else if (strstr(target, ".txt") || !strchr(target, '.')) {
        slot.contentType = ContentType::TextPlain;
    } else if (strstr(target, ".js")) {
        slot.contentType = ContentType::TextJs;
    } else {
        slot.contentType = ContentType::Application;
    }
    uploadFailed = Reply::Ok;
    slot.request.handler = post ? Handler::Upload : Handler::File;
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

bool FileEndpoint::makeFileName(char* buf, const char* path) {
    const char* root = rootDir != nullptr ? rootDir : "w";
    const size_t r = strlen(root), p = strlen(path);
    if (r + p >= sizeof fn) return false;  // never opened under a cut name
    memcpy(buf, root, r);
    memcpy(buf + r, path, p + 1);
    return true;
}

void FileEndpoint::openFile(const char* path, int flags) {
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

void FileEndpoint::send() {
    slot.startBody(Reply::Ok, flength);
    long long left = slot.headOnly ? 0 : flength;
    // A file that fits behind the head in the output buffer goes out with it in one send.
    if (left > 0 && left <= MAX_BUF_SIZE - slot.outLen) {
        const ssize_t n = pread(fh, slot.outBuf + slot.outLen, static_cast<size_t>(left), 0);
        if (n > 0) {
            slot.outLen = static_cast<u16>(slot.outLen + n);
            left -= n;
        }
    }
    if (left > 0) {
        slot.doSend();
        lseek(fh, flength - left, SEEK_SET);
    }
    u8 rb[FILE_BLOCK_BYTES];
    while (left > 0) {
        const ssize_t n =
            read(fh, rb, left < static_cast<long long>(sizeof rb) ? size_t(left) : sizeof rb);
        if (n <= 0 || !slot.writeRaw(rb, static_cast<size_t>(n), FILE_WRITE_PAUSE_US)) break;
        left -= n;
    }
    slot.releaseOutput();
    close(fh);
    fh = -1;
    if (left > 0) slot.closeSession();  // the client would wait for bytes that never come
}

void FileEndpoint::closeFile() {
    if (fh >= 0) close(fh);
    fh = -1;
}
