// Request reader and dispatcher: reads request heads out of the input buffer in place, line
// by line over any split of the bytes, and hands each complete head to its handler (files,
// board endpoint, WebSocket) or to a default answer.
#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Hosts.h"
#include "Http.h"
#include "Web.h"
#include "console.h"
#include "livefeed.h"
#include "link.h"
#include "stats.h"

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char kVersion[] = "HTTP/1.1";     // the only version served, compared whole
const char kOldVersion[] = "HTTP/1.0";  // answered 505, and closed unless it asks for keep-alive

// Whether the comma-separated list `value` holds `token` as one of its tokens (blanks around
// a token do not count), compared whole, and ignoring ASCII case when `anyCase`.
bool listHas(const char* value, const char* token, bool anyCase) {
    const size_t want = strlen(token);
    for (const char* p = value;; ++p) {
        while (isBlank(*p)) ++p;
        size_t n = strcspn(p, ",");
        const char* next = p + n;
        while (n > 0 && isBlank(p[n - 1])) --n;
        if (n == want && (anyCase ? strncasecmp(p, token, n) : memcmp(p, token, n)) == 0)
            return true;
        if (*next == 0) return false;
        p = next;
    }
}
}  // namespace

namespace {
timespec monotonic() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}
}  // namespace

void Http::process() {
    if (upgrade == Upgrade::Open) {
        processWebSocket();
        return;
    }
    // Every byte that comes while no head is open opens one: a head sent a byte at a time,
    // or empty lines without end, must not hold the slot for ever.
    if (httpState != ParseState::Body && !headOpen) {
        headOpen = 1;
        headStart = monotonic();
    }
    inBuf[inLen] = 0;
    if (httpState == ParseState::Body && !dispatch()) return;
    while (!ending && readHead()) {
        headOpen = 0;
        if (!dispatch()) return;
        if (inLen > 0 && !headOpen) {  // the next head has begun behind this one
            headOpen = 1;
            headStart = monotonic();
        }
    }
}

int Http::readDeadlineMs() {
    if (!headOpen || httpState == ParseState::Body || upgrade == Upgrade::Open) return -1;
    const timespec now = monotonic();
    const long long spent =
        (now.tv_sec - headStart.tv_sec) * 1000LL + (now.tv_nsec - headStart.tv_nsec) / 1000000;
    return spent >= MAX_HEAD_MS ? 0 : static_cast<int>(MAX_HEAD_MS - spent);
}

bool Http::betweenRequests() {
    return answeredOne && httpState == ParseState::RequestLine && inLen == 0 && !headOpen &&
           !discardLine && upgrade != Upgrade::Open;
}

bool Http::silenceExcused() { return liveFeed().peerBehind(pushSub); }

void Http::readDeadlinePassed() {
    makeDefaultResponse(Reply::RequestTimeout);
    closeSession();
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
    if (httpState == ParseState::Header) {
        if (len == 0) {
            httpState = ParseState::Body;
            // The client will not send another request on this connection (RFC 9112 9.3, 9.6).
            const u8 f = connectionFlags;
            if (hasFlag(f, ConnectionFlag::Close) ||
                (hasFlag(f, ConnectionFlag::Http10) && !hasFlag(f, ConnectionFlag::KeepAlive)))
                closeWhenAnswered = 1;
            return true;
        }
        // A NUL would end the value early for every check that reads it (an origin followed
        // by a NUL and more would pass as the origin): no such head is taken.
        if (memchr(line, 0, static_cast<size_t>(len)) != nullptr) {
            if (badFraming == Reply::Ok) badFraming = Reply::BadRequest;
            return false;
        }
        headerLine(line);
    } else if (len != 0) {  // empty lines before a request line are skipped
        requestLine(line);
    }
    return false;
}

void Http::resetRequest() {
    httpState = ParseState::RequestLine;
    discardLine = 0;
    httpMethod = Method::Unknown;
    replyCode = Reply::BadRequest;
    handler = Handler::Discard;
    contentType = ContentType::TextPlain;
    contentLength = 0;
    closeWhenAnswered = 0;
    connectionFlags = 0;
    badFraming = Reply::Ok;
    lengthSeen = 0;
    webKeyLen = 0;
    upgrade = Upgrade::None;
    wantsPush = 0;
    originLen = hostLen = authLen = 0;
    role = ROLE_NONE;
    askLogin = 0;
    accessDone = 0;
    OPENSSL_cleanse(authorization, sizeof authorization);
}

void Http::requestLine(char* line) {
    resetRequest();
    httpState = ParseState::Header;
    if (line[0] == 0) return;  // a line of NUL bytes holds no request: 400
    const size_t methodLen = strcspn(line, " ");
    const int m = findString(line, methodLen, possibleMethods);
    httpMethod = m < 0 ? Method::Unknown : static_cast<Method>(m);
    if (httpMethod == Method::Unknown) {
        replyCode = Reply::NotImplemented;
        return;
    }
    handler = Handler::File;
    char* target = strchr(line, ' ');
    if (target == nullptr) return;
    ++target;
    char* version = strchr(target, ' ');
    if (version == nullptr) return;
    *version++ = 0;
    if (strcmp(version, kOldVersion) == 0) setFlag(connectionFlags, ConnectionFlag::Http10);
    if (strcmp(version, kVersion) != 0) {
        replyCode = Reply::VersionNotSupported;
        return;
    }
    char* query = strchr(target, '?');
    if (query != nullptr) *query = 0;
    // The figures shadow files of the same names; nothing may be stored under them.
    const bool status = strcmp(target, "/status") == 0, metrics = strcmp(target, "/metrics") == 0;
    if (status || metrics) {
        replyCode = httpMethod == Method::Post ? Reply::Forbidden : Reply::Ok;
        handler = status ? Handler::Status : Handler::Metrics;
        return;
    }
    if (strcmp(target, "/s") != 0) {
        replyCode = resolveTarget(target);
        return;
    }
    releaseBuffers();  // a new request to the board endpoint always starts a new record
    replyCode = Reply::Ok;
    if (httpMethod == Method::Post) {
        handler = Handler::BoardSend;
        // No board to take them: the records would be dropped, so none is taken and the
        // client is told, rather than answered as if they had gone out. The body is discarded.
        if (!boardLinkUp()) {
            replyCode = Reply::ServiceUnavailable;
            count(stats.refused);
        }
        return;
    }
    handler = Handler::BoardPoll;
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
            if (badFraming == Reply::Ok) badFraming = Reply::BadRequest;
            return;
        }
        *p = static_cast<char>(*p | 0x20);
    }
    switch (static_cast<Header>(findString(line, static_cast<size_t>(colon - line), possibleHeaders))) {
        case Header::Connection:  // the list may be split over several lines
            if (listHas(value, "close", true)) setFlag(connectionFlags, ConnectionFlag::Close);
            if (listHas(value, "keep-alive", true)) setFlag(connectionFlags, ConnectionFlag::KeepAlive);
            break;
        case Header::ContentLength:
            contentLengthHeader(value);
            break;
        case Header::Upgrade:  // only asked for: the mode starts at the end of the head
            upgrade = strcmp(value, "websocket") == 0 ? Upgrade::Asked : Upgrade::None;
            break;
        case Header::WebSocketKey: {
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
        case Header::WebSocketProtocol:  // the list may be split over several lines
            if (listHas(value, PUSH_SUBPROTOCOL, false)) wantsPush = 1;
            break;
        case Header::Origin:  // an empty one names no page we know: never our own
            if (*value == 0) originLen = -1;
            keepValue(origin, sizeof origin, originLen, value);
            break;
        case Header::Host:
            keepValue(host, sizeof host, hostLen, value);
            break;
        case Header::Authorization:
            keepValue(authorization, sizeof authorization, authLen, value);
            break;
        case Header::TransferEncoding:  // chunked bodies are not decoded here
            if (badFraming == Reply::Ok) badFraming = Reply::NotImplemented;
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
        if (v >= MAX_BODY_LENGTH) break;
    }
    const bool digits = p != value;
    while (isBlank(*p)) ++p;
    if (!digits || *p != 0 || v >= MAX_BODY_LENGTH || (lengthSeen && v != contentLength)) {
        badFraming = Reply::BadRequest;
        contentLength = 0;
        return;
    }
    lengthSeen = 1;
    contentLength = v;
}

bool Http::dispatch() {
    if (badFraming != Reply::Ok) {
        makeDefaultResponse(badFraming);
        closeSession();  // nothing behind the head can be framed
        return false;
    }
    const Reply refused = accessDone ? Reply::Ok : checkAccess();
    accessDone = 1;
    if (refused != Reply::Ok) {
        // Nothing of the request is done: no file is sent or changed, nothing reaches the
        // board, no upgrade. A body is not read for nothing: the connection ends.
        abortUpload();
        if (fh >= 0) close(fh);
        fh = -1;
        upgrade = Upgrade::None;
        contentType = ContentType::TextPlain;
        makeDefaultResponse(refused);
        if (contentLength > 0) {
            closeSession();
            return false;
        }
        replyCode = Reply::Ok;
        handler = Handler::Discard;
    }
    if (upgrade == Upgrade::Asked && handshake()) return false;
    if (replyCode == Reply::Ok && !runHandler()) return false;
    if (ending) return false;  // the handler ended the connection
    if (replyCode != Reply::Answered) makeDefaultResponse(replyCode);
    const u16 n = contentLength < inLen ? static_cast<u16>(contentLength) : inLen;
    inLen = static_cast<u16>(inLen - n);
    cutBuf(n);
    contentLength -= n;
    if (contentLength > 0) {
        handler = Handler::Discard;
        replyCode = Reply::Ok;
        return false;
    }
    if (closeWhenAnswered) {
        closeSession();
        return false;
    }
    answeredOne = 1;
    httpState = ParseState::RequestLine;
    return true;
}

void Http::keepValue(char* dst, size_t room, int& len, const char* value) {
    size_t n = strlen(value);
    while (n > 0 && isBlank(value[n - 1])) --n;
    if (len != 0 || n >= room) {
        len = -1;
        return;
    }
    memcpy(dst, value, n);
    dst[n] = 0;
    len = static_cast<int>(n);
}

Reply Http::checkAccess() {
    // A page whose name was made to point here (DNS rebinding) names itself as Host, and as
    // its own origin: only the machine's names and IP literals are served.
    if (hostLen < 0) return Reply::BadRequest;  // two Host lines, or one too long
    if (hostLen > 0 && !hostAllowed(host)) return Reply::Forbidden;
    const bool changes = httpMethod == Method::Post || upgrade == Upgrade::Asked;
    // A browser names the page behind every such request; scripts and curl send none.
    if (changes && originLen != 0 &&
        (originLen < 0 || hostLen < 0 || !originAllowed(origin, hostLen > 0 ? host : "", webTls())))
        return Reply::Forbidden;
    role = ROLE_CONTROL;
    if (!loginRequired()) return Reply::Ok;
    if (authLen == 0) {  // a browser's first request: it asks the user, then sends them
        askLogin = 1;
        return Reply::Unauthorized;
    }
    role = authLen > 0 ? roleFor(authorization, static_cast<size_t>(authLen), &login)
                       : ROLE_NONE;
    OPENSSL_cleanse(authorization, sizeof authorization);
    if (role == ROLE_NONE) {
        consoleWarning("login failed from %s", peerName);
        sleep(1);  // guessing costs a second a try on each connection
        askLogin = 1;
        return Reply::Unauthorized;
    }
    if (role != ROLE_CONTROL && httpMethod == Method::Post) return Reply::Forbidden;
    return Reply::Ok;
}

bool Http::runHandler() {
    switch (handler) {
        case Handler::File:
            sendFile();
            return true;
        case Handler::Upload:
            // The head is accepted: only now may the upload touch the folder.
            if (!uploadOpen && uploadFailed == Reply::Ok && !beginUpload()) {
                const bool noDescriptors = errno == EMFILE || errno == ENFILE;
                abortUpload();
                replyCode =
                    noDescriptors ? Reply::ServiceUnavailable : Reply::NotFound;
                return true;
            }
            rcvFile();
            if (uploadFailed != Reply::Ok) {
                replyCode = uploadFailed;
                return true;
            }
            if (contentLength > 0) return false;
            replyCode =
                finishUpload() ? Reply::OkText : Reply::InternalError;
            return true;
        case Handler::BoardSend:
            while (contentLength > 0) {
                if (inLen == 0) return false;
                if (!getDataForSerial()) {
                    // The rest of the body is discarded, then the connection ends: the
                    // client must not take the records behind the lost one as delivered.
                    releaseBuffers();
                    count(stats.refused);
                    replyCode = Reply::BadGateway;
                    closeWhenAnswered = 1;
                    return true;
                }
            }
            releaseBuffers();  // a record cut by the end of the body is not sent
            replyCode = Reply::OkText;
            return true;
        case Handler::BoardPoll:
            pollBoard();
            return true;
        case Handler::Status:
        case Handler::Metrics:
            answerFigures(handler == Handler::Metrics);
            return true;
        case Handler::Discard:
            break;
    }
    return true;
}
