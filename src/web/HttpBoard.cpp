// The board endpoint "/s": input records become packets for the board (POST and WebSocket),
// and the long poll answers with the packets the board sent. Relies on the packet pool and
// queues of the board link.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "Http.h"
#include "boardrecords.h"
#include "packettrace.h"
#include "link.h"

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

bool Http::getDataForSerial() {
    const u16 avail = contentLength < inLen ? static_cast<u16>(contentLength) : inLen;
    const u16 used = static_cast<u16>(takeRecords(inBuf, avail, bufBuf, buflen));
    contentLength -= used;
    inLen = static_cast<u16>(inLen - used);
    cutBuf(used);
    return used == avail;
}

bool Http::waitForPackets() {
    while (pool.fromBoardQueue.qty == 0) {
        if (lastGetTime < static_cast<u32>(time(nullptr))) return false;
        // Woken by the reader's put; the deadline is where the check above gives up.
        pool.fromBoardQueue.waitNonEmpty(BufQueue::Clock::now() + untilAfter(lastGetTime));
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
            replyCode = Reply::BadGateway;
            return;
        }
        contentType = ContentType::Application;
        // A client that has gone takes nothing: the packets wait for the next poll.
        if (!clientConnected()) {
            sendFailed = true;
            return;
        }
        if (httpMethod == Method::Head) {
            // The head a GET would get now; every packet stays queued for that GET.
            fullLength = static_cast<int>(pool.fromBoardQueue.totalLength(RESPONSE_RECORD_HEAD));
            if (fullLength == 0) continue;  // another poll took them meanwhile
            startBody(Reply::Ok, fullLength);
            releaseOutput();
            fullLength = 0;
            return;
        }
        // Everything waiting now belongs to this answer alone, so it carries exactly the
        // records its length announces.
        fullLength = 0;
        for (BufHeader* b; (b = pool.fromBoardQueue.getBuf()) != nullptr;) {
            getQueue.putBuf(b);
            fullLength += b->length + RESPONSE_RECORD_HEAD;
        }
        if (fullLength != 0) break;
    }
    startBody(Reply::Ok, fullLength);
    doSend();
    if (sendFailed) {  // not one byte of it left: the packets go back, oldest first
        pool.requeueFront(getQueue);
        fullLength = 0;
        return;
    }
    bool alive = true;
    while ((bufBuf = getQueue.getBuf()) != nullptr) {
        tracePacket(bufBuf, 'G', 0);
        flength = bufBuf->length + RESPONSE_RECORD_HEAD;
        fullLength -= static_cast<int>(flength);
        if (alive)
            alive = writeRaw(&bufBuf->length, static_cast<size_t>(flength), RECORD_WRITE_PAUSE_US);
        pool.putBack(bufBuf);
    }
    releaseOutput();
    fullLength = 0;
}

void Http::releaseBuffers() {
    pool.putBack(bufBuf);
    bufBuf = nullptr;
    buflen = 0;
    for (BufHeader* b; (b = getQueue.getBuf()) != nullptr;) pool.putBack(b);
}
