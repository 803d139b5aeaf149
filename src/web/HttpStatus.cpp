// "/status" and "/metrics": the same figures as one JSON object and in Prometheus' text
// format. Everything is read from counters and queue sizes without a lock, so a scrape never
// holds up the board link, and composed on the stack: no allocation.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Http.h"
#include "mqtt.h"
#include "pool.h"
#include "push.h"
#include "link.h"
#include "stats.h"
#include "version.h"

namespace {
static_assert(replyIndex(Reply::Unauthorized) < STATS_REPLY_CODES, "every reply code is counted");
constexpr size_t FIGURES_BYTES = 8192;  // the longest answer, with room to spare

// Appends printf-style to a fixed buffer; what does not fit is cut, never overrun.
struct Text {
    char buf[FIGURES_BYTES];
    size_t len = 0;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (len >= sizeof buf - 1) return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(buf + len, sizeof buf - len, format, args);
        va_end(args);
        if (n > 0) len += static_cast<size_t>(n) < sizeof buf - len ? n : sizeof buf - 1 - len;
    }
};

// `s` as a JSON string's content (quotes, backslashes and controls escaped) into `out`.
void jsonText(const char* s, char* out, size_t room) {
    size_t n = 0;
    for (; *s != 0 && n + 7 < room; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out[n++] = '\\';
            out[n++] = static_cast<char>(c);
        } else if (c < 0x20) {
            n += static_cast<size_t>(snprintf(out + n, room - n, "\\u%04x", c));
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = 0;
}

// Everything both answers carry, read once.
struct Figures {
    long long now, uptime;
    bool serial, up, heard;
    long long frameAgeMs;  // negative: no frame yet
    unsigned long long skipped;
    const char* board;
    long long since;
    unsigned long long lost;
    unsigned long long packetsTo, packetsFrom, bytesTo, bytesFrom, beatsSent, beatsReceived;
    unsigned long long down, stalled, refused, cut, crcDropped, crcWrong, recycled;
    unsigned freeBufs, toSend, toPoll;
    int connections, subscribers;
    unsigned long long liveDropped;
    MqttFigures bridge;
    unsigned long long answers[1000];  // by HTTP status; only the codes in `responses` move
};

void read(Figures& f) {
    f.now = static_cast<long long>(time(nullptr));
    f.uptime = f.now - stats.startedAt;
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
    f.connections = 0;
    for (int i = 0; i < MAX_SESSION_NUM; ++i)
        if (httpSessions[i] != nullptr && httpSessions[i]->inUse()) ++f.connections;
    f.subscribers = pushSubscribers();
    f.liveDropped = pushDropped();
    mqttFigures(f.bridge);
    memset(f.answers, 0, sizeof f.answers);
    for (int i = 0; responses[i] != nullptr && i < STATS_REPLY_CODES; ++i)
        f.answers[atoi(responses[i]) % 1000] += figure(stats.replies[i]);
    f.answers[101] += figure(stats.upgrades);
}

// `role`: the asking request's login, so that a page can offer only what it may do.
void json(const Figures& f, Role role, Text& t) {
    char board[160], broker[sizeof f.bridge.broker * 2];
    jsonText(f.board, board, sizeof board);
    jsonText(f.bridge.broker, broker, sizeof broker);
    t.add("{\"version\":%d,\"uptime_s\":%lld,\"role\":\"%s\",", N_CURRENT_VERSION, f.uptime,
          role == ROLE_CONTROL ? "control" : "view");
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
    t.add("\"connections\":{\"in_use\":%d,\"of\":%d},", f.connections, MAX_SESSION_NUM);
    t.add("\"live\":{\"subscribers\":%d,\"dropped\":%llu},", f.subscribers, f.liveDropped);
    if (f.bridge.on) {
        t.add(
            "\"bridge\":{\"state\":\"%s\",\"broker\":\"%s\",\"rx_dropped\":%llu,"
            "\"tx_dropped\":%llu},",
            f.bridge.connected ? "connected" : "disconnected", broker,
            static_cast<unsigned long long>(f.bridge.rxDropped),
            static_cast<unsigned long long>(f.bridge.txDropped));
    } else {
        t.add("\"bridge\":{\"state\":\"off\"},");
    }
    t.add("\"http\":{");
    const char* comma = "";
    for (int code = 100; code < 1000; ++code) {
        if (f.answers[code] == 0) continue;
        t.add("%s\"%d\":%llu", comma, code, f.answers[code]);
        comma = ",";
    }
    t.add("}}\n");
}

// One metric's HELP and TYPE lines.
void head(Text& t, const char* name, const char* type, const char* help) {
    t.add("# HELP quillgate_%s %s\n# TYPE quillgate_%s %s\n", name, help, name, type);
}

void prometheus(const Figures& f, Text& t) {
    head(t, "info", "gauge", "The gateway's version.");
    t.add("quillgate_info{version=\"%d\"} 1\n", N_CURRENT_VERSION);
    head(t, "uptime_seconds", "gauge", "Seconds since start.");
    t.add("quillgate_uptime_seconds %lld\n", f.uptime);
    head(t, "board_link_up", "gauge", "1 while the board can be reached.");
    t.add("quillgate_board_link_up %d\n", f.up ? 1 : 0);
    head(t, "board_link_changed_timestamp_seconds", "gauge",
         "When the board link last went up or down (0: never).");
    t.add("quillgate_board_link_changed_timestamp_seconds %lld\n", f.since);
    head(t, "board_link_lost_total", "counter", "Times the board link went down.");
    t.add("quillgate_board_link_lost_total %llu\n", f.lost);
    head(t, "link_heard", "gauge",
         "1 while a frame or heartbeat with a right CRC word came within the last 5 s.");
    t.add("quillgate_link_heard %d\n", f.heard ? 1 : 0);
    head(t, "bytes_skipped_total", "counter",
         "Bytes from the board dropped by resynchronisation or stalls.");
    t.add("quillgate_bytes_skipped_total %llu\n", f.skipped);
    head(t, "packets_total", "counter", "Packets that crossed the board link, heartbeats aside.");
    t.add("quillgate_packets_total{direction=\"to_board\"} %llu\n", f.packetsTo);
    t.add("quillgate_packets_total{direction=\"from_board\"} %llu\n", f.packetsFrom);
    head(t, "bytes_total", "counter", "Frame bytes of those packets.");
    t.add("quillgate_bytes_total{direction=\"to_board\"} %llu\n", f.bytesTo);
    t.add("quillgate_bytes_total{direction=\"from_board\"} %llu\n", f.bytesFrom);
    head(t, "heartbeats_total", "counter", "Heartbeats that crossed the board link.");
    t.add("quillgate_heartbeats_total{direction=\"to_board\"} %llu\n", f.beatsSent);
    t.add("quillgate_heartbeats_total{direction=\"from_board\"} %llu\n", f.beatsReceived);
    head(t, "frames_dropped_total", "counter", "Frames and records lost, by direction and reason.");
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
    head(t, "crc_errors_total", "counter", "Frames from the board with a wrong CRC word.");
    t.add("quillgate_crc_errors_total %llu\n", f.crcWrong);
    head(t, "packets_recycled_total", "counter",
         "Packets from the board taken back before a poll had them.");
    t.add("quillgate_packets_recycled_total %llu\n", f.recycled);
    head(t, "pool_buffers", "gauge", "Packet buffers by queue.");
    t.add("quillgate_pool_buffers{queue=\"free\"} %u\n", f.freeBufs);
    t.add("quillgate_pool_buffers{queue=\"to_send\"} %u\n", f.toSend);
    t.add("quillgate_pool_buffers{queue=\"to_poll\"} %u\n", f.toPoll);
    head(t, "connections", "gauge", "Connection slots in use.");
    t.add("quillgate_connections %d\n", f.connections);
    head(t, "connections_max", "gauge", "Connection slots.");
    t.add("quillgate_connections_max %d\n", MAX_SESSION_NUM);
    head(t, "live_subscribers", "gauge", "Live-view subscribers.");
    t.add("quillgate_live_subscribers %d\n", f.subscribers);
    head(t, "live_dropped_total", "counter",
         "Records live-view subscribers lost for want of room.");
    t.add("quillgate_live_dropped_total %llu\n", f.liveDropped);
    head(t, "bridge_enabled", "gauge", "1 when the MQTT bridge is configured.");
    t.add("quillgate_bridge_enabled %d\n", f.bridge.on ? 1 : 0);
    head(t, "bridge_connected", "gauge", "1 while the MQTT bridge is connected to its broker.");
    t.add("quillgate_bridge_connected %d\n", f.bridge.connected ? 1 : 0);
    head(t, "bridge_dropped_total", "counter", "Packets (rx) and records (tx) the bridge lost.");
    t.add("quillgate_bridge_dropped_total{topic=\"rx\"} %llu\n",
          static_cast<unsigned long long>(f.bridge.rxDropped));
    t.add("quillgate_bridge_dropped_total{topic=\"tx\"} %llu\n",
          static_cast<unsigned long long>(f.bridge.txDropped));
    head(t, "http_responses_total", "counter", "HTTP answers by status code.");
    for (int code = 100; code < 1000; ++code) {
        if (f.answers[code] != 0 || code == 200)
            t.add("quillgate_http_responses_total{code=\"%d\"} %llu\n", code, f.answers[code]);
    }
}
}  // namespace

void Http::answerFigures(bool metrics) {
    Figures f;
    read(f);
    Text t;
    if (metrics) {
        prometheus(f, t);
    } else {
        json(f, static_cast<Role>(role), t);
    }
    t.buf[t.len] = 0;
    contentType = metrics ? ContentType::Metrics : ContentType::Json;
    makeResponse(Reply::Ok, t.buf);
}
