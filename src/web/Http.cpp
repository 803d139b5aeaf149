// The connection's life: the status, type, method and header tables, the ten connections
// and their listener, and what every connection starts and ends with. The request reader,
// responses, files, board endpoint and WebSocket each have a file of their own.
#include "Http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "livefeed.h"

const char* HTTP11 = "HTTP/1.1 ";

const char* const responses[] = {"200 OK",
                                 "400 Bad Request",
                                 "501 Not Implemented",
                                 "505 HTTP Version Not Supported",
                                 "403 Forbidden",
                                 "404 Not Found",
                                 "502 Bad Gateway",
                                 "200 OK",
                                 "503 Service Unavailable",
                                 "408 Request Timeout",
                                 "500 Internal Server Error",
                                 "507 Insufficient Storage",
                                 "401 Unauthorized",
                                 nullptr};

const char* const contentTypes[] = {"text/plain",
                                    "text/css",
                                    "text/html",
                                    "application/octet-stream",
                                    "application/javascript",
                                    "application/json",
                                    "text/plain; version=0.0.4"};

const char* const possibleMethods[] = {"GET", "POST", "HEAD", nullptr};
const char* const possibleHeaders[] = {"connection",
                                       "content-length",
                                       "upgrade",
                                       "sec-websocket-key",
                                       "transfer-encoding",
                                       "sec-websocket-protocol",
                                       "origin",
                                       "host",
                                       "authorization",
                                       nullptr};

Http* httpSessions[MAX_SESSION_NUM];
TcpListen* httpListen;

namespace {
Slot* listenSlots[MAX_SESSION_NUM];
}  // namespace

int findString(const char* what, size_t len, const char* const* where) {
    for (int i = 0; where[i] != nullptr; ++i) {
        if (strlen(where[i]) == len && memcmp(what, where[i], len) == 0) return i;
    }
    return -1;
}

Http::Http()
    : httpState(ParseState::RequestLine),
      httpMethod(Method::Get),
      contentType(ContentType::TextPlain),
      flength(0),
      fullLength(0),
      fh(-1),
      contentLengthPosition(0),
      contentLength(0),
      mask(),
      finFrame(0),
      buflen(0),
      handler(Handler::File),
      bufBuf(nullptr),
      lastGetTime(0),
      upgrade(Upgrade::None),
      wantsPush(0),
      pushSub(-1),
      wsPos(0),
      wsInMessage(0),
      wsText(0),
      utf8(),
      discardLine(0),
      closeWhenAnswered(0),
      connectionFlags(0),
      replyCode(Reply::Ok),
      badFraming(Reply::Ok),
      headOpen(0),
      answeredOne(0),
      headStart(),
      lengthSeen(0),
      webKeyLen(0),
      webKey(),
      uploadFailed(Reply::Ok),
      outOfDescriptors(0),
      origin(),
      originLen(0),
      host(),
      hostLen(0),
      authorization(),
      authLen(0),
      role(ROLE_NONE),
      mayControl(0),
      login(),
      askLogin(0),
      accessDone(0),
      uploadDir(-1),
      uploadName(),
      tmpName(),
      uploadOpen(0),
      getQueue(),
      defpath(),
      newpath(),
      fn() {}

Http::~Http() {}

namespace {
std::atomic<bool> sessionsMade{false};  // a reload may come while main makes them
}  // namespace

bool Http::initHttp(u16 port, const char* address) {
    if (httpSessions[0] != nullptr) return true;
    for (int i = MAX_SESSION_NUM - 1; i >= 0; --i) {
        httpSessions[i] = new Http();
        listenSlots[i] = httpSessions[i];
    }
    sessionsMade = true;
    httpListen = new TcpListen(listenSlots);
    return httpListen->start(address, port);
}

void Http::closeSession() {
    resetRequest();  // the next client of this slot starts from a clean request
    headOpen = 0;
    answeredOne = 0;
    resetFrames();
    releaseBuffers();  // the pool has only 85 buffers: none may leave with the client
    abortUpload();     // an unfinished upload leaves the old file as it was
    if (fh >= 0) close(fh);
    fh = -1;
    liveFeed().unsubscribe(pushSub);  // before the socket closes: the push thread writes on it
    pushSub = -1;
    {
        MutexLock lock(loginMu);  // before the socket closes: recheckLogin wakes its read
        wsRole = ROLE_NONE;
        loginRevoked = false;
    }
    Slot::closeSession();
}

void Http::publishLogin() {
    MutexLock lock(loginMu);
    wsLogin = login;
    wsRole = role;
    revokeIfLapsed();
}

void Http::recheckLogin() {
    MutexLock lock(loginMu);
    revokeIfLapsed();
}

void Http::revokeIfLapsed() {
    if (wsRole == ROLE_NONE || currentRole(wsLogin) >= wsRole) return;
    loginRevoked = true;
    // The read returns at once; its thread, not this one, writes the close.
    shutdown(fd, SHUT_RD);
}

bool Http::endAsked() {
    if (!loginRevoked.load()) return false;
    static const u8 policyViolation[2] = {0x03, 0xF0};  // status 1008
    closeWebSocket(policyViolation, 2);
    return true;
}

void endRevokedLogins() {
    if (!sessionsMade.load()) return;
    for (Http* h : httpSessions) h->recheckLogin();
}

void Http::cutBuf(u16 count) {
    if (count != 0) memmove(inBuf, inBuf + count, inLen);
}
