// The board link's figures, read from counters and queue sizes without a lock.
#include "linkfigures.h"

#include "figures.h"
#include "link.h"
#include "pool.h"
#include "stats.h"

namespace {
// The link's state, read once for one part; it has no twin on the other page's shape.
struct LinkShown {
    bool serial, up, heard;
    long long frameAgeMs;  // negative: no frame yet
    unsigned long long skipped;
    const char* board;
    long long since;
    unsigned long long lost;
};

// Loads each value on its own, so the set is no single moment's picture: the link may go down
// between the read of up and that of since.
void readState(LinkShown& f) {
    f.board = boardLinkName();
    // A name that begins with a slash is a device path and means the serial transport; any other,
    // an empty one included, is shown as a board server.
    f.serial = f.board[0] == '/';
    f.up = boardLinkUp();
    f.since = stats.linkSince.load(std::memory_order_relaxed);
    f.lost = figure(stats.linkLost);
    // Read before the two stamps, so the reader thread may store one later than nowMs. The lines
    // below allow for that: a negative difference still counts as heard, and the frame's age
    // becomes 0.
    const long long nowMs = monotonicMs();
    const long long heardAt = stats.heardAtMs.load(std::memory_order_relaxed);
    const long long frameAt = stats.frameAtMs.load(std::memory_order_relaxed);
    // A negative stamp means nothing was heard yet; without the first test, -1 would pass as
    // recent while the clock is still below LINK_HEARD_MS.
    f.heard = heardAt >= 0 && nowMs - heardAt <= LINK_HEARD_MS;
    // With nowMs at 5000, a stamp of 4200 gives 800, one of 5002 gives 0 and a negative one gives
    // -1, which json writes as null.
    f.frameAgeMs = frameAt < 0 ? -1 : (nowMs > frameAt ? nowMs - frameAt : 0);
    f.skipped = figure(stats.bytesSkipped);
}

using Count = unsigned long long;
#define TO_BOARD "{direction=\"to_board\"}"
#define FROM_BOARD "{direction=\"from_board\"}"
// Adjacent literals join at compile time, so dir and why must be string literals: "to_board" and
// "down" give frames_dropped_total{direction="to_board",reason="down"}.
#define DROPPED(dir, why) "frames_dropped_total{direction=\"" dir "\",reason=\"" why "\"}"
// One table feeds both pages: JSON keys, metric name with labels, type, help and getter. Rows with
// null type and help continue the metric of the row above, so a metric's rows stay together, the
// one with the texts first. pool.recycled backs two rows, the unpolled drops and
// packets_recycled_total, so adding those metrics counts each such packet twice.
const Figure traffic[] = {
    {{"packets", "to_board"}, "packets_total" TO_BOARD, "counter",
     "Packets that crossed the board link, heartbeats aside.",
     [] { return Count(figure(stats.packetsToBoard)); }},
    {{"packets", "from_board"}, "packets_total" FROM_BOARD, nullptr, nullptr,
     [] { return Count(figure(stats.packetsFromBoard)); }},
    {{"bytes", "to_board"}, "bytes_total" TO_BOARD, "counter", "Frame bytes of those packets.",
     [] { return Count(figure(stats.bytesToBoard)); }},
    {{"bytes", "from_board"}, "bytes_total" FROM_BOARD, nullptr, nullptr,
     [] { return Count(figure(stats.bytesFromBoard)); }},
    {{"heartbeats", "sent"}, "heartbeats_total" TO_BOARD, "counter",
     "Heartbeats that crossed the board link.", [] { return Count(figure(stats.heartbeatsSent)); }},
    {{"heartbeats", "received"}, "heartbeats_total" FROM_BOARD, nullptr, nullptr,
     [] { return Count(figure(stats.heartbeatsReceived)); }},
    {{"dropped", "to_board", "down"}, DROPPED("to_board", "down"), "counter",
     "Frames and records lost, by direction and reason.",
     [] { return Count(figure(stats.droppedDown)); }},
    {{"dropped", "to_board", "stalled"}, DROPPED("to_board", "stalled"), nullptr, nullptr,
     [] { return Count(figure(stats.droppedStalled)); }},
    {{"dropped", "to_board", "refused"}, DROPPED("to_board", "refused"), nullptr, nullptr,
     [] { return Count(figure(stats.refused)); }},
    {{"dropped", "from_board", "stalled"}, DROPPED("from_board", "stalled"), nullptr, nullptr,
     [] { return Count(figure(stats.cutFromBoard)); }},
    {{"dropped", "from_board", "crc"}, DROPPED("from_board", "crc"), nullptr, nullptr,
     [] { return Count(figure(stats.crcDropped)); }},
    {{"dropped", "from_board", "unpolled"}, DROPPED("from_board", "unpolled"), nullptr, nullptr,
     [] { return Count(pool.recycled.load(std::memory_order_relaxed)); }},
    {{"crc_wrong"}, "crc_errors_total", "counter", "Frames from the board with a wrong CRC word.",
     [] { return Count(figure(stats.crcWrong)); }},
    {{"recycled"}, "packets_recycled_total", "counter",
     "Packets from the board taken back before a poll had them.",
     [] { return Count(pool.recycled.load(std::memory_order_relaxed)); }},
    {{"pool", "free"}, "pool_buffers{queue=\"free\"}", "gauge", "Packet buffers by queue.",
     [] { return Count(pool.freeQueue.qty.load(std::memory_order_relaxed)); }},
    {{"pool", "to_send"}, "pool_buffers{queue=\"to_send\"}", nullptr, nullptr,
     [] { return Count(pool.toBoardQueue.qty.load(std::memory_order_relaxed)); }},
    {{"pool", "to_poll"}, "pool_buffers{queue=\"to_poll\"}", nullptr, nullptr,
     [] { return Count(pool.fromBoardQueue.qty.load(std::memory_order_relaxed)); }},
};
constexpr int TRAFFIC = sizeof traffic / sizeof traffic[0];
#undef TO_BOARD
#undef FROM_BOARD
#undef DROPPED

// Writes a run of members, not a whole object: the link object closes with a comma, so the table's
// rows must follow it.
void json(FigureText& t) {
    LinkShown f;
    readState(f);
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
    writeFigureRowsJson(t, traffic, TRAFFIC);
}

void stateMetrics(FigureText& t, const LinkShown& f) {
    metricValue(t, "board_link_up", "gauge", "1 while the board can be reached.", f.up);
    metricValue(t, "board_link_changed_timestamp_seconds", "gauge",
                "When the board link last went up or down (0: never).", f.since);
    metricValue(t, "board_link_lost_total", "counter", "Times the board link went down.",
                static_cast<long long>(f.lost));
    // The help text names 5 s outright while the value rests on LINK_HEARD_MS in readState; change
    // the two together.
    metricValue(t, "link_heard", "gauge",
                "1 while a frame or heartbeat with a right CRC word came within the last 5 s.",
                f.heard);
    metricValue(t, "bytes_skipped_total", "counter",
                "Bytes from the board dropped by resynchronisation or stalls.",
                static_cast<long long>(f.skipped));
}

void prometheus(FigureText& t) {
    LinkShown f;
    readState(f);
    stateMetrics(t, f);
    writeFigureRowsPrometheus(t, traffic, TRAFFIC);
}

// Neither function keeps anything between calls: each page reads the state and counters anew.
const FiguresProvider provider = {"link", 10, json, prometheus};
}  // namespace

void registerLinkFigures() { registerFigures(provider); }
