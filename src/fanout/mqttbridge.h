#pragma once
// What the files of the MQTT bridge share: the bridge's state, its settings and security
// (mqttsettings.cpp), its tx side (mqtttx.cpp), and its named values with their discovery
// configs (mqttvalues.cpp). The core (mqtt.cpp) makes the bridge, runs its connection and
// publishes the board's packets.
#include <mosquitto.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "boardrecords.h"
#include "mqtt.h"
#include "outbox.h"
#include "sync.h"
#include "values.h"

#define STRING_OF(x) #x
#define STRINGIFY(x) STRING_OF(x)
constexpr size_t WHY_BYTES = 256;  // the reason printed with a lost line
// A packet's values as JSON on "values/FROM": 32 numbers with names of 32 bytes fit; a
// message that does not is dropped and counted rather than cut.
constexpr size_t MQTT_VALUES_JSON_MAX = 2048;
constexpr u32 MQTT_VALUES_QUEUE = 64;  // messages waiting for the publisher; the oldest go first
constexpr size_t MQTT_CONFIG_TOPIC_MAX = 256;          // "homeassistant/sensor/ID/config"
constexpr int MQTT_ANNOUNCED_MAX = VALUES_FIELDS_MAX;  // fields with a discovery config

// One packet's values waiting for the publisher.
struct ValuesEntry {
    char from[ADDRESS_TEXT];
    u16 len;
    char json[MQTT_VALUES_JSON_MAX];
};

// A field the discovery configs name, by source and name.
struct Announced {
    char from[ADDRESS_TEXT];
    char name[FIELD_NAME_MAX + 1];
    char unit[FIELD_UNIT_MAX + 1];
    bool text;     // its values are text: no unit, no state class
    bool pending;  // its config is still to be published
};

// One broker of QUILLGATE_MQTT: a host name or address (IPv6 without its brackets) and port.
struct BrokerAddress {
    char host[MQTT_HOST_MAX];
    u16 port = 0;
    bool v6 = false;  // written in brackets
};
// A broker as the lines and the status name it: "HOST:PORT", "[ADDRESS]:PORT" for IPv6.
struct BrokerText {
    explicit BrokerText(const BrokerAddress& a) {
        snprintf(text, sizeof text, "%s%s%s:%u", a.v6 ? "[" : "", a.host, a.v6 ? "]" : "",
                 static_cast<unsigned>(a.port));
    }
    char text[MQTT_HOST_MAX + 8];
};

struct Bridge {
    mosquitto* mosq = nullptr;
    // The brokers to try in turn, set once at start; `current` is the one of the connection
    // made or being tried (the keeper moves it, pages read it).
    BrokerAddress brokers[MQTT_BROKERS_MAX];
    int brokerCount = 0;
    std::atomic<int> current{0};
    int qos = 1;                        // QUILLGATE_MQTT_QOS: rx, values and the tx subscription
    char clientId[MQTT_NAME_MAX + 16];  // "quillgate-NAME": the broker keeps its session
    char name[MQTT_NAME_MAX];
    char rx[MQTT_TOPIC_MAX], tx[MQTT_TOPIC_MAX], status[MQTT_TOPIC_MAX];
    char valuesRoot[MQTT_TOPIC_MAX];  // "quillgate/NAME/values/", the source follows
    bool discovery = false;           // QUILLGATE_MQTT_DISCOVERY=homeassistant
    // Set by the keeper before each connection: onConnect leaves "tx" unsubscribed on it.
    std::atomic<bool> withoutTx{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> stopping{false};  // a clean stop: no new connection, no lost line
    std::atomic<u32> dropped{0};        // packets lost to the broker since the last connected line
    std::atomic<u64> droppedBefore{0};  // packets lost before that line, for the status

    // The reader adds records, even while the broker is away; the publisher takes them while
    // connected and the library has room for them.
    mutable Mutex ringMu;  // mutable: the figures read the outbox's size through a const bridge
    CondVar ringCv;
    Outbox ring GUARDED_BY(ringMu);
    u32 handed GUARDED_BY(ringMu) = 0;  // messages the library has not yet written
    // The values thread adds a packet's values, the publisher takes them, beside the ring.
    ValuesEntry valuesQueue[MQTT_VALUES_QUEUE] GUARDED_BY(ringMu);
    u32 valuesHead GUARDED_BY(ringMu) = 0;  // the oldest entry
    u32 valuesUsed GUARDED_BY(ringMu) = 0;
    std::atomic<u64> valuesDropped{0};  // values messages lost: away, no room, too long
    // Discovery configs wait to be published (read with ringMu held by the publisher's wait;
    // set before ringCv is notified).
    std::atomic<bool> announcing{false};

    // The fields with a discovery config: the publisher and the values thread.
    Mutex announcedMu;
    Announced announced[MQTT_ANNOUNCED_MAX] GUARDED_BY(announcedMu);
    int announcedCount GUARDED_BY(announcedMu) = 0;
    bool refresh GUARDED_BY(announcedMu) = false;  // the described fields are to be read again
    bool full GUARDED_BY(announcedMu) = false;     // a field found no room: said once

    // Records from "tx": the library's thread adds them, the tx thread takes them.
    Mutex txMu;
    CondVar txCv;
    InputQueue txQueue GUARDED_BY(txMu);
    std::atomic<u32> txDropped{0};  // records from "tx" that never reached the board link

    // One connection's end, set on the library's thread for the keeper.
    Mutex sessionMu;
    CondVar sessionCv;
    bool sessionOver GUARDED_BY(sessionMu) = false;
    bool accepted GUARDED_BY(sessionMu) = false;        // the broker took this connection
    long long askedMs GUARDED_BY(sessionMu) = 0;  // tx was asked for, on the monotonic clock
    bool closedByBroker GUARDED_BY(sessionMu) = false;  // it ended as the broker closed it
    bool txAnswered GUARDED_BY(sessionMu) = false;      // it answered the tx subscription
    bool txGranted GUARDED_BY(sessionMu) = false;       // and granted it
    char why[WHY_BYTES] GUARDED_BY(sessionMu);          // the first reason given; empty: none yet
};

// The bridge once startMqtt has set it up, before any of its threads or callbacks runs; null
// while the bridge is off.
extern std::atomic<Bridge*> mqttBridge;

// ---- settings and security (mqttsettings.cpp) ----

// The password, in memory of our own that is cleared however the start ends; libmosquitto
// keeps its own copy for every connection.
struct Secret {
    char text[MQTT_PASSWORD_MAX + 1];
    ~Secret() { explicit_bzero(text, sizeof text); }
};

// The login and TLS settings: pointers into the environment, and the password read.
struct Security {
    const char* user = nullptr;
    const char* cafile = nullptr;
    Secret password;
};

// The brokers (`address`, the value of QUILLGATE_MQTT: one or more HOST:PORT separated by
// commas), QUILLGATE_MQTT_QOS, and this gateway's name (QUILLGATE_NAME, or the default for
// board argument `board`) into `b`, with its topics and client id; false, with a line saying
// why, when one is malformed.
bool readSettings(Bridge& b, const char* address, const char* board);
// The login and TLS settings; false, with a line naming the setting, when one is wrong.
bool readSecurity(Security& s);
// The outbox's bytes: QUILLGATE_MQTT_OUTBOX, or mqttOutboxBytes of the line rate
// (QUILLGATE_BAUD); false, with a line naming the setting, when one is wrong.
bool readOutboxSize(u32& bytes);
// The login and TLS handed to the client; the password's copy in `s` is cleared. Start::Ok;
// BadSetting when the CA file went away since it was checked; Failed otherwise, after a line.
Start applySecurity(mosquitto* mosq, Security& s);

// QUILLGATE_MQTT_DISCOVERY into `b.discovery`: unset or empty is off, "homeassistant" on;
// false, with a line naming the setting, for anything else.
bool readDiscovery(Bridge& b);

// ---- the tx side (mqtttx.cpp) ----

// The library's message callback, on its network thread: the complete records of a message
// on "tx" join the tx queue, and the rest are dropped and counted; never waits for the board
// link.
void onMessage(mosquitto*, void*, const mosquitto_message* m);
// The tx thread: hands the tx queue's records to the board link one at a time, dropping
// what waits when the link is stuck. Never returns.
void* txThread(void*);

// ---- named values and discovery (mqttvalues.cpp) ----

// Registers the bridge as a sink of the board's named values; at its start, before the board
// link starts, so that no packet's values are missed (the values thread, which may already
// wait, takes sinks added meanwhile).
void addBridgeValueSink();
// What the publisher takes next besides the ring.
struct ValuesOut {
    char topic[MQTT_TOPIC_MAX];
    char payload[MQTT_VALUES_JSON_MAX];
    int len;
};
// Moves the oldest waiting values message into `out` with its topic; false when none waits.
bool takeValues(Bridge& b, ValuesOut& out) REQUIRES(b.ringMu);
// Has every discovery config published again (on a connection, on a new description); the
// caller notifies ringCv.
void announceAll(Bridge& b);
// The config of the next field that waits for one: its topic into `topic` (`room` bytes) and
// JSON into `payload` (MQTT_VALUES_JSON_MAX bytes); its length, or -1 when none waits, which
// also ends `announcing`. Reads the described fields first after announceAll. Publisher only.
int nextConfig(Bridge& b, char* topic, size_t room, char* payload);
// Publisher only: the rest of its state, off its stack.
struct PublisherBuffers {
    u8 record[MAX_RESPONSE_RECORD];
    ValuesOut values;
    char configTopic[MQTT_CONFIG_TOPIC_MAX];
};
