// The connection slot's life: the ten connections and their listener, what every connection
// ends with, and the logins of the WebSockets. The request reader, the dispatcher, responses,
// files, board endpoint, WebSocket and figures each have a file of their own.
#include "Http.h"

#include <atomic>
#include <cstring>

Http* httpSessions[MAX_SESSION_NUM];
TcpListen* httpListen;

namespace {
Slot* listenSlots[MAX_SESSION_NUM];
std::atomic<bool> sessionsMade{false};  // a reload may come while main makes them
}  // namespace

Http::Http() {}

Http::~Http() {}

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
    request.reset();  // the next client of this slot starts from a clean request
    request.headOpen = false;
    request.answeredOne = false;
    webSocket.resetFrames();
    board.releaseBuffers();  // the pool has only 85 buffers: none may leave with the client
    files.abortUpload();     // an unfinished upload leaves the old file as it was
    files.closeFile();
    webSocket.end();  // before the socket closes: the push thread writes on it
    Slot::closeSession();
}

void Http::recheckLogin() { webSocket.recheckLogin(); }

bool Http::endAsked() { return webSocket.endAsked(); }

void endRevokedLogins() {
    if (!sessionsMade.load()) return;
    for (Http* h : httpSessions) h->recheckLogin();
}

void Http::cutBuf(u16 count) {
    if (count != 0) memmove(inBuf, inBuf + count, inLen);
}
