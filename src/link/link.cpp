// Start-up of the board link: the transport chosen by the board argument, the reader and
// writer threads, and the sinks the reader publishes to.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "console.h"
#include "netserial.h"
#include "serial.h"

namespace {
Immortal<NoTransport> theNoTransport;
}  // namespace
NoTransport& noTransport = *theNoTransport;
LinkState boardLink;  // after noTransport, which it starts with

ssize_t NoTransport::write(const void*, size_t) { return -1; }
ssize_t NoTransport::read(void*, size_t) { return -1; }
void NoTransport::waitWritable(int timeoutMs) {
    if (timeoutMs > 0) usleep(1000);
}
void NoTransport::waitReadable(int) { usleep(LINK_READER_SLEEP_US); }

void addPacketSink(PacketSink* sink) {
    for (int i = 0; i < boardLink.sinkCount; ++i) {
        if (boardLink.sinks[i] == sink) return;
    }
    if (boardLink.sinkCount < LINK_MAX_SINKS) boardLink.sinks[boardLink.sinkCount++] = sink;
}

bool boardLinkUp() { return boardLink.transport->up(); }

void boardLinkChanged() {
    for (int i = 0; i < boardLink.sinkCount; ++i) boardLink.sinks[i]->linkChanged();
}

bool startThread(void* (*body)(void*), void* arg) {
    pthread_t t;
    const int rc = pthread_create(&t, nullptr, body, arg);
    if (rc != 0) {  // reported through its result, not errno
        consoleLine("thread error: %s", strerror(rc));
        return false;
    }
    pthread_detach(t);
    return true;
}

int startPort(const char* port) {
    crc32_init();
    pool.fill();
    if (port[0] == '/') {
        boardLink.transport = &serialDevice;
        serialDevice.start(port);
        if (!startThread(serialKeeperFun, nullptr)) return 1;
    } else {
        if (!boardServer.configure(port)) return 3;
        boardLink.transport = &boardServer;
        if (!startThread(BoardConnectThread, nullptr)) return 1;
    }
    if (!startThread(threadReadFun, nullptr) || !startThread(threadWriteFun, nullptr)) return 1;
    return 0;
}
