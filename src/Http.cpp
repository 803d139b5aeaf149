#include "Http.h"

#include <fcntl.h>
// SHA1_Init and friends are marked deprecated in OpenSSL 3 in favour of EVP, whose
// allocations we avoid; they remain part of the library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Web.h"
#include "print2console.h"
#include "serial.h"

const char* HTTP11 = "HTTP/1.1 ";

const char* const responses[] = {
    "200 OK",        "400 Bad Request", "501 Not Implemented", "505 HTTP Version Not Supported",
    "403 Forbidden", "404 Not Found",   "502 Bad Gateway",     "200 OK",
    nullptr};

const char* const contentTypes[] = {"text/plain", "text/css", "text/html",
                                    "application/octet-stream", "application/javascript"};

const char* const possibleMethods[] = {"GET", "POST", "HEAD", nullptr};
const char* const possibleHeaders[] = {"connection",        "content-length",    "upgrade",
                                       "sec-websocket-key", "transfer-encoding", nullptr};

Http* httpSessions[MAX_SESSION_NUM];
TcpListen* httpListen;

namespace {
TcpData* listenSlots[MAX_SESSION_NUM];

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char kVersion[] = "HTTP/1.1";  // the only version served, compared whole

// Writes all of `data` into a file; false after a write error (or no room at all).
bool writeAllToFile(int file, const u8* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(file, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

int findString(const char* what, size_t len, const char* const* where) {
    for (int i = 0; where[i] != nullptr; ++i) {
        if (strlen(where[i]) == len && memcmp(what, where[i], len) == 0) return i;
    }
    return -1;
}

Http::Http()
    : httpState(HTTP_STATE_METHOD),
      keepAlive(0),
      httpMethod(0),
      contentType(CONTENT_TEXT_PLAIN),
      flength(0),
      fullLength(0),
      fh(-1),
      contentLengthPosition(0),
      contentLength(0),
      mask(),
      finFrame(0),
      buflen(0),
      CGI(CGI_FILE_GET),
      bufBuf(nullptr),
      lastGetTime(0),
      doWebSocket(0),
      wsPos(0),
      wsInMessage(0),
      discardLine(0),
      closeWhenAnswered(0),
      replyCode(0),
      badFraming(0),
      lengthSeen(0),
      webKeyLen(0),
      webKey(),
      uploadFailed(0),
      uploadDir(-1),
      uploadName(),
      tmpName(),
      getQueue(),
      defpath(),
      newpath(),
      fn() {}

Http::~Http() {}

void Http::initHttp(u16 port) {
    if (httpSessions[0] != nullptr) return;
    for (int i = MAX_SESSION_NUM - 1; i >= 0; --i) {
        httpSessions[i] = new Http();
        listenSlots[i] = httpSessions[i];
    }
    httpListen = new TcpListen(port, listenSlots);
}

void Http::closeSession() {
    resetRequest();  // the next client of this slot starts from a clean request
    resetFrames();
    releaseBuffers();  // the pool has only 85 buffers: none may leave with the client
    abortUpload();     // an unfinished upload leaves the old file as it was
    if (fh >= 0) close(fh);
    fh = -1;
    TcpData::closeSession();
}

void Http::cutBuf(u16 count) {
    if (count != 0) memmove(inBuf, inBuf + count, inLen);
}

// ---------------------------------------------------------------------------------------
// Request reader

void Http::process() {
    if (doWebSocket == WEBSOCKET_MODE) {
        processWebSocket();
        return;
    }
    inBuf[inLen] = 0;
    if (httpState == HTTP_STATE_BODY && !dispatch()) return;
    while (readHead()) {
        if (!dispatch()) return;
    }
}

namespace {
// Position of the CR that ends the line at `p` (`n` bytes present), or -1 while none has
// arrived. A line end followed by a blank or a tab folds the line: both become blanks and
// the scan goes on, so the byte behind a LF must have arrived before the LF can end a line.
// An empty line needs no such byte: nothing can fold it.
int findLineEnd(u8* p, int n) {
    if (n >= 2 && p[0] == '\r' && p[1] == '\n') return 0;
    for (int i = 0; i < n - 2; ++i) {
        if (p[i] != '\r' || p[i + 1] != '\n') continue;
        if (!isBlank(static_cast<char>(p[i + 2]))) return i;
        p[i] = p[i + 1] = ' ';
    }
    return -1;
}
}  // namespace

bool Http::readHead() {
    int pos = 0;  // start of the line being examined
    bool complete = false;
    while (!complete) {
        u8* line = inBuf + pos;
        const int n = inLen - pos;
        int end = findLineEnd(line, n);
        if (discardLine) {  // the tail of a cut line goes up to its own line end
            if (end < 0) {
                pos += n > 2 ? n - 2 : 0;  // a CR LF may be starting in the last two bytes
                break;
            }
            discardLine = 0;
            pos += end + 2;
            continue;
        }
        if (end < 0) {
            // Only a line that cannot fit the buffer is cut, so the result never depends on
            // how its bytes were split into reads.
            if (n < MAX_BUF_SIZE) break;
            end = MAX_LINE_STRING - 2;
            discardLine = 1;
        }
        line[end] = 0;
        complete = takeLine(reinterpret_cast<char*>(line), end);
        pos += end + (discardLine ? 1 : 2);
    }
    inLen = static_cast<u16>(inLen - pos);
    cutBuf(static_cast<u16>(pos));
    return complete;
}

bool Http::takeLine(char* line, int len) {
    if (httpState == HTTP_STATE_HEADER) {
        if (len == 0) {
            httpState = HTTP_STATE_BODY;
            return true;
        }
        headerLine(line);
    } else if (len != 0) {  // empty lines before a request line are skipped
        requestLine(line);
    }
    return false;
}

void Http::resetRequest() {
    httpState = HTTP_STATE_METHOD;
    discardLine = 0;
    httpMethod = 255;
    replyCode = HTTP_ERROR_400_BAD_REQUEST;
    CGI = CGI_SKIP;
    contentType = CONTENT_TEXT_PLAIN;
    contentLength = 0;
    closeWhenAnswered = 0;
    badFraming = 0;
    lengthSeen = 0;
    webKeyLen = 0;
    doWebSocket = 0;
}

void Http::requestLine(char* line) {
    resetRequest();
    httpState = HTTP_STATE_HEADER;
    if (line[0] == 0) return;  // a line of NUL bytes holds no request: 400
    const size_t methodLen = strcspn(line, " ");
    const int m = findString(line, methodLen, possibleMethods);
    httpMethod = m < 0 ? 255 : static_cast<u8>(m);
    if (httpMethod > HTTP_METHOD_HEAD) {
        replyCode = HTTP_ERROR_501_NOT_IMPLEMENTED;
        return;
    }
    CGI = CGI_FILE_GET;
    char* target = strchr(line, ' ');
    if (target == nullptr) return;
    ++target;
    char* version = strchr(target, ' ');
    if (version == nullptr) return;
    *version++ = 0;
    if (strcmp(version, kVersion) != 0) {
        replyCode = HTTP_ERROR_505_HTTP_VERSION_NOT_SUPPORTED;
        return;
    }
    char* query = strchr(target, '?');
    if (query != nullptr) *query = 0;
    if (strcmp(target, "/s") != 0) {
        replyCode = resolveTarget(target);
        return;
    }
    releaseBuffers();  // a new request to the board endpoint always starts a new record
    replyCode = HTTP_ERROR_200_OK;
    if (httpMethod == HTTP_METHOD_POST) {
        CGI = CGI_SERIAL_SEND;
        return;
    }
    CGI = CGI_SERIAL_RCV;
    lastGetTime = static_cast<u32>(time(nullptr)) + 1;
    flength = 0;
}

void Http::headerLine(char* line) {
    char* colon = strchr(line, ':');
    if (colon == nullptr) return;
    *colon = 0;
    char* value = colon + 1;
    while (isBlank(*value)) ++value;
    for (char* p = line; *p; ++p) {
        // White space or a control byte in a name lets two parsers disagree on where the
        // head ends (request smuggling): such a head cannot be trusted to frame anything.
        if (static_cast<u8>(*p) <= ' ' || *p == 0x7F) {
            if (badFraming == 0) badFraming = HTTP_ERROR_400_BAD_REQUEST;
            return;
        }
        *p = static_cast<char>(*p | 0x20);
    }
    switch (findString(line, static_cast<size_t>(colon - line), possibleHeaders)) {
        case HTTP_HEADER_KEEP_ALIVE:
            keepAlive = strcmp(value, "keep-alive") == 0;
            break;
        case HTTP_HEADER_CONTENT_LENGTH:
            contentLengthHeader(value);
            break;
        case HTTP_HEADER_UPGRADE:  // only asked for: the mode starts at the end of the head
            doWebSocket = strcmp(value, "websocket") == 0 ? WEBSOCKET_ASKED : 0;
            break;
        case HTTP_HEADER_WEBKEY: {
            const size_t n = strcspn(value, " ");
            if (n > MAX_WEBKEY_LEN) {
                webKeyLen = -1;  // never copied: the room is fixed
            } else {
                memcpy(webKey, value, n);
                webKey[n] = 0;
                webKeyLen = static_cast<int>(n);
            }
            break;
        }
        case HTTP_HEADER_TRANSFER_ENCODING:  // chunked bodies are not decoded here
            if (badFraming == 0) badFraming = HTTP_ERROR_501_NOT_IMPLEMENTED;
            break;
        default:
            break;
    }
}

// Only a plain decimal number below 2^31, given once or repeated with the same value, frames
// a body we can trust; anything else leaves the connection's framing unknown.
void Http::contentLengthHeader(const char* value) {
    u64 v = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<u64>(*p - '0');
        if (v >= (u64(1) << 31)) break;
    }
    const bool digits = p != value;
    while (isBlank(*p)) ++p;
    if (!digits || *p != 0 || v >= (u64(1) << 31) || (lengthSeen && v != contentLength)) {
        badFraming = HTTP_ERROR_400_BAD_REQUEST;
        contentLength = 0;
        return;
    }
    lengthSeen = 1;
    contentLength = v;
}

// ---------------------------------------------------------------------------------------
// Dispatcher

bool Http::dispatch() {
    if (badFraming) {
        makeDefaultResponse(badFraming);
        closeSession();  // ends this thread: nothing behind the head can be framed
        return false;
    }
    if (doWebSocket == WEBSOCKET_ASKED && handshake()) return false;
    if (replyCode == HTTP_ERROR_200_OK && !runHandler()) return false;
    if (replyCode != HTTP_ERROR_200_OK) makeDefaultResponse(replyCode);
    const u16 n = contentLength < inLen ? static_cast<u16>(contentLength) : inLen;
    inLen = static_cast<u16>(inLen - n);
    cutBuf(n);
    contentLength -= n;
    if (contentLength > 0) {
        CGI = CGI_SKIP;
        replyCode = HTTP_ERROR_200_OK;
        return false;
    }
    if (closeWhenAnswered) closeSession();  // on the reader thread this does not return
    httpState = HTTP_STATE_METHOD;
    return true;
}

bool Http::runHandler() {
    switch (CGI) {
        case CGI_FILE_GET:
            sendFile();
            return true;
        case CGI_FILE_POST:
            // The head is accepted: only now may the upload touch the folder.
            if (tmpName[0] == 0 && !uploadFailed && !beginUpload()) {
                abortUpload();
                replyCode = HTTP_ERROR_404_NOT_FOUND;
                return true;
            }
            rcvFile();
            if (uploadFailed) {
                replyCode = HTTP_ERROR_400_BAD_REQUEST;
                return true;
            }
            if (contentLength > 0) return false;
            replyCode = finishUpload() ? HTTP_ERROR_200_OK_OK : HTTP_ERROR_400_BAD_REQUEST;
            return true;
        case CGI_SERIAL_SEND:
            while (contentLength > 0) {
                if (inLen == 0) return false;
                if (!getDataForSerial()) {
                    // The rest of the body is discarded, then the connection ends: the
                    // client must not take the records behind the lost one as delivered.
                    releaseBuffers();
                    replyCode = HTTP_ERROR_502_BAD_GATEWAY;
                    closeWhenAnswered = 1;
                    return true;
                }
            }
            releaseBuffers();  // a record cut by the end of the body is not sent
            replyCode = HTTP_ERROR_200_OK_OK;
            return true;
        case CGI_SERIAL_RCV:
            pollBoard();
            return true;
        default:  // CGI_SKIP
            return true;
    }
}

bool Http::writeRaw(const u8* data, size_t len, useconds_t pauseUs) {
    while (len > 0) {
        const ssize_t n = sendSome(data, len);
        if (n < 0) return false;
        if (n == 0) {
            usleep(pauseUs);
            continue;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Static files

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

// Reply code for a name in `dir` that an upload may not use: 403 for a symbolic link, which
// could lead out of the web root, else 404.
u8 refusedName(int dir, const char* name) {
    struct stat st;
    const bool link = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return link ? HTTP_ERROR_403_FORBIDDEN : HTTP_ERROR_404_NOT_FOUND;
}

std::atomic<u32> uploadSerial{0};  // tells apart the temporary files of concurrent uploads
}  // namespace

u8 Http::resolveTarget(char* target) {
    abortUpload();
    if (strlen(target) <= 1) target = strcpy(defpath, "/u/");
    if (target[0] != '/' || !plainSegments(target)) return HTTP_ERROR_403_FORBIDDEN;
    const bool post = httpMethod == HTTP_METHOD_POST;
    if (post && strncmp(target, "/u/", 3) == 0) return HTTP_ERROR_403_FORBIDDEN;
    const size_t len = strlen(target);
    if (target[len - 1] == '/') {
        if (len + sizeof "index.htm" > sizeof newpath) return HTTP_ERROR_404_NOT_FOUND;
        memcpy(newpath, target, len);
        memcpy(newpath + len, "index.htm", sizeof "index.htm");
        target = newpath;
    }
    if (strstr(target, ".css")) {
        contentType = CONTENT_TEXT_CSS;
    } else if (strstr(target, ".htm")) {
        contentType = CONTENT_TEXT_HTML;
    } else if (strstr(target, ".txt") || !strchr(target, '.')) {
        contentType = CONTENT_TEXT_PLAIN;
    } else if (strstr(target, ".js")) {
        contentType = CONTENT_TEXT_JS;
    } else {
        contentType = CONTENT_APPLICATION;
    }
    uploadFailed = 0;
    CGI = post ? CGI_FILE_POST : CGI_FILE_GET;
    if (post) return prepareUpload(target);
    openFile(target, O_RDONLY);
    if (fh < 0) {
        if (strcmp(target, "/u/index.htm") == 0) openFile("/index.htm", O_RDONLY);
        if (strcmp(target, "/u/schema.json") == 0) openFile("/schema.json", O_RDONLY);
    }
    return fh < 0 ? HTTP_ERROR_404_NOT_FOUND : HTTP_ERROR_200_OK;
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

u8 Http::prepareUpload(char* target) {
    int dir = open(rootDir != nullptr ? rootDir : "w", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return HTTP_ERROR_404_NOT_FOUND;
    // Each folder is opened below the one before without following a link, so nothing can
    // swap a folder for a link between the check and the write.
    char* name = target + 1;
    for (char* slash; (slash = strchr(name, '/')) != nullptr; name = slash + 1) {
        *slash = 0;
        const int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const u8 refused = next < 0 ? refusedName(dir, name) : HTTP_ERROR_200_OK;
        *slash = '/';
        close(dir);
        if (next < 0) return refused;
        dir = next;
    }
    struct stat st;
    const bool exists = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (strlen(name) >= sizeof uploadName || (exists && !S_ISREG(st.st_mode))) {
        const u8 refused = refusedName(dir, name);
        close(dir);
        return refused;
    }
    strcpy(uploadName, name);
    uploadDir = dir;
    return HTTP_ERROR_200_OK;
}

bool Http::beginUpload() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        snprintf(tmpName, sizeof tmpName, ".%.200s.%u.part", uploadName, uploadSerial++);
        fh = openat(uploadDir, tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fh >= 0) return true;
        if (errno != EEXIST) break;
    }
    tmpName[0] = 0;
    return false;
}

bool Http::finishUpload() {
    const bool written = close(fh) == 0;
    fh = -1;
    const bool stored = written && renameat(uploadDir, tmpName, uploadDir, uploadName) == 0;
    if (stored) tmpName[0] = 0;
    abortUpload();
    return stored;
}

void Http::abortUpload() {
    if (uploadDir < 0) return;
    if (tmpName[0] != 0) {
        if (fh >= 0) close(fh);
        fh = -1;
        unlinkat(uploadDir, tmpName, 0);
        tmpName[0] = 0;
    }
    close(uploadDir);
    uploadDir = -1;
}

void Http::sendFile() {
    startBody(HTTP_ERROR_200_OK, flength);
    doSend();
    lseek(fh, 0, SEEK_SET);
    long long left = httpMethod == HTTP_METHOD_HEAD ? 0 : flength;
    u8 rb[FILE_BLOCK_BYTES];
    while (left > 0) {
        const ssize_t n =
            read(fh, rb, left < static_cast<long long>(sizeof rb) ? size_t(left) : sizeof rb);
        if (n <= 0 || !writeRaw(rb, static_cast<size_t>(n), 1000000)) break;
        left -= n;
    }
    releaseOutput();
    close(fh);
    fh = -1;
    if (left > 0) closeSession();  // the client would wait for bytes that never come
}

void Http::rcvFile() {
    const u16 n = contentLength < inLen ? static_cast<u16>(contentLength) : inLen;
    if (!uploadFailed && n > 0 && !writeAllToFile(fh, inBuf, n)) {
        abortUpload();  // the old file stays as it was
        uploadFailed = 1;
    }
    inLen = static_cast<u16>(inLen - n);
    cutBuf(n);
    contentLength -= n;
}

// ---------------------------------------------------------------------------------------
// Board endpoint

namespace {
// A buffer for a new packet: a free one, or, when the pool is empty and 43 or more received
// packets wait, the oldest received one (its packet is dropped). Waits otherwise, but at most
// MAX_BUFFER_WAIT seconds: null then, so a board that takes nothing cannot hold a client for
// ever.
BufHeader* takePacketBuffer() {
    timespec giveUp = monotonicNow();
    giveUp.tv_sec += MAX_BUFFER_WAIT;
    for (;;) {
        BufHeader* b = freeSerialQueue.getBuf();
        if (b == nullptr && rcvdSerialQueue.qty > 42) b = rcvdSerialQueue.getBuf();
        if (b != nullptr) return b;
        const timespec now = monotonicNow();
        if (now.tv_sec > giveUp.tv_sec ||
            (now.tv_sec == giveUp.tv_sec && now.tv_nsec >= giveUp.tv_nsec)) {
            return nullptr;
        }
        usleep(500);
    }
}
}  // namespace

bool Http::getDataForSerial() {
    u16 used = 0;  // input bytes consumed by this call; removed from inBuf once at the end
    while (contentLength > 0 && inLen > 0) {
        if (bufBuf == nullptr) {
            bufBuf = takePacketBuffer();
            buflen = 0;
            if (bufBuf == nullptr) {
                cutBuf(used);
                return false;
            }
        }
        if (buflen == 0) {
            const u8 L = inBuf[used++];
            --inLen;
            --contentLength;
            buflen = L;
            bufBuf->length = L >= 4 ? static_cast<u8>(L - 4) : 0;
            bufBuf->content = BOOT_CONTENT_FREE;
            if (L < 4) bufBuf->from.binAddress = 0;  // the record fills only its last L bytes
        }
        u64 n = contentLength < inLen ? contentLength : inLen;
        if (n > buflen) n = buflen;
        // Record byte k behind the length byte goes to byte k of `from` and on into the
        // payload; a short record fills the last bytes of `from`.
        u8* dest = reinterpret_cast<u8*>(&bufBuf->from) + bufBuf->length + 4 - buflen;
        memcpy(dest, inBuf + used, n);
        used = static_cast<u16>(used + n);
        buflen = static_cast<u16>(buflen - n);
        contentLength -= n;
        inLen = static_cast<u16>(inLen - n);
        if (buflen == 0) {
            bufBuf->to = bufBuf->from;
            send2Serial(bufBuf);
            bufBuf = nullptr;
        }
    }
    cutBuf(used);
    return true;
}

bool Http::waitForPackets() {
    while (rcvdSerialQueue.qty == 0) {
        if (lastGetTime < static_cast<u32>(time(nullptr))) return false;
        usleep(2000);
    }
    return true;
}

bool Http::clientConnected() {
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

void Http::pollBoard() {
    for (;;) {
        if (!waitForPackets()) {
            replyCode = HTTP_ERROR_502_BAD_GATEWAY;
            return;
        }
        contentType = CONTENT_APPLICATION;
        // A client that has gone takes nothing: the packets wait for the next poll.
        if (!clientConnected()) {
            sendFailed = true;
            return;
        }
        if (httpMethod == HTTP_METHOD_HEAD) {
            // The head a GET would get now; every packet stays queued for that GET.
            fullLength = static_cast<int>(rcvdSerialQueue.totalLength(9));
            if (fullLength == 0) continue;  // another poll took them meanwhile
            startBody(HTTP_ERROR_200_OK, fullLength);
            releaseOutput();
            fullLength = 0;
            return;
        }
        // Everything waiting now belongs to this answer alone, so it carries exactly the
        // records its length announces.
        fullLength = 0;
        for (BufHeader* b; (b = rcvdSerialQueue.getBuf()) != nullptr;) {
            getQueue.putBuf(b);
            fullLength += b->length + 9;
        }
        if (fullLength != 0) break;
    }
    startBody(HTTP_ERROR_200_OK, fullLength);
    doSend();
    if (sendFailed) {  // not one byte of it left: the packets go back, oldest first
        rcvdSerialQueue.putFront(getQueue);
        fullLength = 0;
        return;
    }
    bool alive = true;
    while ((bufBuf = getQueue.getBuf()) != nullptr) {
        printSerialBuf(bufBuf, 'G', 0);
        flength = bufBuf->length + 9;
        fullLength -= static_cast<int>(flength);
        if (alive) alive = writeRaw(&bufBuf->length, static_cast<size_t>(flength), 1000);
        freeSerialQueue.putBuf(bufBuf);
    }
    releaseOutput();
    fullLength = 0;
}

void Http::releaseBuffers() {
    freeSerialQueue.putBuf(bufBuf);
    bufBuf = nullptr;
    buflen = 0;
    for (BufHeader* b; (b = getQueue.getBuf()) != nullptr;) freeSerialQueue.putBuf(b);
}

// ---------------------------------------------------------------------------------------
// WebSocket

namespace {
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool knownOpcode(u8 op) { return op <= 2 || (op >= 8 && op <= 10); }

// No extension is negotiated, so every reserved bit must be clear. A control frame comes
// whole; a continuation only goes on an open message, which no new data frame may interrupt.
bool firstByteFits(u8 b, bool inMessage) {
    const u8 op = b & 0x0F;
    if ((b & 0x70) != 0 || !knownOpcode(op)) return false;
    if (op & 8) return (b & 0x80) != 0;
    return (op == 0) == inMessage;
}

// A client masks every frame (RFC 6455 5.1); a control payload fits 125 bytes, and a close
// payload is empty or starts with a 2-byte status code.
bool secondByteFits(u8 op, u8 b) {
    const u8 len7 = b & 0x7F;
    if ((b & 0x80) == 0) return false;
    if (op == 8 && len7 == 1) return false;
    return (op & 8) == 0 || len7 <= 125;
}

// Status codes that a peer may put in a close frame (RFC 6455 7.4): 1004 is reserved, 1005,
// 1006 and 1015 only report local conditions, and 1016 to 2999 are kept for future use.
bool sendableCloseCode(u16 code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}
}  // namespace

void webSocketAccept(const char* key, size_t len, char* accept) {
    if (len > MAX_WEBKEY_LEN) len = MAX_WEBKEY_LEN;
    char text[MAX_WEBKEY_LEN + sizeof kWebSocketGuid];
    memcpy(text, key, len);
    memcpy(text + len, kWebSocketGuid, sizeof kWebSocketGuid - 1);
    // The low-level digest works on a context on our stack: unlike EVP, it allocates
    // nothing and sets up no per-thread library state, which OpenSSL's exit handler and a
    // connection thread ending at the same moment would both free.
    u8 digest[SHA_DIGEST_LENGTH];
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, text, len + sizeof kWebSocketGuid - 1);
    SHA1_Final(digest, &ctx);
    EVP_EncodeBlock(reinterpret_cast<u8*>(accept), digest, SHA_DIGEST_LENGTH);
}

bool Http::handshake() {
    abortUpload();  // the target's file is neither served nor stored on an upgrade
    if (fh >= 0) close(fh);
    fh = -1;
    if (webKeyLen <= 0) {  // missing, empty or too long: no accept value can be made
        doWebSocket = 0;
        replyCode = HTTP_ERROR_400_BAD_REQUEST;
        contentType = CONTENT_TEXT_PLAIN;  // not the type of the target it did not serve
        return false;
    }
    char accept[32];
    webSocketAccept(webKey, static_cast<size_t>(webKeyLen), accept);
    char answer[160];
    const int n = snprintf(answer, sizeof answer,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                           accept);
    tcpReplyBinary(answer, static_cast<u32>(n));
    doSend();  // the client sends no frame before it has the whole answer
    releaseBuffers();
    resetFrames();
    httpState = HTTP_STATE_METHOD;
    doWebSocket = WEBSOCKET_MODE;
    processWebSocket();  // frames that came right behind the head
    return true;
}

void Http::resetFrames() {
    contentLength = 0;
    memset(mask, 0, sizeof mask);
    finFrame = 0;
    wsPos = 0;
    wsInMessage = 0;
}

void Http::processWebSocket() {
    for (;;) {
        if (contentLength > 0) {
            if (inLen == 0) return;
            takePayload();
        } else if (!takeFrame()) {
            return;
        }
    }
}

void Http::takePayload() {
    const u16 n = contentLength < inLen ? static_cast<u16>(contentLength) : inLen;
    for (u16 i = 0; i < n; ++i) inBuf[i] ^= mask[(wsPos + i) & 3];
    wsPos += n;
    // Consumes all n bytes (they are within contentLength and inLen), unless no buffer
    // comes in time: the records behind could not be delivered either.
    if (!getDataForSerial()) {
        static const u8 tryAgainLater[2] = {0x03, 0xF5};  // status 1013
        closeWebSocket(tryAgainLater, 2);
    }
}

int Http::frameHeader(u8* opcode, u64* len) {
    // Each byte is judged as soon as it is there: a bad frame fails without waiting.
    if (inLen < 1) return 0;
    if (!firstByteFits(inBuf[0], wsInMessage != 0)) return -1;
    if (inLen < 2) return 0;
    const u8 op = inBuf[0] & 0x0F;
    if (!secondByteFits(op, inBuf[1])) return -1;
    const u8 len7 = inBuf[1] & 0x7F;
    const int extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const int size = 2 + extra + 4;
    if (inLen < size) return 0;
    u64 n = len7;
    if (extra > 0) {
        n = 0;
        for (int i = 0; i < extra; ++i) n = n << 8 | inBuf[2 + i];
    }
    if (n >> 63) return -1;  // RFC 6455: the most significant bit must be 0
    memcpy(mask, inBuf + 2 + extra, 4);
    finFrame = inBuf[0] >> 7;
    *opcode = op;
    *len = n;
    return size;
}

bool Http::takeFrame() {
    u8 op = 0;
    u64 len = 0;
    const int size = frameHeader(&op, &len);
    if (size < 0) failWebSocket();
    if (size <= 0) return false;
    if ((op & 8) == 0) {  // data: the payload follows as records, possibly over many reads
        inLen = static_cast<u16>(inLen - size);
        cutBuf(static_cast<u16>(size));
        contentLength = len;
        wsPos = 0;
        wsInMessage = finFrame ? 0 : 1;  // FIN clear opens or goes on with a message
        return true;
    }
    return takeControl(size, op, static_cast<u8>(len));  // a control payload is at most 125
}

bool Http::takeControl(int size, u8 op, u8 len) {
    const u16 total = static_cast<u16>(size + len);
    if (inLen < total) return false;
    u8* payload = inBuf + size;
    for (u8 i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
    if (op == 8) {
        if (len >= 2 && !sendableCloseCode(static_cast<u16>(payload[0] << 8 | payload[1]))) {
            failWebSocket();
        } else {
            // RFC 6455 has the server end the TCP connection once it has answered a close:
            // the client waits for that end, and the slot is free for the next client.
            // Whatever the client sent behind its close is never read.
            closeWebSocket(payload, len);
        }
        return false;
    }
    if (op == 9) sendControl(0x8A, payload, len);
    inLen = static_cast<u16>(inLen - total);
    cutBuf(total);
    return true;
}

void Http::sendControl(u8 code, const u8* payload, u8 len) {
    const u8 head[2] = {code, len};
    tcpReplyBinary(reinterpret_cast<const char*>(head), 2);
    queueMore(reinterpret_cast<const char*>(payload), len);
    doSend();
}

void Http::closeWebSocket(const u8* payload, u8 len) {
    sendControl(0x88, payload, len);
    closeSession();  // on the reader thread this does not return
    inLen = 0;
}

void Http::failWebSocket() {
    static const u8 protocolError[2] = {0x03, 0xEA};  // status 1002
    closeWebSocket(protocolError, 2);
}

// ---------------------------------------------------------------------------------------
// Responses

void Http::makeStartResponse(u8 response) {
    holdOutput();  // released when the response is complete
    tcpReply(HTTP11);
    tcpReply(responses[response]);
    tcpReply("\r\n");
}

void Http::startBody(u8 reply, long long length) {
    makeStartResponse(reply);
    char lengthLine[40];
    if (length < 0) {
        snprintf(lengthLine, sizeof lengthLine, "Transfer-Encoding: chunked\r\n");
    } else if (length <= 999999) {
        snprintf(lengthLine, sizeof lengthLine, "Content-Length: 000000\r\n");
    } else {
        // Too long for the placeholder: announce the exact length at once.
        snprintf(lengthLine, sizeof lengthLine, "Content-Length: %lld\r\n", length);
    }
    char block[128];
    const int n =
        snprintf(block, sizeof block, "Content-type: %s%s\r\n%s\r\n", contentTypes[contentType],
                 contentType <= CONTENT_TEXT_HTML ? "; charset=utf-8" : "", lengthLine);
    tcpReplyBinary(block, static_cast<u32>(n));
    contentLengthPosition = outLen;
    if (length <= 999999) markLength(length);
}

void Http::markLength(long long len) {
    if (len < 0 || len > 999999 || contentLengthPosition < 24) return;
    u8* digit = outBuf + contentLengthPosition - 5;
    for (int i = 0; i < 6; ++i, --digit) {
        if (i > 0 && len == 0) {
            *digit = ' ';
            continue;
        }
        *digit = static_cast<u8>('0' + len % 10);
        len /= 10;
    }
}

void Http::endBody() {
    markLength(outLen - contentLengthPosition);
    releaseOutput();
}

void Http::makeResponse(u8 response, const char* body) {
    startBody(response, static_cast<long long>(strlen(body)));
    // A HEAD answer is the head a GET would get: a body would be read as the next answer.
    if (httpMethod != HTTP_METHOD_HEAD) tcpReply(body);
    releaseOutput();
}

void Http::makeDefaultResponse(u8 response) { makeResponse(response, responses[response]); }

void Http::sendChunk(const char* t) {
    if (t == nullptr) return;
    char head[16];
    const int n = snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(strlen(t)));
    doSend();  // the chunk is queued as one piece
    queueMore(head, static_cast<u32>(n));
    queueMore(t, static_cast<u32>(strlen(t)));
    queueMore("\r\n", 2);
}

void Http::sendChunk(const char* t, u32 len) {
    if (len == 0) return;
    char head[16];
    snprintf(head, sizeof head, "%X\r\n", len);
    tcpReply(head);
    tcpReplyBinary(t, len);
    tcpReply("\r\n");
}
