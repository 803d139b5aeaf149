#pragma once
// What the files of the MQTT bridge share: the bridge's state, its settings and security
// (mqttsettings.cpp), and its tx side (mqtttx.cpp). The core (mqtt.cpp) makes the bridge,
// runs its connection and publishes the board's packets.
#include <mosquitto.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "boardrecords.h"
#include "mqtt.h"
#include "sync.h"

#define STRING_OF(x) #x
#define STRINGIFY(x) STRING_OF(x)
constexpr size_t WHY_BYTES = 256;  // the reason printed with a lost line

struct Bridge {
    mosquitto* mosq = nullptr;
    char host[MQTT_HOST_MAX];
    u16 port = 0;
    char name[MQTT_NAME_MAX];
    char rx[MQTT_TOPIC_MAX], tx[MQTT_TOPIC_MAX], status[MQTT_TOPIC_MAX];
    std::atomic<bool> connected{false};
    std::atomic<bool> stopping{false};  // a clean stop: no new connection, no lost line
    std::atomic<u32> dropped{0};        // packets lost to the broker since the last connected line
    std::atomic<u64> droppedBefore{0};  // packets lost before that line, for the status

    // The reader adds records, the publisher takes them while the library has room for
    // them.
    Mutex ringMu;
    CondVar ringCv;
    RecordRing ring GUARDED_BY(ringMu);
    u32 handed GUARDED_BY(ringMu) = 0;  // messages the library has not yet written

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
    char why[WHY_BYTES] GUARDED_BY(sessionMu);    // the first reason given; empty: none yet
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

// The broker's address (`address`, the value of QUILLGATE_MQTT) and this gateway's name
// (QUILLGATE_NAME, or the default for board argument `board`) into `b`, with its topics;
// false, with a line saying why, when one is malformed.
bool readSettings(Bridge& b, const char* address, const char* board);
// The login and TLS settings; false, with a line naming the setting, when one is wrong.
bool readSecurity(Security& s);
// The login and TLS handed to the client; the password's copy in `s` is cleared. Start::Ok;
// BadSetting when the CA file went away since it was checked; Failed otherwise, after a line.
Start applySecurity(mosquitto* mosq, Security& s);

// ---- the tx side (mqtttx.cpp) ----

// The library's message callback, on its network thread: the complete records of a message
// on "tx" join the tx queue, and the rest are dropped and counted; never waits for the board
// link.
void onMessage(mosquitto*, void*, const mosquitto_message* m);
// The tx thread: hands the tx queue's records to the board link one at a time, dropping
// what waits when the link is stuck. Never returns.
void* txThread(void*);
