// MQTT bridge's core: the bridge itself, the keeper thread that connects with back-off,
// libmosquitto's callbacks (they run on the library's network thread), the publisher thread
// that empties the ring onto "rx" (and hands on the values and the discovery configs), and
// the start and the clean stop. Its settings and security are in mqttsettings.cpp, its tx
// side in mqtttx.cpp, its values in mqttvalues.cpp. Relies on the record reader and the
// packet pool of the board link.
#include "mqtt.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boardrecords.h"
#include "clock.h"
#include "console.h"
#include "fanoutfigures.h"
#include "immortal.h"
#include "link.h"
#include "mqttbridge.h"
#include "sync.h"
#include "threads.h"

std::atomic<Bridge*> mqttBridge{nullptr};

namespace {
Immortal<Bridge> theBridge;  // exit() must not wait on threads blocked in its conditions

// ---- the library's thread ----

// Marks the connection ended for the keeper; the first reason given is kept.
void endSession(Bridge& b, const char* why) {
    {
        MutexLock lock(b.sessionMu);
        if (b.why[0] == 0) snprintf(b.why, sizeof b.why, "%s", why);
        b.sessionOver = true;
    }
    b.sessionCv.notify_all();
}

// The reason in an error line the library logged. By the time it reports a failed TLS
// set-up or handshake (MOSQ_ERR_TLS alone) it has emptied OpenSSL's error queue into such
// lines. For a certificate that fails verification the handshake's verify result says why.
void libraryReason(mosquitto* mosq, const char* text, char* why) {
    const char* const openssl = "OpenSSL Error[";
    const char* const prefix = "Error: ";
    const char* const hostName = "host name verification failed";
    if (strncmp(text, openssl, strlen(openssl)) == 0) {
        const char* reason = strrchr(text, ':');  // "...error:0A000086:SSL routines::REASON"
        reason = reason != nullptr ? reason + 1 : text;
        const SSL* ssl = static_cast<const SSL*>(mosquitto_ssl_get(mosq));
        const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
        if (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED)
            snprintf(why, WHY_BYTES, "TLS: %s: %s", reason, X509_verify_cert_error_string(verify));
        else
            snprintf(why, WHY_BYTES, "TLS: %s", reason);
        return;
    }
    if (strncmp(text, prefix, strlen(prefix)) == 0) text += strlen(prefix);
    if (strncmp(text, hostName, strlen(hostName)) == 0) {
        const Bridge& b = *mqttBridge.load();
        snprintf(why, WHY_BYTES, "TLS: %s: the certificate is not for %.128s", hostName,
                 b.brokers[b.current.load()].host);
        return;
    }
    int n = static_cast<int>(strlen(text));
    if (n > 0 && text[n - 1] == '.') --n;
    snprintf(why, WHY_BYTES, "%.*s", n, text);
}

// Set only while a connection is being made, since the library formats a line for every
// packet while a log callback is set. An error before the broker's answer ends the attempt:
// after a failed TLS handshake the library's thread stops without calling onDisconnect.
void onLog(mosquitto* mosq, void*, int level, const char* text) {
    if (level != MOSQ_LOG_ERR) return;
    char why[WHY_BYTES];
    libraryReason(mosq, text, why);
    Bridge& b = *mqttBridge.load();
    {
        MutexLock lock(b.sessionMu);
        if (b.why[0] == 0) snprintf(b.why, sizeof b.why, "%s", why);
        if (!b.accepted) b.sessionOver = true;
    }
    b.sessionCv.notify_all();
}

// The library wrote a message (QoS 0) or the broker took it (QoS 1): room for one more.
void onPublish(mosquitto*, void*, int) {
    Bridge& b = *mqttBridge.load();
    {
        MutexLock lock(b.ringMu);
        if (b.handed > 0) --b.handed;  // a message of an earlier connection is not counted
    }
    b.ringCv.notify_one();
}

// Subscribes to tx at the bridge's QoS, noting when; whether the library took the request.
bool askForTx(Bridge& b) {
    {
        MutexLock lock(b.sessionMu);
        b.askedMs = monotonicMs();  // before the request: its answer may come at once
    }
    return mosquitto_subscribe(b.mosq, nullptr, b.tx, b.qos) == MOSQ_ERR_SUCCESS;
}

void onConnect(mosquitto* mosq, void*, int rc) {
    Bridge& b = *mqttBridge.load();
    if (rc != 0) {
        endSession(b, mosquitto_connack_string(rc));
        mosquitto_disconnect(mosq);
        return;
    }
    {
        MutexLock lock(b.sessionMu);
        if (b.sessionOver) {  // too late: the keeper gave up waiting for this answer
            mosquitto_disconnect(mosq);
            return;
        }
        // Taken together with the check above: the keeper now waits for the connection's
        // end, and never cancels this thread while it runs what follows.
        b.accepted = true;
    }
    b.sessionCv.notify_all();                   // the keeper's wait for an answer is over
    mosquitto_log_callback_set(mosq, nullptr);  // see onLog
    // At the bridge's QoS: with the session the broker keeps, "tx" messages published while
    // the gateway was away are delivered now.
    if (!b.withoutTx.load()) askForTx(b);
    if (b.discovery) announceAll(b);  // a broker that lost its retained configs gets them again
    const bool online =
        mosquitto_publish(mosq, nullptr, b.status, 6, "online", 1, true) == MOSQ_ERR_SUCCESS;
    {
        // At QoS 0 the library dropped what an earlier connection left unwritten: counted
        // afresh. At QoS 1 it keeps what the broker did not acknowledge and sends it again,
        // in the session the broker kept, so those still count until acknowledged: a broker
        // that takes connections and never acknowledges holds MQTT_HANDED_MAX however often
        // the gateway reconnects. This thread runs the callbacks, so the answer to "online"
        // cannot come before it is counted.
        MutexLock lock(b.ringMu);
        b.handed = (b.qos == 0 ? 0 : b.handed) + (online ? 1 : 0);
    }
    b.connected = true;
    {
        MutexLock lock(b.ringMu);  // the publisher's wait sees the connection
    }
    b.ringCv.notify_one();
    const u32 away = b.dropped.exchange(0);
    b.droppedBefore += away;
    consoleLine("MQTT connected: %s as %s (%u packets dropped while away)",
                BrokerText(b.brokers[b.current.load()]).text, b.name, away);
}

// The broker answered the tx subscription; 0x80 is its refusal.
void onSubscribe(mosquitto*, void*, int, int count, const int* granted) {
    Bridge& b = *mqttBridge.load();
    const bool ok = count == 1 && granted[0] != 0x80;
    {
        MutexLock lock(b.sessionMu);
        b.txAnswered = true;
        b.txGranted = ok;
    }
    b.sessionCv.notify_all();
    if (!ok)
        consoleWarning(
            "MQTT: %s refused the subscription to %s: its commands do not reach the "
            "board",
            BrokerText(b.brokers[b.current.load()]).text, b.tx);
}

void onDisconnect(mosquitto* mosq, void*, int rc) {
    Bridge& b = *mqttBridge.load();
    b.connected = false;
    {
        MutexLock lock(b.sessionMu);
        if (!b.sessionOver) b.closedByBroker = rc == MOSQ_ERR_CONN_LOST;
    }
    endSession(b, rc == 0 ? "disconnected" : mosquitto_strerror(rc));
    // Ends the library's loop instead of letting it reconnect on a schedule of its own: the
    // keeper reconnects, with its own back-off.
    if (rc != 0) mosquitto_disconnect(mosq);
}

// ---- the bridge's own threads ----

// What the publisher hands on next.
enum class Next { Record, Values, Config };

// Whether the publisher may hand something on now: connected, with room in the library,
// and something waiting.
bool work(Bridge& b) REQUIRES(b.ringMu) {
    return b.connected.load() && b.handed < MQTT_HANDED_MAX &&
           (b.ring.used > 0 || b.valuesUsed > 0 || b.announcing.load());
}

// Hands on what the publisher took; false when the library refused it.
bool handOn(Bridge& b, Next next, u32 n, PublisherBuffers& p) {
    if (next == Next::Record)
        return mosquitto_publish(b.mosq, nullptr, b.rx, static_cast<int>(n), p.record, b.qos,
                                 false) == MOSQ_ERR_SUCCESS;
    if (next == Next::Values)
        return mosquitto_publish(b.mosq, nullptr, p.values.topic, p.values.len, p.values.payload,
                                 b.qos, false) == MOSQ_ERR_SUCCESS;
    const int len = nextConfig(b, p.configTopic, sizeof p.configTopic, p.values.payload);
    // Retained, so that Home Assistant started later finds them; at QoS 1, as "status".
    return len >= 0 && mosquitto_publish(b.mosq, nullptr, p.configTopic, len, p.values.payload, 1,
                                         true) == MOSQ_ERR_SUCCESS;
}

// Hands the outbox's records, the values messages and the discovery configs to the library
// while the broker is connected, at most MQTT_HANDED_MAX unwritten (QoS 0) or unacknowledged
// (QoS 1) at once; configs first, records and values in turn. While the broker is away they
// wait. A message the library refuses (the connection ended meanwhile) is held and handed on
// first once connected again, so nothing goes out of order.
void* publisherThread(void*) {
    Bridge& b = *mqttBridge.load();
    static PublisherBuffers p;  // one publisher
    bool valuesTurn = false;
    bool held = false;  // p holds a message the library refused
    Next next = Next::Record;
    u32 n = 0;
    for (;;) {
        {
            MutexLock lock(b.ringMu);
            while (!(held ? b.connected.load() && b.handed < MQTT_HANDED_MAX : work(b)))
                b.ringCv.wait(lock);
            if (held) {
                // as taken before
            } else if (b.announcing.load()) {
                next = Next::Config;
            } else if (b.valuesUsed > 0 && (valuesTurn || b.ring.used == 0)) {
                next = Next::Values;
                takeValues(b, p.values);
            } else {
                next = Next::Record;
                n = b.ring.take(p.record);
            }
            if (next != Next::Config) valuesTurn = next == Next::Record;
            ++b.handed;
        }
        held = !handOn(b, next, n, p) && next != Next::Config;  // configs come again on connect
        if (!held && next != Next::Config) continue;
        MutexLock lock(b.ringMu);
        if (b.handed > 0) --b.handed;
    }
}

// How one connection ended.
enum class Session { Refused, Lost, LostAtSubscription };

// Waits until the broker answered the tx subscription or the connection ended; whether it
// granted the subscription.
bool txAnswer(Bridge& b) {
    MutexLock lock(b.sessionMu);
    while (!b.sessionOver && !b.txAnswered) b.sessionCv.wait(lock);
    return b.txGranted;
}

// One connection, from the attempt to its end. Refused: the broker never accepted it; Lost:
// it ended after that; LostAtSubscription: the broker closed it soon after the tx
// subscription was asked for, before it answered it (see MQTT_TX_CLOSE_MS). `txAgainMs` is 0 while
// tx is on for this broker; otherwise the connection goes without the tx subscription until that
// monotonic time, asks for it then, and says when it has it. `txOn` gets whether the broker granted
// the subscription; `why` what ended the connection.
Session runSession(Bridge& b, char* why, long long txAgainMs, bool& txOn) {
    b.withoutTx = monotonicMs() < txAgainMs;
    {
        MutexLock lock(b.sessionMu);
        b.sessionOver = b.accepted = b.closedByBroker = b.txAnswered = b.txGranted = false;
        b.why[0] = 0;
    }
    const BrokerAddress& to = b.brokers[b.current.load()];
    mosquitto_log_callback_set(b.mosq, onLog);
    errno = 0;
    // Without waiting for the host: the library's thread completes the connection, and a
    // host that never answers (its machine is off) is left after MQTT_CONNACK_WAIT_S below
    // rather than after the system's two minutes of retries.
    int rc = mosquitto_connect_async(b.mosq, to.host, to.port, MQTT_KEEPALIVE_S);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(b.mosq);
    if (rc != MOSQ_ERR_SUCCESS) {  // a reason the library logged comes first
        endSession(b,
                   rc == MOSQ_ERR_ERRNO && errno != 0 ? strerror(errno) : mosquitto_strerror(rc));
        mosquitto_disconnect(b.mosq);
        MutexLock lock(b.sessionMu);
        snprintf(why, WHY_BYTES, "%s", b.why);
        txOn = false;
        return Session::Refused;
    }
    const auto giveUp = deadlineAfterMs(MQTT_CONNACK_WAIT_S * 1000LL);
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
    bool asked = !b.withoutTx.load();  // onConnect asked for tx
    if (!asked) {
        const auto txAgain = deadlineAfterMs(txAgainMs - monotonicMs());
        bool over;
        {
            MutexLock lock(b.sessionMu);
            while (!b.sessionOver &&
                   b.sessionCv.wait_until(lock, txAgain) == std::cv_status::no_timeout) {
            }
            over = b.sessionOver;
        }
        // The broker may resume the session by now; if not, it closes this connection.
        b.withoutTx = false;
        asked = !over && askForTx(b);
    }
    if (asked && txAgainMs != 0 && txAnswer(b))
        consoleLine("MQTT: tx is on again on %s", BrokerText(to).text);
    Session ended;
    {
        MutexLock lock(b.sessionMu);
        while (!b.sessionOver) b.sessionCv.wait(lock);
        snprintf(why, WHY_BYTES, "%s", b.why);
        const bool soon = monotonicMs() - b.askedMs < MQTT_TX_CLOSE_MS;
        ended = !b.accepted                                          ? Session::Refused
                : asked && !b.txAnswered && b.closedByBroker && soon ? Session::LostAtSubscription
                                                                     : Session::Lost;
        txOn = b.txGranted;
    }
    // The library's thread ends only once told to, unless its error was one it stops for.
    // Told while its connection is still being made, it would wait in its loop for a
    // keepalive's time: then it is cancelled there (the library tests for that in its loop;
    // none of our callbacks that write runs once the session is over).
    mosquitto_disconnect(b.mosq);
    mosquitto_loop_stop(b.mosq, !answered);
    return ended;
}

// Connects, and after every loss connects again, to the brokers in turn: a broker that went
// away or did not answer makes the next one tried at once; once a whole round of them (one
// broker: every attempt) failed, the next waits MQTT_RETRY_FIRST_S, the pause doubling with
// each failed round up to MQTT_RETRY_MAX_S. One line per loss, none per retry.
//
// A broker that closes the connection at the tx subscription cannot resume the gateway's
// session (see MQTT_TX_CLOSE_MS): the gateway connects to it again at once, without that
// subscription, so that rx flows while tx waits in the kept session, and asks for it again
// later. One line when tx goes off on a broker, one when it is on again.
void* brokerKeeperThread(void*) {
    Bridge& b = *mqttBridge.load();
    unsigned pause = 0;
    int failed = 0;         // attempts in a row that no broker accepted
    bool reported = false;  // the current absence has its line
    // Per broker: when to ask for tx again (0: tx is on), and the pause before that.
    long long txAgainMs[MQTT_BROKERS_MAX] = {};
    unsigned txPause[MQTT_BROKERS_MAX] = {};
    for (;;) {
        char why[WHY_BYTES];
        const int at = b.current.load();
        bool txOn;
        const Session ended = runSession(b, why, txAgainMs[at], txOn);
        if (b.stopping) return nullptr;
        if (txOn) txAgainMs[at] = txPause[at] = 0;
        const bool accepted = ended == Session::Lost;
        if (ended == Session::LostAtSubscription) {
            const bool first = txPause[at] == 0;
            txPause[at] = first ? MQTT_TX_AGAIN_FIRST_S
                                : (txPause[at] * 2 < MQTT_TX_AGAIN_MAX_S ? txPause[at] * 2
                                                                         : MQTT_TX_AGAIN_MAX_S);
            txAgainMs[at] = monotonicMs() + txPause[at] * 1000LL;
            if (first)
                consoleWarning(
                    "MQTT: %s ended the connection at the tx subscription (%s): it "
                    "cannot resume this gateway's session; tx is off on it, asked "
                    "for again after %u s, then less often",
                    BrokerText(b.brokers[at]).text, why, txPause[at]);
            continue;  // the same broker again at once, now without tx
        }
        if (accepted) {
            pause = 0;
            failed = 0;
            reported = false;
        } else {
            ++failed;
        }
        if (!reported) {
            consoleWarning("MQTT lost: %s (%s)", BrokerText(b.brokers[at]).text, why);
            reported = true;
        }
        b.current = (at + 1) % b.brokerCount;
        if (b.brokerCount > 1 && (accepted || failed % b.brokerCount != 0)) continue;
        pause = pause == 0 ? MQTT_RETRY_FIRST_S
                           : (pause * 2 < MQTT_RETRY_MAX_S ? pause * 2 : MQTT_RETRY_MAX_S);
        sleep(pause);
    }
}

// The bridge as a sink of the board link: every packet joins the outbox, while the broker is
// away too; what overflows it is counted as dropped.
class BridgeSink : public PacketSink {
  public:
    void publish(const BufHeader* buf) override {
        Bridge& b = *theBridge;
        u32 overflow;
        {
            MutexLock lock(b.ringMu);
            b.ring.put(&buf->length, buf->length + RESPONSE_RECORD_HEAD);
            overflow = b.ring.dropped;  // counted now: the publisher may wait for room
            b.ring.dropped = 0;
        }
        if (overflow > 0) b.dropped.fetch_add(overflow);
        b.ringCv.notify_one();
    }
};
Immortal<BridgeSink> bridgeSink;  // the reader may still publish while exit() runs
}  // namespace

Start startMqtt(const char* board) {
    registerBridgeFigures();  // "off" is a figure too
    const char* address = getenv("QUILLGATE_MQTT");
    if (address == nullptr || address[0] == 0) return Start::Ok;  // empty, as in a unit file: off
    Bridge* b = theBridge.get();
    Security security;
    if (!readSettings(*b, address, board) || !readSecurity(security) || !readDiscovery(*b))
        return Start::BadSetting;
    u32 outbox = 0;
    if (!readOutboxSize(outbox)) return Start::BadSetting;
    bool made;
    {
        MutexLock lock(b->ringMu);  // no thread of the bridge runs yet; taken as the rule asks
        made = b->ring.make(outbox);
    }
    if (!made) {
        consoleLine("MQTT: no memory for an outbox of %u bytes", outbox);
        return Start::Failed;
    }
    mosquitto_lib_init();
    // A session the broker keeps (clean session off) under the gateway's own client id:
    // "tx" messages published while it is away wait for it, and its unacknowledged "rx"
    // messages are sent again after a reconnection. Gateway names must therefore be unique
    // on a broker, as their topics already must.
    b->mosq = mosquitto_new(b->clientId, false, nullptr);
    if (b->mosq == nullptr) {
        consoleLine("MQTT: the client could not be made");
        return Start::Failed;
    }
    const Start secured = applySecurity(b->mosq, security);
    if (secured != Start::Ok) return secured;
    mosquitto_int_option(b->mosq, MOSQ_OPT_TCP_NODELAY, 1);  // each record leaves at once
    mosquitto_will_set(b->mosq, b->status, 7, "offline", 1, true);
    mosquitto_connect_callback_set(b->mosq, onConnect);
    mosquitto_disconnect_callback_set(b->mosq, onDisconnect);
    mosquitto_subscribe_callback_set(b->mosq, onSubscribe);
    mosquitto_message_callback_set(b->mosq, onMessage);
    mosquitto_publish_callback_set(b->mosq, onPublish);
    mqttBridge = b;
    addPacketSink(bridgeSink.get());
    addBridgeValueSink();
    if (!startNeededThread("qg-mqtt-publish", publisherThread, nullptr) ||
        !startNeededThread("qg-mqtt-tx", txThread, nullptr) ||
        !startNeededThread("qg-mqtt-keeper", brokerKeeperThread, nullptr))
        return Start::Failed;
    return Start::Ok;
}

void mqttFigures(MqttFigures& out) {
    const Bridge* b = mqttBridge.load(std::memory_order_acquire);
    out.on = b != nullptr;
    if (b == nullptr) return;
    out.connected = b->connected.load();
    snprintf(out.broker, sizeof out.broker, "%s", BrokerText(b->brokers[b->current.load()]).text);
    out.qos = b->qos;
    {
        MutexLock lock(b->ringMu);
        out.outboxPackets = b->ring.records;
        out.outboxBytes = b->ring.used;
        out.outboxSize = b->ring.size;
    }
    out.rxDropped = b->droppedBefore.load() + b->dropped.load();
    out.txDropped = b->txDropped.load();
    out.valuesDropped = b->valuesDropped.load();
}

void stopMqtt() {
    Bridge* b = mqttBridge.load(std::memory_order_acquire);
    if (b == nullptr) return;
    b->stopping = true;
    if (!b->connected.load()) return;
    // Published before the disconnect, which would keep the broker from sending the will.
    mosquitto_publish(b->mosq, nullptr, b->status, 7, "offline", 1, true);
    mosquitto_disconnect(b->mosq);
    const auto giveUp = deadlineAfterMs(MQTT_STOP_WAIT_MS);
    MutexLock lock(b->sessionMu);
    while (!b->sessionOver && b->sessionCv.wait_until(lock, giveUp) == std::cv_status::no_timeout) {
    }
}
