// Request reader: reads request heads out of the slot's input buffer in place, line by line
// over any split of the bytes, and keeps what each says of the request and its client.
#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>
#include <ctime>

#include "Http.h"
#include "livefeed.h"
#include "clock.h"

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

void HttpRequest::openHead() {
    headOpen = true;
    headStart = monotonicNow();
}

int HttpRequest::headMsLeft() const {
    if (!headOpen) return -1;
    const long long spent = msBetween(headStart, monotonicNow());
    return spent >= MAX_HEAD_MS ? 0 : static_cast<int>(MAX_HEAD_MS - spent);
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

bool HttpRequest::readHead() {
    int pos = 0;  // start of the line being examined
    bool complete = false;
    while (!complete) {
        u8* line = slot.inBuf + pos;
        const int n = slot.inLen - pos;
        int end = findLineEnd(line, n);
        if (discardLine) {  // the tail of a cut line goes up to its own line end
            if (end < 0) {
                pos += n > 2 ? n - 2 : 0;  // a CR LF may be starting in the last two bytes
                break;
            }
            discardLine = false;
            pos += end + 2;
            continue;
        }
        if (end < 0) {
            // Only a line that cannot fit the buffer is cut, so the result never depends on
            // how its bytes were split into reads.
            if (n < MAX_BUF_SIZE) break;
            end = MAX_LINE_STRING - 2;
            discardLine = true;
        }
        line[end] = 0;
        complete = takeLine(reinterpret_cast<char*>(line), end);
        pos += end + (discardLine ? 1 : 2);
    }
    slot.consume(static_cast<u16>(pos));
    return complete;
}

bool HttpRequest::takeLine(char* line, int len) {
    if (state == ParseState::Header) {
        if (len == 0) {
            state = ParseState::Body;
            // The client will not send another request on this connection (RFC 9112 9.3, 9.6).
            const u8 f = connectionFlags;
            if (hasFlag(f, ConnectionFlag::Close) ||
                (hasFlag(f, ConnectionFlag::Http10) && !hasFlag(f, ConnectionFlag::KeepAlive)))
                closeWhenAnswered = true;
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

void HttpRequest::reset() {
    state = ParseState::RequestLine;
    discardLine = false;
    method = Method::Unknown;
    replyCode = Reply::BadRequest;
    handler = Handler::Discard;
    slot.contentType = ContentType::TextPlain;
    slot.headOnly = false;
    contentLength = 0;
    closeWhenAnswered = false;
    connectionFlags = 0;
    badFraming = Reply::Ok;
    lengthSeen = false;
    webKeyLen = 0;
    upgrade = Upgrade::None;
    wantsPush = false;
    originLen = hostLen = authLen = 0;
    role = ROLE_NONE;
    slot.askLogin = false;
    accessDone = false;
    OPENSSL_cleanse(authorization, sizeof authorization);
}

void HttpRequest::requestLine(char* line) {
    reset();
    state = ParseState::Header;
    if (line[0] == 0) return;  // a line of NUL bytes holds no request: 400
    const size_t methodLen = strcspn(line, " ");
    const int m = findString(line, methodLen, possibleMethods);
    method = m < 0 ? Method::Unknown : static_cast<Method>(m);
    slot.headOnly = method == Method::Head;  // a HEAD answer is the head a GET would get
    if (method == Method::Unknown) {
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
    if (query != nullptr) *query++ = 0;
    slot.route(target, query);
}

void HttpRequest::headerLine(char* line) {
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
    switch (
        static_cast<Header>(findString(line, static_cast<size_t>(colon - line), possibleHeaders))) {
        case Header::Connection:  // the list may be split over several lines
            if (listHas(value, "close", true)) setFlag(connectionFlags, ConnectionFlag::Close);
            if (listHas(value, "keep-alive", true))
                setFlag(connectionFlags, ConnectionFlag::KeepAlive);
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
            if (listHas(value, PUSH_SUBPROTOCOL, false)) wantsPush = true;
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
void HttpRequest::contentLengthHeader(const char* value) {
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
    lengthSeen = true;
    contentLength = v;
}

void HttpRequest::keepValue(char* dst, size_t room, int& len, const char* value) {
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
