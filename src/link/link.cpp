// Start-up of the board link: the transport chosen by the board argument, the reader and
// writer threads, and the sinks the reader publishes to.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "console.h"
#include "netserial.h"
#include "notify.h"
#include "serial.h"
#include "stats.h"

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

void boardLinkChanged(bool up) {
    char status[256];
    snprintf(status, sizeof status, up ? "board connected" : "board lost: %s", boardLink.board);
    notifyStatus(status);
    if (!up) count(stats.linkLost);
    stats.linkSince = static_cast<int64_t>(time(nullptr));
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

CrcRule crcRule = CRC_DROP;

namespace {
// QUILLGATE_CRC into crcRule; false after a line naming it when it is neither rule.
bool readCrcRule() {
    const char* rule = getenv("QUILLGATE_CRC");
    if (rule == nullptr || rule[0] == 0 || strcmp(rule, "drop") == 0) {
        crcRule = CRC_DROP;
    } else if (strcmp(rule, "count") == 0) {
        crcRule = CRC_COUNT;
    } else {
        consoleLine("QUILLGATE_CRC must be count or drop, not \"%s\"", rule);
        return false;
    }
    return true;
}

// QUILLGATE_STALL_MS into boardLink.stallMs, the transport's default when unset or empty;
// false after a line naming it when it is not a whole number from 1 to LINK_STALL_MAX_MS.
bool readStallLimit(bool serial) {
    const char* text = getenv("QUILLGATE_STALL_MS");
    boardLink.stallMs = serial ? LINK_STALL_MS : LINK_STALL_NET_MS;
    if (text == nullptr || text[0] == 0) return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long ms = text[0] >= '0' && text[0] <= '9' ? strtoul(text, &end, 10) : 0;
    if (end == nullptr || *end != 0 || errno != 0 || ms < 1 || ms > LINK_STALL_MAX_MS) {
        consoleLine("QUILLGATE_STALL_MS must be milliseconds from 1 to %u, not \"%s\"",
                    LINK_STALL_MAX_MS, text);
        return false;
    }
    boardLink.stallMs = static_cast<u32>(ms);
    return true;
}
}  // namespace

int startPort(const char* port) {
    crc32_init();
    boardLink.board = port;
    if (!readCrcRule() || !readStallLimit(port[0] == '/')) return 3;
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
