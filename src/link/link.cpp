// Start-up of the board link: the transport chosen by the board argument, the reader and
// writer threads, and the sinks the reader publishes to.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "boardserver.h"
#include "notify.h"
#include "link.h"
#include "linkfigures.h"
#include "settings.h"
#include "stats.h"
#include "threads.h"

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

CrcRule crcRule = CRC_DROP;
u32 linkByteUs = LINK_BYTE_US;

namespace {
// Every rate termios offers from LINK_BAUD_MIN to LINK_BAUD_MAX.
const struct {
    u32 baud;
    speed_t speed;
} kRates[] = {{1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
              {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
              {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
              {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
              {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
              {3500000, B3500000}, {4000000, B4000000}};
}  // namespace

speed_t termiosSpeed(unsigned long baud) {
    for (const auto& r : kRates) {
        if (r.baud == baud) return r.speed;
    }
    return 0;
}

bool readLineRate(u32& baud) {
    baud = LINK_BAUD;
    const char* text = getenv("QUILLGATE_BAUD");
    if (text == nullptr || text[0] == 0) return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = text[0] >= '0' && text[0] <= '9' ? strtoul(text, &end, 10) : 0;
    if (errno == 0 && end != nullptr && *end == 0 && termiosSpeed(v) != 0) {
        baud = static_cast<u32>(v);
        return true;
    }
    char list[256];
    size_t n = 0;
    for (const auto& r : kRates)
        n += static_cast<size_t>(snprintf(list + n, sizeof list - n, " %u", r.baud));
    consoleSettingError("QUILLGATE_BAUD must be a rate from %u to %u that termios offers (%s), not \"%s\"",
                LINK_BAUD_MIN, LINK_BAUD_MAX, list + 1, text);
    return false;
}

namespace {
// QUILLGATE_CRC into crcRule; false after a line naming it when it is neither rule.
bool readCrcRule() {
    const int i = settingChoice("QUILLGATE_CRC", {"drop", "count"}, "count or drop");
    if (i < 0) return false;
    crcRule = i == 0 ? CRC_DROP : CRC_COUNT;
    return true;
}

// QUILLGATE_STALL_MS into boardLink.stallMs, the transport's default when unset or empty;
// false after a line naming it when it is not a whole number from 1 to LINK_STALL_MAX_MS.
bool readStallLimit(bool serial, u32 baud) {
    const char* text = getenv("QUILLGATE_STALL_MS");
    boardLink.stallMs = serial ? serialStallMs(baud) : LINK_STALL_NET_MS;
    if (text == nullptr || text[0] == 0) return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long ms = text[0] >= '0' && text[0] <= '9' ? strtoul(text, &end, 10) : 0;
    if (end == nullptr || *end != 0 || errno != 0 || ms < 1 || ms > LINK_STALL_MAX_MS) {
        consoleSettingError("QUILLGATE_STALL_MS must be milliseconds from 1 to %u, not \"%s\"",
                    LINK_STALL_MAX_MS, text);
        return false;
    }
    boardLink.stallMs = static_cast<u32>(ms);
    return true;
}
}  // namespace

Start startPort(const char* port) {
    registerLinkFigures();
    crc32_init();
    boardLink.board = port;
    u32 baud;
    if (!readCrcRule() || !readLineRate(baud) || !readStallLimit(port[0] == '/', baud)) return Start::BadSetting;
    pool.fill();
    if (port[0] == '/') {
        // The writer paces by the line's rate; a board server's own line is not ours to know.
        linkByteUs = lineByteMicros(baud);
        boardLink.transport = &serialDevice;
        serialDevice.start(port, baud);
        if (!startNeededThread("qg-device", deviceKeeperThread, nullptr)) return Start::Failed;
    } else {
        if (!boardServer.configure(port)) return Start::BadSetting;
        boardLink.transport = &boardServer;
        if (!startNeededThread("qg-boardserver", boardServerThread, nullptr)) return Start::Failed;
    }
    if (!startNeededThread("qg-reader", readerThread, nullptr) ||
        !startNeededThread("qg-writer", writerThread, nullptr))
        return Start::Failed;
    return Start::Ok;
}
