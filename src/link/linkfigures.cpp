// The board link's figures, read from counters and queue sizes without a lock.
#include "linkfigures.h"

#include <time.h>

#include "figures.h"
#include "link.h"
#include "pool.h"
#include "stats.h"

namespace {
// The link's figures, read once for one part.
struct LinkFigures {
    bool serial, up, heard;
    long long frameAgeMs;  // negative: no frame yet
    unsigned long long skipped;
    const char* board;
    long long since;
    unsigned long long lost;
    unsigned long long packetsTo, packetsFrom, bytesTo, bytesFrom, beatsSent, beatsReceived;
    unsigned long long down, stalled, refused, cut, crcDropped, crcWrong, recycled;
    unsigned freeBufs, toSend, toPoll;
};

void readState(LinkFigures& f) {
    f.board = boardLinkName();
    f.serial = f.board[0] == '/';
    f.up = boardLinkUp();
    f.since = stats.linkSince.load(std::memory_order_relaxed);
    f.lost = figure(stats.linkLost);
    const timespec mono = monotonicNow();
    const long long nowMs = mono.tv_sec * 1000LL + mono.tv_nsec / 1000000;
    const long long heardAt = stats.heardAtMs.load(std::memory_order_relaxed);
    const long long frameAt = stats.frameAtMs.load(std::memory_order_relaxed);
    f.heard = heardAt >= 0 && nowMs - heardAt <= LINK_HEARD_MS;
    f.frameAgeMs = frameAt < 0 ? -1 : (nowMs > frameAt ? nowMs - frameAt : 0);
    f.skipped = figure(stats.bytesSkipped);
}

void read(LinkFigures& f) {
    readState(f);
    f.packetsTo = figure(stats.packetsToBoard);
    f.packetsFrom = figure(stats.packetsFromBoard);
    f.bytesTo = figure(stats.bytesToBoard);
    f.bytesFrom = figure(stats.bytesFromBoard);
    f.beatsSent = figure(stats.heartbeatsSent);
    f.beatsReceived = figure(stats.heartbeatsReceived);
    f.down = figure(stats.droppedDown);
    f.stalled = figure(stats.droppedStalled);
    f.refused = figure(stats.refused);
    f.cut = figure(stats.cutFromBoard);
    f.crcDropped = figure(stats.crcDropped);
    f.crcWrong = figure(stats.crcWrong);
    f.recycled = pool.recycled.load(std::memory_order_relaxed);
    f.freeBufs = pool.freeQueue.qty.load(std::memory_order_relaxed);
    f.toSend = pool.toBoardQueue.qty.load(std::memory_order_relaxed);
    f.toPoll = pool.fromBoardQueue.qty.load(std::memory_order_relaxed);
}

void json(FigureText& t) {
    LinkFigures f;
    read(f);
    char board[160];
    jsonText(f.board, board, sizeof board);
    t.add("\"link\":{\"transport\":\"%s\",\"board\":\"%s\",\"up\":%s,\"since\":%lld,\"lost\":%llu,",
          f.serial ? "serial" : "board-server", board, f.up ? "true" : "false", f.since, f.lost);
    t.add("\"heard\":%s,\"last_frame_ms\":", f.heard ? "true" : "false");
    if (f.frameAgeMs < 0) {
        t.add("null");
    } else {
        t.add("%lld", f.frameAgeMs);
    }
    t.add(",\"bytes_skipped\":%llu},", f.skipped);
    t.add("\"packets\":{\"to_board\":%llu,\"from_board\":%llu},", f.packetsTo, f.packetsFrom);
    t.add("\"bytes\":{\"to_board\":%llu,\"from_board\":%llu},", f.bytesTo, f.bytesFrom);
    t.add("\"heartbeats\":{\"sent\":%llu,\"received\":%llu},", f.beatsSent, f.beatsReceived);
    t.add(
        "\"dropped\":{\"to_board\":{\"down\":%llu,\"stalled\":%llu,\"refused\":%llu},"
        "\"from_board\":{\"stalled\":%llu,\"crc\":%llu,\"unpolled\":%llu}},",
        f.down, f.stalled, f.refused, f.cut, f.crcDropped, f.recycled);
    t.add("\"crc_wrong\":%llu,\"recycled\":%llu,", f.crcWrong, f.recycled);
    t.add("\"pool\":{\"free\":%u,\"to_send\":%u,\"to_poll\":%u},", f.freeBufs, f.toSend, f.toPoll);
}

void prometheusState(const LinkFigures& f, FigureText& t) {
    metricHead(t, "board_link_up", "gauge", "1 while the board can be reached.");
    t.add("quillgate_board_link_up %d\n", f.up ? 1 : 0);
    metricHead(t, "board_link_changed_timestamp_seconds", "gauge",
               "When the board link last went up or down (0: never).");
    t.add("quillgate_board_link_changed_timestamp_seconds %lld\n", f.since);
    metricHead(t, "board_link_lost_total", "counter", "Times the board link went down.");
    t.add("quillgate_board_link_lost_total %llu\n", f.lost);
    metricHead(t, "link_heard", "gauge",
               "1 while a frame or heartbeat with a right CRC word came within the last 5 s.");
    t.add("quillgate_link_heard %d\n", f.heard ? 1 : 0);
    metricHead(t, "bytes_skipped_total", "counter",
               "Bytes from the board dropped by resynchronisation or stalls.");
    t.add("quillgate_bytes_skipped_total %llu\n", f.skipped);
}

void prometheusTraffic(const LinkFigures& f, FigureText& t) {
    metricHead(t, "packets_total", "counter",
               "Packets that crossed the board link, heartbeats aside.");
    t.add("quillgate_packets_total{direction=\"to_board\"} %llu\n", f.packetsTo);
    t.add("quillgate_packets_total{direction=\"from_board\"} %llu\n", f.packetsFrom);
    metricHead(t, "bytes_total", "counter", "Frame bytes of those packets.");
    t.add("quillgate_bytes_total{direction=\"to_board\"} %llu\n", f.bytesTo);
    t.add("quillgate_bytes_total{direction=\"from_board\"} %llu\n", f.bytesFrom);
    metricHead(t, "heartbeats_total", "counter", "Heartbeats that crossed the board link.");
    t.add("quillgate_heartbeats_total{direction=\"to_board\"} %llu\n", f.beatsSent);
    t.add("quillgate_heartbeats_total{direction=\"from_board\"} %llu\n", f.beatsReceived);
}

void prometheusDrops(const LinkFigures& f, FigureText& t) {
    metricHead(t, "frames_dropped_total", "counter",
               "Frames and records lost, by direction and reason.");
    t.add("quillgate_frames_dropped_total{direction=\"to_board\",reason=\"down\"} %llu\n", f.down);
    t.add("quillgate_frames_dropped_total{direction=\"to_board\",reason=\"stalled\"} %llu\n",
          f.stalled);
    t.add("quillgate_frames_dropped_total{direction=\"to_board\",reason=\"refused\"} %llu\n",
          f.refused);
    t.add("quillgate_frames_dropped_total{direction=\"from_board\",reason=\"stalled\"} %llu\n",
          f.cut);
    t.add("quillgate_frames_dropped_total{direction=\"from_board\",reason=\"crc\"} %llu\n",
          f.crcDropped);
    t.add("quillgate_frames_dropped_total{direction=\"from_board\",reason=\"unpolled\"} %llu\n",
          f.recycled);
    metricHead(t, "crc_errors_total", "counter", "Frames from the board with a wrong CRC word.");
    t.add("quillgate_crc_errors_total %llu\n", f.crcWrong);
    metricHead(t, "packets_recycled_total", "counter",
               "Packets from the board taken back before a poll had them.");
    t.add("quillgate_packets_recycled_total %llu\n", f.recycled);
    metricHead(t, "pool_buffers", "gauge", "Packet buffers by queue.");
    t.add("quillgate_pool_buffers{queue=\"free\"} %u\n", f.freeBufs);
    t.add("quillgate_pool_buffers{queue=\"to_send\"} %u\n", f.toSend);
    t.add("quillgate_pool_buffers{queue=\"to_poll\"} %u\n", f.toPoll);
}

void prometheus(FigureText& t) {
    LinkFigures f;
    read(f);
    prometheusState(f, t);
    prometheusTraffic(f, t);
    prometheusDrops(f, t);
}

const FiguresProvider provider = {"link", 10, json, prometheus};
}  // namespace

void registerLinkFigures() { registerFigures(provider); }
