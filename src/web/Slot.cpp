// A connection slot: its socket's output queue with corking and time-outs, and the reader
// thread that feeds its input to the protocol above and ends the connection.
#include "Slot.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TcpShared.h"
#include "console.h"

namespace {
// The kernel's send timer may end its wait a little early by our clock.
const long long SEND_TIMER_SLACK_MS = 100;
}  // namespace

long long monotonicMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

bool connectionOptions(int s) {
    const int one = 1;
    const timeval tv = {MAX_READ_TIMEOUT, 0};
    // A client that stops reading must not hold its slot, and the thread, for ever.
    const timeval stv = {MAX_SEND_TIMEOUT, 0};
    return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv) == 0;
}

Slot::Slot()
    : endOfStreamRetries(MAX_END_OF_STREAM_RETRIES),
      fd(-1),
      timeout(0),
      inLen(0),
      outLen(0),
      inBuf(),
      outBuf(),
      peerName() {}

Slot::~Slot() {}

void Slot::closeSession() {
    ending = true;
    const int s = fd.load();
    if (s >= 0) shutdown(s, SHUT_RDWR);  // the client sees the end now, not at the close
}

void Slot::endConnection() {
    MutexLock held(fdLock);
    const int s = fd.load();
    if (s >= 0) close(s);
    fd = -1;  // last: from here on the accept thread may hand the slot to another client
}

void Slot::cutOff() {
    MutexLock held(fdLock);
    const int s = fd.load();
    if (s >= 0) shutdown(s, SHUT_RDWR);
}

bool Slot::awaitRequest() {
    if (slotState != SLOT_IDLE) return slotState == SLOT_BUSY;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, MAX_READ_TIMEOUT * 1000);
    // Taken back first: a slot given away meanwhile reads nothing more.
    int was = SLOT_IDLE;
    return slotState.compare_exchange_strong(was, SLOT_BUSY) && ready != 0;
}

bool Slot::inputWaiting() {
    MutexLock held(fdLock);
    if (fd < 0) return true;  // it has ended
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void Slot::process() { inLen = 0; }

void Slot::tcpReply(const char* buf) { tcpReplyBinary(buf, static_cast<u32>(strlen(buf))); }

void Slot::tcpReplyBinary(const char* buf, u32 lenBuf) {
    doSend();
    queueMore(buf, lenBuf);
}

void Slot::queueMore(const char* buf, u32 len) {
    while (len > 0) {
        if (outLen == MAX_BUF_SIZE) doSend();
        const u32 room = MAX_BUF_SIZE - outLen;
        const u32 n = len < room ? len : room;
        memcpy(outBuf + outLen, buf, n);
        outLen = static_cast<u16>(outLen + n);
        buf += n;
        len -= n;
    }
}

ssize_t Slot::sendSome(const void* data, size_t len) {
    while (!sendFailed) {
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        // A peer that has gone is a failed send, not a signal that ends the whole program.
        const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(len)) return n;
        clock_gettime(CLOCK_MONOTONIC, &end);
        // A part sent means the time-out ran out with the rest still waiting; the next send
        // would wait as long again for a peer that takes nothing.
        const long long waitedMs =
            (end.tv_sec - start.tv_sec) * 1000LL + (end.tv_nsec - start.tv_nsec) / 1000000;
        if (n > 0 && waitedMs < MAX_SEND_TIMEOUT * 1000LL - SEND_TIMER_SLACK_MS) return n;
        sendFailed = true;
    }
    return -1;
}

void Slot::doSend() {
    if (holdWanted && !outputHeld && outLen > 0) {
        const int one = 1;  // more of this response follows: this piece waits for it
        outputHeld = setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
    }
    u32 pos = 0;
    while (outLen > 0) {
        const ssize_t n = sendSome(outBuf + pos, outLen);
        if (n <= 0) {
            outLen = 0;  // the peer is gone: drop the queue, the reader thread ends the connection
            return;
        }
        pos += static_cast<u32>(n);
        outLen = static_cast<u16>(outLen - n);
    }
}

void Slot::holdOutput() { holdWanted = true; }

void Slot::releaseOutput() {
    holdWanted = false;  // the last piece needs no cork
    doSend();
    if (!outputHeld) return;
    const int zero = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    outputHeld = false;
}

void* Slot::slotThread(void* self) {
    pthread_setname_np(pthread_self(), "qg-connection");  // not the accept thread's name
    return static_cast<Slot*>(self)->readThreadFunction();
}

void* Slot::readThreadFunction() {
    if (!connectionOptions(fd)) {
        consoleLine("socket options: %s", strerror(errno));
        ending = true;
    }
    while (!ending && !sendFailed) {
        const int deadline = readDeadlineMs();
        if (deadline >= 0) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, deadline) == 0) {
                readDeadlinePassed();
                break;
            }
        }
        if (!awaitRequest()) break;
        ssize_t n = read(fd, inBuf + inLen, MAX_BUF_SIZE - inLen);
        const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (slotState == SLOT_GIVEN) break;  // nothing more is read
        if (endAsked()) break;
        if (timedOut && silenceExcused()) continue;
        if (n == 0) {
            if (timeout > 0) {
                --timeout;
                continue;
            }
            n = -1;
        }
        if (n < 0) break;
        lastInputMs = monotonicMs();
        timeout = endOfStreamRetries;
        inLen = static_cast<u16>(inLen + n);
        process();
        if (holdWanted || outputHeld)
            releaseOutput();  // nothing answered may wait for the next read
        if (!ending && !sendFailed && betweenRequests()) {
            idleSinceMs = monotonicMs();
            int was = SLOT_BUSY;  // a slot given away stays given
            slotState.compare_exchange_strong(was, SLOT_IDLE);
        }
    }
    // The slot's own state and buffers go back before its socket is released, so the accept
    // thread never hands a new client a slot that is still being cleaned up.
    if (!ending) closeSession();
    endConnection();
    return nullptr;
}
