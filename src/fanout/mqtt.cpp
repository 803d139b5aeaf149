// MQTT bridge: its settings, the keeper thread that connects with back-off, libmosquitto's
// callbacks (they run on the library's network thread), the publisher thread that empties
// the ring onto "rx", and the tx thread that feeds the board from the "tx" queue. Relies on
// the record reader and the packet pool of the board link.
#include "mqtt.h"

#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "boardrecords.h"
#include "console.h"
#include "immortal.h"
#include "serial.h"
#include "sync.h"

namespace {
#define STRING_OF(x) #x
#define STRINGIFY(x) STRING_OF(x)
#define TOPIC_ROOT "quillgate/"
#define STATUS_LEVEL "/status"
constexpr size_t WHY_BYTES = 128;  // the reason printed with a lost line
#define WAIT_TEXT STRINGIFY(MAX_BUFFER_WAIT)
#define QUEUE_TEXT STRINGIFY(INPUT_QUEUE_LINK_S)
static_assert(sizeof TOPIC_ROOT - 1 + MQTT_NAME_MAX - 1 + sizeof STATUS_LEVEL <= MQTT_TOPIC_MAX,
              "the longest topic fits");

struct Bridge {
    mosquitto* mosq = nullptr;
    char host[MQTT_HOST_MAX];
    u16 port = 0;
    char name[MQTT_NAME_MAX];
    char rx[MQTT_TOPIC_MAX], tx[MQTT_TOPIC_MAX], status[MQTT_TOPIC_MAX];
    std::atomic<bool> connected{false};
    std::atomic<bool> stopping{false};  // a clean stop: no new connection, no lost line
    std::atomic<u32> dropped{0};        // packets lost to the broker since the last connected line

    // The reader adds records, the publisher takes them.
    Mutex ringMu;
    CondVar ringCv;
    RecordRing ring GUARDED_BY(ringMu);

    // Records from "tx": the library's thread adds them, the tx thread takes them.
    Mutex txMu;
    CondVar txCv;
    InputQueue txQueue GUARDED_BY(txMu);
    std::atomic<u32> txDropped{0};  // records from "tx" that never reached the board link

    // One connection's end, set on the library's thread for the keeper.
    Mutex sessionMu;
    CondVar sessionCv;
    bool sessionOver GUARDED_BY(sessionMu) = false;
    bool accepted GUARDED_BY(sessionMu) = false;  // the broker took this connection
    char why[WHY_BYTES] GUARDED_BY(sessionMu);
};

Immortal<Bridge> theBridge;  // exit() must not wait on threads blocked in its conditions
std::atomic<Bridge*> bridge{nullptr};

bool badSetting(const char* what, const char* value) {
    consoleLine("MQTT: %s \"%s\"", what, value);
    return false;
}

// ---- the library's thread ----

// Marks the connection ended for the keeper; the first reason given is kept.
void endSession(Bridge& b, const char* why) {
    {
        MutexLock lock(b.sessionMu);
        if (!b.sessionOver) snprintf(b.why, sizeof b.why, "%s", why);
        b.sessionOver = true;
    }
    b.sessionCv.notify_all();
}

void onConnect(mosquitto* mosq, void*, int rc) {
    Bridge& b = *bridge.load();
    if (rc != 0) {
        endSession(b, mosquitto_connack_string(rc));
        mosquitto_disconnect(mosq);
        return;
    }
    mosquitto_subscribe(mosq, nullptr, b.tx, 0);
    mosquitto_publish(mosq, nullptr, b.status, 6, "online", 1, true);
    {
        MutexLock lock(b.sessionMu);
        b.accepted = true;
    }
    b.sessionCv.notify_all();  // the keeper's wait for an answer is over
    b.connected = true;
    consoleLine("MQTT connected: %s:%u as %s (%u packets dropped while away)", b.host, b.port,
                b.name, b.dropped.exchange(0));
}

void onDisconnect(mosquitto* mosq, void*, int rc) {
    Bridge& b = *bridge.load();
    b.connected = false;
    endSession(b, rc == 0 ? "disconnected" : mosquitto_strerror(rc));
    // Ends the library's loop instead of letting it reconnect on a schedule of its own: the
    // keeper reconnects, with its own back-off.
    if (rc != 0) mosquitto_disconnect(mosq);
}

// A message on "tx" is a whole POST "/s" body. Its complete records join the tx queue; this
// thread, which also keeps the connection alive, never waits for the board link.
void onMessage(mosquitto*, void*, const mosquitto_message* m) {
    Bridge& b = *bridge.load();
    if (m->payloadlen <= 0 || strcmp(m->topic, b.tx) != 0) return;
    const u8* in = static_cast<const u8*>(m->payload);
    const size_t n = static_cast<size_t>(m->payloadlen);
    size_t at = 0;
    u32 refused = 0;
    {
        MutexLock lock(b.txMu);
        for (; at < n && in[at] < n - at; at += in[at] + 1u)
            if (refused > 0 || !b.txQueue.put(in + at)) ++refused;
    }
    b.txCv.notify_one();
    if (refused > 0) {
        b.txDropped.fetch_add(refused);
        consoleLine("MQTT tx: %u records dropped, more than " QUEUE_TEXT
                    " s of the board link waits",
                    refused);
    }
    if (at < n) {
        b.txDropped.fetch_add(1);
        consoleLine("MQTT tx: the message ends inside a record, which is dropped");
    }
}

// ---- the bridge's own threads ----

void* publisherThread(void*) {
    Bridge& b = *bridge.load();
    u8 record[MAX_RESPONSE_RECORD];
    for (;;) {
        u32 n, overflow;
        {
            MutexLock lock(b.ringMu);
            while (b.ring.used == 0) b.ringCv.wait(lock);
            n = b.ring.take(record);
            overflow = b.ring.dropped;
            b.ring.dropped = 0;
        }
        b.dropped += overflow;
        if (!b.connected.load() || mosquitto_publish(b.mosq, nullptr, b.rx, static_cast<int>(n),
                                                     record, 0, false) != MOSQ_ERR_SUCCESS)
            b.dropped.fetch_add(1);
    }
}

// Hands the tx queue's records to the board link one at a time, waiting for buffers as a
// POST "/s" does. When none comes within MAX_BUFFER_WAIT the link is stuck, and what waits
// behind is dropped rather than sent late.
void* txThread(void*) {
    Bridge& b = *bridge.load();
    u8 record[256];
    for (;;) {
        u32 n;
        {
            MutexLock lock(b.txMu);
            while (b.txQueue.records == 0) b.txCv.wait(lock);
            n = b.txQueue.take(record);
        }
        BufHeader* packet = nullptr;
        u16 missing = 0;
        if (takeRecords(record, n, packet, missing) == n) continue;
        u32 lost;
        {
            MutexLock lock(b.txMu);
            lost = b.txQueue.clear() + 1;
        }
        b.txDropped.fetch_add(lost);
        consoleLine("MQTT tx: no free buffer within " WAIT_TEXT " s, %u records dropped", lost);
    }
}

// One connection, from the attempt to its end; true when the broker accepted it. `why` gets
// what ended it.
bool runSession(Bridge& b, char* why) {
    {
        MutexLock lock(b.sessionMu);
        b.sessionOver = b.accepted = false;
    }
    errno = 0;
    int rc = mosquitto_connect(b.mosq, b.host, b.port, MQTT_KEEPALIVE_S);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(b.mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        snprintf(why, WHY_BYTES, "%s",
                 rc == MOSQ_ERR_ERRNO && errno != 0 ? strerror(errno) : mosquitto_strerror(rc));
        mosquitto_disconnect(b.mosq);
        return false;
    }
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::seconds(MQTT_CONNACK_WAIT_S);
    bool answered;
    {
        MutexLock lock(b.sessionMu);
        while (!b.sessionOver && !b.accepted &&
               b.sessionCv.wait_until(lock, giveUp) == std::cv_status::no_timeout) {
        }
        answered = b.sessionOver || b.accepted;
    }
    if (!answered) {  // a listener that is no broker, or a broker that hangs
        endSession(b, "no answer to the connect within " STRINGIFY(MQTT_CONNACK_WAIT_S) " s");
        mosquitto_disconnect(b.mosq);
    }
    bool accepted;
    {
        MutexLock lock(b.sessionMu);
        while (!b.sessionOver) b.sessionCv.wait(lock);
        snprintf(why, WHY_BYTES, "%s", b.why);
        accepted = b.accepted;
    }
    mosquitto_loop_stop(b.mosq, false);
    return accepted;
}

// Connects, and after every loss connects again: first after MQTT_RETRY_FIRST_S, the pause
// doubling with each failed attempt up to MQTT_RETRY_MAX_S. One line per loss, none per retry.
void* keeperThread(void*) {
    Bridge& b = *bridge.load();
    unsigned pause = 0;
    bool reported = false;  // the current absence has its line
    for (;;) {
        char why[WHY_BYTES];
        if (runSession(b, why)) {
            pause = 0;
            reported = false;
        }
        if (b.stopping) return nullptr;
        if (!reported) {
            consoleLine("MQTT lost: %s:%u (%s)", b.host, b.port, why);
            reported = true;
        }
        pause = pause == 0 ? MQTT_RETRY_FIRST_S
                           : (pause * 2 < MQTT_RETRY_MAX_S ? pause * 2 : MQTT_RETRY_MAX_S);
        sleep(pause);
    }
}

void topic(char* out, const char* name, const char* level) {
    snprintf(out, MQTT_TOPIC_MAX, TOPIC_ROOT "%s/%s", name, level);
}

// The broker's address and this gateway's name from the environment; false, with a line
// saying why, when one is malformed.
bool readSettings(Bridge& b, const char* address, const char* board) {
    if (!mqttParseAddress(address, b.host, b.port))
        return badSetting("QUILLGATE_MQTT must be HOST:PORT, not", address);
    const char* name = getenv("QUILLGATE_NAME");
    if (name != nullptr) {
        if (!mqttValidName(name))
            return badSetting("QUILLGATE_NAME must be one topic level without / + #, not", name);
        snprintf(b.name, sizeof b.name, "%s", name);
    } else {
        char host[MQTT_NAME_MAX] = "quillgate";
        gethostname(host, sizeof host - 1);  // truncated or failed: the default stays usable
        if (!mqttDefaultName(host, board, b.name))
            return badSetting("no default name fits; set QUILLGATE_NAME for the board", board);
    }
    topic(b.rx, b.name, "rx");
    topic(b.tx, b.name, "tx");
    topic(b.status, b.name, "status");
    return true;
}

// The bridge as a sink of the board link: while the broker is away every packet is counted
// as dropped, so the bridge exists as a sink from the start.
class BridgeSink : public PacketSink {
  public:
    void publish(const BufHeader* buf) override {
        Bridge& b = *theBridge;
        if (!b.connected.load()) {
            b.dropped.fetch_add(1);
            return;
        }
        {
            MutexLock lock(b.ringMu);
            b.ring.put(&buf->length, buf->length + RESPONSE_RECORD_HEAD);
        }
        b.ringCv.notify_one();
    }
};
Immortal<BridgeSink> bridgeSink;  // the reader may still publish while exit() runs
}  // namespace

bool mqttParseAddress(const char* text, char* host, u16& port) {
    const char* colon = strrchr(text, ':');
    const size_t hostLen = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    if (hostLen == 0 || hostLen >= MQTT_HOST_MAX) return false;
    u32 value = MQTT_DEFAULT_PORT;
    if (colon != nullptr) {
        const char* digits = colon + 1;
        value = 0;
        for (const char* p = digits; *p != 0; ++p) {
            if (*p < '0' || *p > '9' || p - digits >= 5) return false;
            value = value * 10 + static_cast<u32>(*p - '0');
        }
        if (*digits == 0 || value == 0 || value > 65535) return false;
    }
    memcpy(host, text, hostLen);
    host[hostLen] = 0;
    port = static_cast<u16>(value);
    return true;
}

bool mqttValidName(const char* name) {
    const size_t n = strlen(name);
    if (n == 0 || n >= MQTT_NAME_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '+' || c == '#') return false;
    }
    return true;
}

bool mqttDefaultName(const char* hostname, const char* board, char* name) {
    const bool device = board[0] == '/';
    const char* base = device ? strrchr(board, '/') + 1 : board;
    const int n = snprintf(name, MQTT_NAME_MAX, "%s-%s", hostname, base);
    if (n < 0 || n >= MQTT_NAME_MAX) return false;
    const size_t hostLen = strlen(hostname);
    for (char* p = name; *p != 0; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!device && *p == ':' && p > name + hostLen) *p = '-';
        if (c < 0x20 || c == 0x7f || c == '/' || c == '+' || c == '#') *p = '_';
    }
    return mqttValidName(name);
}

int startMqtt(const char* board) {
    const char* address = getenv("QUILLGATE_MQTT");
    if (address == nullptr || address[0] == 0) return 0;  // empty, as in a unit file: off
    Bridge* b = theBridge.get();
    if (!readSettings(*b, address, board)) return 3;
    mosquitto_lib_init();
    // A client id of the library's choosing: a gateway started again may meet its old
    // connection at the broker, and must not take over its session or its last will.
    b->mosq = mosquitto_new(nullptr, true, nullptr);
    if (b->mosq == nullptr) {
        consoleLine("MQTT: the client could not be made");
        return 1;
    }
    mosquitto_int_option(b->mosq, MOSQ_OPT_TCP_NODELAY, 1);  // each record leaves at once
    mosquitto_will_set(b->mosq, b->status, 7, "offline", 1, true);
    mosquitto_connect_callback_set(b->mosq, onConnect);
    mosquitto_disconnect_callback_set(b->mosq, onDisconnect);
    mosquitto_message_callback_set(b->mosq, onMessage);
    bridge = b;
    addPacketSink(bridgeSink.get());
    pool.sinkOpened();  // for the whole run: every packet is the bridge's as much as the poll's
    if (!startThread(publisherThread, nullptr) || !startThread(txThread, nullptr) ||
        !startThread(keeperThread, nullptr))
        return 1;
    return 0;
}

void stopMqtt() {
    Bridge* b = bridge.load(std::memory_order_acquire);
    if (b == nullptr) return;
    b->stopping = true;
    if (!b->connected.load()) return;
    // Published before the disconnect, which would keep the broker from sending the will.
    mosquitto_publish(b->mosq, nullptr, b->status, 7, "offline", 1, true);
    mosquitto_disconnect(b->mosq);
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(MQTT_STOP_WAIT_MS);
    MutexLock lock(b->sessionMu);
    while (!b->sessionOver && b->sessionCv.wait_until(lock, giveUp) == std::cv_status::no_timeout) {
    }
}
