// The dispatcher: feeds the slot's input to the request reader or the WebSocket session,
// routes each request line's target, and runs the handler and answer of each complete head.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Http.h"
#include "HttpStatus.h"
#include "link.h"
#include "stats.h"

void Http::process() {
    if (request.upgrade == Upgrade::Open) {
        webSocket.process();
        return;
    }
    // Every byte that comes while no head is open opens one: a head sent a byte at a time,
    // or empty lines without end, must not hold the slot for ever.
    if (request.state != ParseState::Body && !request.headOpen) request.openHead();
    inBuf[inLen] = 0;
    if (request.state == ParseState::Body && !dispatch()) return;
    while (!ending && request.readHead()) {
        request.headOpen = false;
        if (!dispatch()) return;
        // the next head has begun behind this one
        if (inLen > 0 && !request.headOpen) request.openHead();
    }
}

int Http::readDeadlineMs() {
    if (request.state == ParseState::Body || request.upgrade == Upgrade::Open) return -1;
    return request.headMsLeft();
}

bool Http::betweenRequests() {
    return request.answeredOne && request.state == ParseState::RequestLine && inLen == 0 &&
           !request.headOpen && !request.discardLine && request.upgrade != Upgrade::Open;
}

bool Http::silenceExcused() { return webSocket.pushBehind(); }

void Http::readDeadlinePassed() {
    makeDefaultResponse(Reply::RequestTimeout);
    closeSession();
}

void Http::route(char* target, const char* query) {
    HttpRequest& r = request;
    // The figures and values shadow files of the same names; nothing may be stored under them.
    const bool status = strcmp(target, "/status") == 0, metrics = strcmp(target, "/metrics") == 0;
    if (status || metrics) {
        r.replyCode = r.method == Method::Post ? Reply::Forbidden : Reply::Ok;
        r.handler = status ? Handler::Status : Handler::Metrics;
        return;
    }
    if (values.select(target, query, r.replyCode)) {
        if (r.method == Method::Post) r.replyCode = Reply::Forbidden;
        r.handler = Handler::Values;
        return;
    }
    if (strcmp(target, "/s") != 0) {
        r.replyCode = files.resolveTarget(target);
        return;
    }
    board.releaseBuffers();  // a new request to the board endpoint always starts a new record
    r.replyCode = Reply::Ok;
    if (r.method == Method::Post) {
        r.handler = Handler::BoardSend;
        // No board to take them: the records would be dropped, so none is taken and the
        // client is told, rather than answered as if they had gone out. The body is discarded.
        if (!boardLinkUp()) {
            r.replyCode = Reply::ServiceUnavailable;
            count(stats.refused);
        }
        return;
    }
    r.handler = Handler::BoardPoll;
    board.startPoll();
}

bool Http::refuse(Reply refused) {
    // Nothing of the request is done: no file is sent or changed, nothing reaches the board,
    // no upgrade. A body is not read for nothing: the connection ends.
    files.abortUpload();
    files.closeFile();
    request.upgrade = Upgrade::None;
    contentType = ContentType::TextPlain;
    makeDefaultResponse(refused);
    if (request.contentLength > 0) {
        closeSession();
        return false;
    }
    request.replyCode = Reply::Ok;
    request.handler = Handler::Discard;
    return true;
}

bool Http::dispatch() {
    HttpRequest& r = request;
    if (r.badFraming != Reply::Ok) {
        makeDefaultResponse(r.badFraming);
        closeSession();  // nothing behind the head can be framed
        return false;
    }
    const Reply refused = r.accessDone ? Reply::Ok : r.checkAccess();
    r.accessDone = true;
    if (refused != Reply::Ok && !refuse(refused)) return false;
    if (r.upgrade == Upgrade::Asked && webSocket.handshake()) return false;
    if (r.replyCode == Reply::Ok && !runHandler()) return false;
    if (ending) return false;  // the handler ended the connection
    if (r.replyCode != Reply::Answered) makeDefaultResponse(r.replyCode);
    const u16 n = r.contentLength < inLen ? static_cast<u16>(r.contentLength) : inLen;
    consume(n);
    r.contentLength -= n;
    if (r.contentLength > 0) {
        r.handler = Handler::Discard;
        r.replyCode = Reply::Ok;
        return false;
    }
    if (r.closeWhenAnswered) {
        closeSession();
        return false;
    }
    r.answeredOne = true;
    r.state = ParseState::RequestLine;
    return true;
}

bool Http::runHandler() {
    switch (request.handler) {
        case Handler::File:
            files.send();
            return true;
        case Handler::Upload:
            return files.takeUpload();
        case Handler::BoardSend:
            return board.takePost();
        case Handler::BoardPoll:
            board.poll();
            return true;
        case Handler::Status:
        case Handler::Metrics:
            answerFigures(*this, static_cast<Role>(request.role),
                          request.handler == Handler::Metrics);
            return true;
        case Handler::Values:
            values.answer();
            return true;
        case Handler::Discard:
            break;
    }
    return true;
}
