// The board endpoint "/s": input records become packets for the board (POST and WebSocket),
// and the long poll answers with the packets the board sent. Relies on the packet pool and
// queues of the board link.
#include "HttpBoard.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "Http.h"
#include "boardrecords.h"
#include "packettrace.h"
#include "link.h"
#include "stats.h"

namespace {
// Time from now to the start of the second after `lastSecond` of the wall clock, at least a
// millisecond: time() may lag the fine clock by a tick, and the wait must not spin meanwhile.
std::chrono::nanoseconds untilAfter(u32 lastSecond) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns =
        (static_cast<long long>(lastSecond) + 1 - now.tv_sec) * 1000000000LL - now.tv_nsec;
    return std::chrono::nanoseconds(ns > 1000000 ? ns : 1000000);
}
}  // namespace

bool BoardEndpoint::take(u64& left) {
    const u16 avail = left < slot.inLen ? static_cast<u16>(left) : slot.inLen;
    const u16 used = static_cast<u16>(takeRecords(slot.inBuf, avail, bufBuf, buflen));
    left -= used;
    slot.inLen = static_cast<u16>(slot.inLen - used);
    slot.cutBuf(used);
    return used == avail;
}

bool BoardEndpoint::takePost() {
    HttpRequest& r = slot.request;
    while (r.contentLength > 0) {
        if (slot.inLen == 0) return false;
        if (!take(r.contentLength)) {
            // The rest of the body is discarded, then the connection ends: the client must
            // not take the records behind the lost one as delivered.
            releaseBuffers();
            count(stats.refused);
            r.replyCode = Reply::BadGateway;
            r.closeWhenAnswered = true;
            return true;
        }
    }
    releaseBuffers();  // a record cut by the end of the body is not sent
    r.replyCode = Reply::OkText;
    return true;
}

void BoardEndpoint::startPoll() { lastGetTime = static_cast<u32>(time(nullptr)) + 1; }

bool BoardEndpoint::waitForPackets() {
    while (pool.fromBoardQueue.qty == 0) {
        if (lastGetTime < static_cast<u32>(time(nullptr))) return false;
        // Woken by the reader's put; the deadline is where the check above gives up.
        pool.fromBoardQueue.waitNonEmpty(BufQueue::Clock::now() + untilAfter(lastGetTime));
    }
    return true;
}

bool BoardEndpoint::clientConnected() {
    pollfd p = {slot.fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

int BoardEndpoint::collect() {
    int length = 0;
    for (BufHeader* b; (b = pool.fromBoardQueue.getBuf()) != nullptr;) {
        getQueue.putBuf(b);
        length += b->length + RESPONSE_RECORD_HEAD;
    }
    return length;
}

void BoardEndpoint::poll() {
    for (;;) {
        if (!waitForPackets()) {
            slot.request.replyCode = Reply::BadGateway;
            return;
        }
        slot.contentType = ContentType::Application;
        // A client that has gone takes nothing: the packets wait for the next poll.
        if (!clientConnected()) {
            slot.sendFailed = true;
            return;
        }
        if (slot.headOnly) {
            // The head a GET would get now; every packet stays queued for that GET.
            fullLength = static_cast<int>(pool.fromBoardQueue.totalLength(RESPONSE_RECORD_HEAD));
            if (fullLength == 0) continue;  // another poll took them meanwhile
            slot.startBody(Reply::Ok, fullLength);
            slot.releaseOutput();
            fullLength = 0;
            return;
        }
        // Everything waiting now belongs to this answer alone, so it carries exactly the
        // records its length announces.
        fullLength = collect();
        if (fullLength != 0) break;
    }
    slot.startBody(Reply::Ok, fullLength);
    slot.doSend();
    if (slot.sendFailed) {  // not one byte of it left: the packets go back, oldest first
        pool.requeueFront(getQueue);
        fullLength = 0;
        return;
    }
    bool alive = true;
    while ((bufBuf = getQueue.getBuf()) != nullptr) {
        tracePacket(bufBuf, 'G', 0);
        const long long length = bufBuf->length + RESPONSE_RECORD_HEAD;
        fullLength -= static_cast<int>(length);
        if (alive) alive = slot.writeRaw(&bufBuf->length, size_t(length), RECORD_WRITE_PAUSE_US);
        pool.putBack(bufBuf);
    }
    slot.releaseOutput();
    fullLength = 0;
}

void BoardEndpoint::releaseBuffers() {
    pool.putBack(bufBuf);
    bufBuf = nullptr;
    buflen = 0;
    for (BufHeader* b; (b = getQueue.getBuf()) != nullptr;) pool.putBack(b);
}
