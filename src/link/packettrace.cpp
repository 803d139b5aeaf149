/*
 * Turns a packet into one line of text and hands it to the console. tracePacket first decides from
 * the console's level, the link's state and the printLevel mask whether a line is due, then has
 * formatPacketTrace compose it in a stack buffer and passes it on whole. Both functions test the
 * same mask, so a change to one test must be made in the other.
 */
#include "packettrace.h"

#include <cstdio>

#include "console.h"
#include "link.h"

u8 printLevel = PRINT_SERIAL | PRINT_JSON;

namespace {
const char HEX[] = "0123456789abcdef";

size_t put2(char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10 % 10);
    out[1] = static_cast<char>('0' + v % 10);
    return 2;
}
}  // namespace

// The result is known by its returned length alone: the appended characters overwrite snprintf's
// terminating null and no new one is written.
size_t formatPacketTrace(char* out, const BufHeader* buf, char c, u16 len, const timespec& now) {
    size_t n = static_cast<size_t>(
        snprintf(out, 64, "s%ur%uf%u ", unsigned(pool.toBoardQueue.qty),
                 unsigned(pool.fromBoardQueue.qty), unsigned(pool.freeQueue.qty)));
    if (buf == nullptr) return n;
    const u16 size = frameSize(buf->length);
    if (c == 'W' || len == 0) len = size;
    if (!(printLevel & PRINT_SERIAL)) return n;
    if (buf->length == 0 && !(printLevel & PRINT_SERIAL_HB)) return n;

    struct tm lt;
    localtime_r(&now.tv_sec, &lt);
    n += put2(out + n, static_cast<unsigned>(lt.tm_min));
    out[n++] = ':';
    n += put2(out + n, static_cast<unsigned>(lt.tm_sec));
    out[n++] = '.';
    // Nanoseconds to hundredths, cut and not rounded: 987654321 gives 98.
    n += put2(out + n, static_cast<unsigned>(now.tv_nsec / 10000000));
    out[n++] = ' ';
    out[n++] = c;
    out[n++] = ' ';
    const u8* frame = PACKET_FRAME_8(buf);
    // Keeps the hex within TRACE_LINE_MAX, which allows four characters for each of
    // MAX_FRAME_BYTES bytes.
    if (len > MAX_FRAME_BYTES) len = MAX_FRAME_BYTES;
    for (u16 i = 0; i < len; ++i) {
        out[n++] = ' ';
        out[n++] = ' ';
        out[n++] = HEX[frame[i] >> 4];
        out[n++] = HEX[frame[i] & 15];
    }
    if (len < size) {
        for (const char* s = " short"; *s; ++s) out[n++] = *s;
    }
    out[n++] = '\n';
    return n;
}

void tracePacket(BufHeader* buf, char c, u16 len) {
    const TraceLevel level = consoleTraceLevel();
    if (level == TRACE_OFF) return;
    // The writer's heartbeat while no board is there goes nowhere: its count group would only
    // grow a line for as long as the device stays away.
    if (buf == heartBeat && !boardLinkUp()) return;
    // A packet whose line the mask leaves out prints only its counts: the heartbeats' groups.
    const bool countsOnly = buf == nullptr || !(printLevel & PRINT_SERIAL) ||
                            (buf->length == 0 && !(printLevel & PRINT_SERIAL_HB));
    // Lines with counts only appear at TRACE_ALL; lower levels skip them before the clock is read.
    if (countsOnly && level < TRACE_ALL) return;
    char line[TRACE_LINE_MAX];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const size_t n = formatPacketTrace(line, buf, c, len, now);
    consoleTrace(line, n);
}
