#pragma once
// MQTT bridge: with QUILLGATE_MQTT=HOST:PORT[,HOST:PORT...] set, the gateway is also a client
// of the first of those brokers that answers, and moves to the next when its broker goes
// away. Under quillgate/NAME/ it publishes every packet from the board on "rx" as its
// response record (QUILLGATE_MQTT_QOS, 1 by default, in order), turns each message on "tx"
// into packets for the board as a POST "/s" body would be, and keeps "status" at a retained
// "online", with "offline" as its last will; it logs in and speaks TLS when its settings say
// so. It connects as "quillgate-NAME" with a session the broker keeps, so "tx" messages sent
// while it is away wait for it. The reader thread only copies records into the outbox, a
// ring of fixed size (QUILLGATE_MQTT_OUTBOX; 60 s of the board link by default); a publisher
// thread hands them to libmosquitto while connected, whose own thread does the network, and
// a keeper thread connects with back-off. While the broker is away packets wait in the
// outbox; only those that overflow it are dropped and counted: the board link never waits
// for the broker. Records from "tx" wait in a queue bounded by link time for a tx thread, so
// the library's thread never waits for the board link either. With a board description, each
// packet's named values go on "values/FROM" as JSON (at the bridge's QoS), from a bounded queue of
// their own; with QUILLGATE_MQTT_DISCOVERY=homeassistant, retained Home Assistant discovery configs
// name a sensor for each field.
#include <cstddef>

#include "boot.h"
#include "lifecycle.h"

#define MQTT_DEFAULT_PORT 1883  // when QUILLGATE_MQTT names only a host
#define MQTT_RETRY_FIRST_S 1    // seconds before the first new attempt; doubles each failure
#define MQTT_RETRY_MAX_S 30     // seconds: the longest pause between attempts
// Seconds between signs of life: the library pings a broker this long after the last message
// it read, and ends a connection whose ping is unanswered as long again.
#define MQTT_KEEPALIVE_S 30
#define MQTT_CONNACK_WAIT_S 10  // seconds to wait for the broker host's answer, then the broker's
// A broker that closes the connection within MQTT_TX_CLOSE_MS of the tx subscription's
// request, before it answers it, cannot resume the gateway's session (a RabbitMQ node whose
// peer holding the session is down does so). It is used without that subscription, so that
// rx flows, and asked for it again after MQTT_TX_AGAIN_FIRST_S, the pause doubling each time
// it closes again, up to MQTT_TX_AGAIN_MAX_S.
#define MQTT_TX_CLOSE_MS 5000
#define MQTT_TX_AGAIN_FIRST_S 2
#define MQTT_TX_AGAIN_MAX_S 60
#define MQTT_STOP_WAIT_MS 1000      // a clean stop's wait for the broker to take "offline"
#define MQTT_NAME_MAX 128           // bytes of a gateway's name in topics, terminator included
#define MQTT_HOST_MAX 256           // bytes of the broker's host name, terminator included
#define MQTT_BROKERS_MAX 8          // brokers in QUILLGATE_MQTT
#define MQTT_OUTBOX_MIN 65536       // bytes QUILLGATE_MQTT_OUTBOX may name, at least
#define MQTT_OUTBOX_MAX 1073741824  // and at most (1 GiB)
// The outbox's default bytes: 60 s of the board link at its line rate (8N1), at least 1 MiB.
constexpr unsigned long mqttOutboxBytes(unsigned long baud) {
    return 60 * baud / 10 > (1ul << 20) ? 60 * baud / 10 : (1ul << 20);
}
#define MQTT_TOPIC_MAX 160      // "quillgate/" NAME "/values/01.02.10.05" and its terminator
#define MQTT_PASSWORD_MAX 1024  // bytes of the password: the first line of its file
// Messages handed to libmosquitto and not yet written by it at most: its own queue has no
// bound, and a broker that stops reading would have it grow without end. Records wait in
// the ring meanwhile, where the oldest go first.
#define MQTT_HANDED_MAX 256

// Registers the bridge's figures, then reads QUILLGATE_MQTT and QUILLGATE_NAME, and the
// login (QUILLGATE_MQTT_USER with the password in the first line of
// QUILLGATE_MQTT_PASSWORD_FILE), TLS (QUILLGATE_MQTT_CAFILE) and discovery
// (QUILLGATE_MQTT_DISCOVERY) settings; without QUILLGATE_MQTT it does nothing more. `board` is
// the board argument (a device path or a board-server address) for the default name.
// Registers the bridge as a sink of the board link and of its named values (before the link
// starts), starts its threads and returns at once: they make the first connection. Start::Ok;
// BadSetting for a malformed setting (after a line saying why); Failed when the client or a
// thread cannot be made.
Start startMqtt(const char* board);
// At a clean stop: publishes the retained "offline" and disconnects, waiting for the broker
// at most MQTT_STOP_WAIT_MS; nothing without the bridge. No new connection is tried after.
void stopMqtt();

// The bridge's figures for the status: whether it is on and connected, its broker, and the
// packets lost to the broker ("rx"), records from "tx" and values messages dropped, since
// start.
struct MqttFigures {
    bool on = false;
    bool connected = false;
    char broker[MQTT_HOST_MAX + 8] = "";
    u64 rxDropped = 0, txDropped = 0;
    int qos = 0;
    u32 outboxPackets = 0, outboxBytes = 0, outboxSize = 0;  // waiting in the outbox; its size
    u64 valuesDropped = 0;  // values messages lost: broker away, no room, too long
};
void mqttFigures(MqttFigures& out);

// One broker of QUILLGATE_MQTT, `len` bytes at `text`: "HOST:PORT", or "HOST" for
// MQTT_DEFAULT_PORT; an IPv6 address in brackets ("[::1]:1883", "[::1]"), its host given
// without them. False when the host is empty or too long, or the port is not a number from 1
// to 65535.
bool mqttParseAddress(const char* text, size_t len, char* host, u16& port, bool& v6);
// The default name for host name `hostname` and board argument `board`: "HOST-DEVICE" with
// the device's base name, or "HOST-A.B.C.D-PORT" for a board-server address. Bytes that
// cannot stand in one topic level ('/', '+', '#', controls) become '_'. False when it does
// not fit MQTT_NAME_MAX.
bool mqttDefaultName(const char* hostname, const char* board, char* name);
// Whether `name` can stand as one topic level: not empty, shorter than MQTT_NAME_MAX, and
// without '/', '+', '#' or control bytes.
bool mqttValidName(const char* name);
