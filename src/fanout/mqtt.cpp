// MQTT bridge: its settings (the login and TLS among them), the keeper thread that connects
// with back-off, libmosquitto's callbacks (they run on the library's network thread), the
// publisher thread that empties the ring onto "rx", and the tx thread that feeds the board
// from the "tx" queue. Relies on the record reader and the packet pool of the board link.
#include "mqtt.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>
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
#include "fanoutfigures.h"
#include "immortal.h"
#include "link.h"
#include "sync.h"
#include "threads.h"
#include "clock.h"

namespace {
#define STRING_OF(x) #x
#define STRINGIFY(x) STRING_OF(x)
#define TOPIC_ROOT "quillgate/"
#define STATUS_LEVEL "/status"
constexpr size_t WHY_BYTES = 256;  // the reason printed with a lost line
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

Immortal<Bridge> theBridge;  // exit() must not wait on threads blocked in its conditions
std::atomic<Bridge*> bridge{nullptr};

bool badSetting(const char* what, const char* value) {
    consoleSettingError("MQTT: %s \"%s\"", what, value);
    return false;
}

bool badFile(const char* setting, const char* what, const char* path, const char* why) {
    consoleSettingError("MQTT: %s must %s, not \"%s\" (%s)", setting, what, path, why);
    return false;
}

// A setting's value; null when unset or empty, as in a unit's environment file.
const char* setting(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && value[0] != 0 ? value : nullptr;
}

// `path` opened for reading, or -1 after a line naming `name`. A directory opens, but is
// no file to read.
int openFile(const char* name, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
    } else if (fd >= 0) {
        return fd;
    }
    badFile(name, "be a readable file", path, strerror(errno));
    return -1;
}

// The first line of the password file, without its line end ("\n" or "\r\n"). Read with
// read(2) into `out` alone: no stdio buffer keeps a copy.
bool readPassword(const char* path, Secret& out) {
    const char* const name = "QUILLGATE_MQTT_PASSWORD_FILE";
    const int fd = openFile(name, path);
    if (fd < 0) return false;
    size_t n = 0;
    ssize_t got = 0;
    while (n < sizeof out.text && memchr(out.text, '\n', n) == nullptr &&
           (got = read(fd, out.text + n, sizeof out.text - n)) > 0)
        n += static_cast<size_t>(got);
    const int readError = errno;
    close(fd);
    if (got < 0) return badFile(name, "be a readable file", path, strerror(readError));
    const char* end = static_cast<const char*>(memchr(out.text, '\n', n));
    size_t len = end != nullptr ? static_cast<size_t>(end - out.text) : n;
    if (len > MQTT_PASSWORD_MAX)
        return badFile(name, "hold the password on its first line", path,
                       "the line is longer than " STRINGIFY(MQTT_PASSWORD_MAX) " bytes");
    if (len > 0 && out.text[len - 1] == '\r') --len;
    if (len == 0)
        return badFile(name, "hold the password on its first line", path, "the line is empty");
    out.text[len] = 0;
    return true;
}

// Whether the CA file holds at least one PEM certificate, so that a wrong file is told at
// start and not at every connection attempt.
bool checkCaFile(const char* path) {
    const char* const name = "QUILLGATE_MQTT_CAFILE";
    const int fd = openFile(name, path);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return badFile(name, "be a readable file", path, strerror(errno));
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr;
    X509_free(cert);
    fclose(f);
    ERR_clear_error();
    return ok || badFile(name, "hold the CA's certificate", path, "no PEM certificate in it");
}

// The login and TLS settings; false, with a line naming the setting, when one is wrong.
bool readSecurity(Security& s) {
    s.user = setting("QUILLGATE_MQTT_USER");
    const char* file = setting("QUILLGATE_MQTT_PASSWORD_FILE");
    if (s.user != nullptr && file == nullptr)
        return badSetting("QUILLGATE_MQTT_PASSWORD_FILE must name the password file of user",
                          s.user);
    if (file != nullptr && s.user == nullptr)
        return badSetting("QUILLGATE_MQTT_USER must name the user of the password file", file);
    if (s.user != nullptr &&
        mosquitto_validate_utf8(s.user, static_cast<int>(strlen(s.user))) != MOSQ_ERR_SUCCESS)
        return badSetting("QUILLGATE_MQTT_USER must be UTF-8 without control characters, not",
                          s.user);
    if (file != nullptr && !readPassword(file, s.password)) return false;
    s.cafile = setting("QUILLGATE_MQTT_CAFILE");
    return s.cafile == nullptr || checkCaFile(s.cafile);
}

// The login and TLS handed to the client.
Start applySecurity(mosquitto* mosq, Security& s) {
    if (s.user != nullptr) {
        const int rc = mosquitto_username_pw_set(mosq, s.user, s.password.text);
        explicit_bzero(s.password.text, sizeof s.password.text);
        if (rc != MOSQ_ERR_SUCCESS) {
            consoleLine("MQTT: the login cannot be set (%s)", mosquitto_strerror(rc));
            return Start::Failed;
        }
    }
    if (s.cafile == nullptr) return Start::Ok;
    // The broker's certificate must chain to the CA file and name the host of QUILLGATE_MQTT.
    int rc = mosquitto_tls_set(mosq, s.cafile, nullptr, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
    if (rc == MOSQ_ERR_SUCCESS) return Start::Ok;
    consoleLine("MQTT: TLS cannot be set up with \"%s\" (%s)", s.cafile, mosquitto_strerror(rc));
    return rc == MOSQ_ERR_INVAL ? Start::BadSetting : Start::Failed;  // INVAL: the file went away since it was checked
}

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
        snprintf(why, WHY_BYTES, "TLS: %s: the certificate is not for %.128s", hostName,
                 bridge.load()->host);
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
    Bridge& b = *bridge.load();
    {
        MutexLock lock(b.sessionMu);
        if (b.why[0] == 0) snprintf(b.why, sizeof b.why, "%s", why);
        if (!b.accepted) b.sessionOver = true;
    }
    b.sessionCv.notify_all();
}

// The library wrote a message (QoS 0) or the broker took it (QoS 1): room for one more.
void onPublish(mosquitto*, void*, int) {
    Bridge& b = *bridge.load();
    {
        MutexLock lock(b.ringMu);
        if (b.handed > 0) --b.handed;  // a message of an earlier connection is not counted
    }
    b.ringCv.notify_one();
}

void onConnect(mosquitto* mosq, void*, int rc) {
    Bridge& b = *bridge.load();
    if (rc != 0) {
        endSession(b, mosquitto_connack_string(rc));
        mosquitto_disconnect(mosq);
        return;
    }
    mosquitto_log_callback_set(mosq, nullptr);  // see onLog
    mosquitto_subscribe(mosq, nullptr, b.tx, 0);
    const bool online =
        mosquitto_publish(mosq, nullptr, b.status, 6, "online", 1, true) == MOSQ_ERR_SUCCESS;
    {
        // The library dropped what an earlier connection left unwritten. This thread runs
        // the callbacks, so the answer to "online" cannot come before it is counted.
        MutexLock lock(b.ringMu);
        b.handed = online ? 1 : 0;
    }
    {
        MutexLock lock(b.sessionMu);
        b.accepted = true;
    }
    b.sessionCv.notify_all();  // the keeper's wait for an answer is over
    b.connected = true;
    const u32 away = b.dropped.exchange(0);
    b.droppedBefore += away;
    consoleLine("MQTT connected: %s:%u as %s (%u packets dropped while away)", b.host, b.port,
                b.name, away);
}

void onDisconnect(mosquitto* mosq, void*, int rc) {
    Bridge& b = *bridge.load();
    b.connected = false;
    {
        MutexLock lock(b.ringMu);  // a publisher waiting for room now drops what waits
    }
    b.ringCv.notify_one();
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

// Hands the ring's records to the library, at most MQTT_HANDED_MAX unwritten at once;
// while the broker is away they are dropped and counted.
void* publisherThread(void*) {
    Bridge& b = *bridge.load();
    u8 record[MAX_RESPONSE_RECORD];
    for (;;) {
        u32 n;
        bool handing;
        {
            MutexLock lock(b.ringMu);
            while (b.ring.used == 0 || (b.connected.load() && b.handed >= MQTT_HANDED_MAX))
                b.ringCv.wait(lock);
            n = b.ring.take(record);
            handing = b.connected.load();
            if (handing) ++b.handed;
        }
        if (handing && mosquitto_publish(b.mosq, nullptr, b.rx, static_cast<int>(n), record, 0,
                                         false) == MOSQ_ERR_SUCCESS)
            continue;
        b.dropped.fetch_add(1);
        if (!handing) continue;
        MutexLock lock(b.ringMu);
        if (b.handed > 0) --b.handed;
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
        b.why[0] = 0;
    }
    mosquitto_log_callback_set(b.mosq, onLog);
    errno = 0;
    int rc = mosquitto_connect(b.mosq, b.host, b.port, MQTT_KEEPALIVE_S);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(b.mosq);
    if (rc != MOSQ_ERR_SUCCESS) {  // a reason the library logged comes first
        endSession(b,
                   rc == MOSQ_ERR_ERRNO && errno != 0 ? strerror(errno) : mosquitto_strerror(rc));
        mosquitto_disconnect(b.mosq);
        MutexLock lock(b.sessionMu);
        snprintf(why, WHY_BYTES, "%s", b.why);
        return false;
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
    bool accepted;
    {
        MutexLock lock(b.sessionMu);
        while (!b.sessionOver) b.sessionCv.wait(lock);
        snprintf(why, WHY_BYTES, "%s", b.why);
        accepted = b.accepted;
    }
    // The library's thread ends only once told to, unless its error was one it stops for.
    mosquitto_disconnect(b.mosq);
    mosquitto_loop_stop(b.mosq, false);
    return accepted;
}

// Connects, and after every loss connects again: first after MQTT_RETRY_FIRST_S, the pause
// doubling with each failed attempt up to MQTT_RETRY_MAX_S. One line per loss, none per retry.
void* brokerKeeperThread(void*) {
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
            consoleWarning("MQTT lost: %s:%u (%s)", b.host, b.port, why);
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

Start startMqtt(const char* board) {
    registerBridgeFigures();  // "off" is a figure too
    const char* address = getenv("QUILLGATE_MQTT");
    if (address == nullptr || address[0] == 0) return Start::Ok;  // empty, as in a unit file: off
    Bridge* b = theBridge.get();
    Security security;
    if (!readSettings(*b, address, board) || !readSecurity(security)) return Start::BadSetting;
    mosquitto_lib_init();
    // A client id of the library's choosing: a gateway started again may meet its old
    // connection at the broker, and must not take over its session or its last will.
    b->mosq = mosquitto_new(nullptr, true, nullptr);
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
    mosquitto_message_callback_set(b->mosq, onMessage);
    mosquitto_publish_callback_set(b->mosq, onPublish);
    bridge = b;
    addPacketSink(bridgeSink.get());
    if (!startNeededThread("qg-mqtt-publish", publisherThread, nullptr) ||
        !startNeededThread("qg-mqtt-tx", txThread, nullptr) ||
        !startNeededThread("qg-mqtt-keeper", brokerKeeperThread, nullptr))
        return Start::Failed;
    return Start::Ok;
}

void mqttFigures(MqttFigures& out) {
    const Bridge* b = bridge.load(std::memory_order_acquire);
    out.on = b != nullptr;
    if (b == nullptr) return;
    out.connected = b->connected.load();
    snprintf(out.broker, sizeof out.broker, "%s:%u", b->host, static_cast<unsigned>(b->port));
    out.rxDropped = b->droppedBefore.load() + b->dropped.load();
    out.txDropped = b->txDropped.load();
}

void stopMqtt() {
    Bridge* b = bridge.load(std::memory_order_acquire);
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
