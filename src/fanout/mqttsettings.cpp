// MQTT bridge's settings and security: the broker's address and the gateway's name (given,
// or the default made of the host and the board) with the topics under it, and the login and
// TLS read from the environment and handed to libmosquitto, and whether discovery configs
// are published.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "link.h"
#include "mqttbridge.h"

namespace {
#define TOPIC_ROOT "quillgate/"
#define VALUES_LEVEL "/values/"
// The fixed parts and the longest name take 10 + 127 + 8 = 145 bytes, which leaves 15 for
// ADDRESS_TEXT. A longer root, level or name limit stops the build here instead of cutting topics
// at run time.
static_assert(sizeof TOPIC_ROOT - 1 + MQTT_NAME_MAX - 1 + sizeof VALUES_LEVEL - 1 + ADDRESS_TEXT <=
                  MQTT_TOPIC_MAX,
              "the longest topic fits");

// The result is false in every case, so a caller can print and refuse in one return statement. The
// value follows the text in quotes, which is why the callers' texts end in words like "not".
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
    // The pointer leads into the environment itself, so it must not be freed, and it holds only
    // while the variable is left unchanged.
    const char* value = getenv(name);
    return value != nullptr && value[0] != 0 ? value : nullptr;
}

// `path` opened for reading, or -1 after a line naming `name`. A directory opens, but is
// no file to read.
int openFile(const char* name, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // open(2) with O_RDONLY succeeds on a directory and only a later read would fail, so the type
    // is checked here and reported as EISDIR.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself; the line below prints its text.
        errno = EISDIR;
    } else if (fd >= 0) {
        // The caller owns the descriptor from here and must close it.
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
    // One read may bring only part of the line, so reading goes on until a newline, the end of the
    // file, an error or a full buffer. The buffer is one byte larger than MQTT_PASSWORD_MAX: a
    // line of 1024 bytes fits with its newline, and 1025 bytes without one prove the line too
    // long.
    while (n < sizeof out.text && memchr(out.text, '\n', n) == nullptr &&
           (got = read(fd, out.text + n, sizeof out.text - n)) > 0)
        n += static_cast<size_t>(got);
    // Kept before close can overwrite it.
    const int readError = errno;
    close(fd);
    if (got < 0) return badFile(name, "be a readable file", path, strerror(readError));
    const char* end = static_cast<const char*>(memchr(out.text, '\n', n));
    size_t len = end != nullptr ? static_cast<size_t>(end - out.text) : n;
    if (len > MQTT_PASSWORD_MAX)
        return badFile(name, "hold the password on its first line", path,
                       "the line is longer than " STRINGIFY(MQTT_PASSWORD_MAX) " bytes");
    // Taken off after the length check, so a carriage return counts towards the limit. For
    // "secret\r\n" the newline is found at 7, and this leaves 6.
    if (len > 0 && out.text[len - 1] == '\r') --len;
    if (len == 0)
        return badFile(name, "hold the password on its first line", path, "the line is empty");
    // This fits, since len is at most MQTT_PASSWORD_MAX and the array has one byte more.
    out.text[len] = 0;
    return true;
}

// Whether the CA file holds at least one PEM certificate, so that a wrong file is told at
// start and not at every connection attempt.
bool checkCaFile(const char* path) {
    const char* const name = "QUILLGATE_MQTT_CAFILE";
    const int fd = openFile(name, path);
    if (fd < 0) return false;
    // On success the stream owns the descriptor and fclose closes it too; on failure it is still
    // ours to close.
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return badFile(name, "be a readable file", path, strerror(errno));
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr;
    X509_free(cert);
    fclose(f);
    // A failed PEM read leaves its errors in OpenSSL's queue for this thread, where a later TLS
    // call could take them for its own.
    ERR_clear_error();
    return ok || badFile(name, "hold the CA's certificate", path, "no PEM certificate in it");
}

// `out` must have room for MQTT_TOPIC_MAX bytes. The slash before `level` is added here, so levels
// are given without one.
void topic(char* out, const char* name, const char* level) {
    snprintf(out, MQTT_TOPIC_MAX, TOPIC_ROOT "%s/%s", name, level);
}

// The brokers of QUILLGATE_MQTT, `address`, into b.brokers.
bool readBrokers(Bridge& b, const char* address) {
    // Walks the list one comma at a time: "a:1884,b" gives "a" with port 1884, then "b" with the
    // default port. An empty entry, as after a trailing comma, has length 0 and is refused by
    // mqttParseAddress.
    b.brokerCount = 0;
    for (const char* at = address;;) {
        const char* comma = strchr(at, ',');
        const size_t len = comma != nullptr ? static_cast<size_t>(comma - at) : strlen(at);
        // Checked before the entry is used, so a ninth broker is refused rather than written past
        // the array.
        if (b.brokerCount == MQTT_BROKERS_MAX)
            return badSetting("QUILLGATE_MQTT names more than " STRINGIFY(MQTT_BROKERS_MAX)
                              " brokers:", address);
        BrokerAddress& to = b.brokers[b.brokerCount];
        if (!mqttParseAddress(at, len, to.host, to.port, to.v6))
            return badSetting("QUILLGATE_MQTT must be HOST:PORT, or several separated by commas, not",
                              address);
        ++b.brokerCount;
        if (comma == nullptr) return true;
        at = comma + 1;
    }
}

// QUILLGATE_MQTT_QOS into b.qos: 1 when unset or empty.
bool readQos(Bridge& b) {
    const char* value = setting("QUILLGATE_MQTT_QOS");
    if (value == nullptr) return true;
    // The second byte must end the text, so "01" and "10" are refused, as is QoS 2.
    if ((value[0] == '0' || value[0] == '1') && value[1] == 0) {
        b.qos = value[0] - '0';
        return true;
    }
    return badSetting("QUILLGATE_MQTT_QOS must be 0 or 1, not", value);
}
}  // namespace

bool readSettings(Bridge& b, const char* address, const char* board) {
    if (!readBrokers(b, address) || !readQos(b)) return false;
    // Read with getenv and not setting(): a name that is set but empty reaches mqttValidName and
    // is refused, while only an unset one gets the default.
    const char* name = getenv("QUILLGATE_NAME");
    if (name != nullptr) {
        if (!mqttValidName(name))
            return badSetting("QUILLGATE_NAME must be one topic level without / + #, not", name);
        snprintf(b.name, sizeof b.name, "%s", name);
    } else {
        char host[MQTT_NAME_MAX] = "quillgate";
        // The last byte is left out of the size and stays zero from the initializer, so a
        // truncated host name still ends.
        gethostname(host, sizeof host - 1);  // truncated or failed: the default stays usable
        if (!mqttDefaultName(host, board, b.name))
            return badSetting("no default name fits; set QUILLGATE_NAME for the board", board);
    }
    topic(b.rx, b.name, "rx");
    topic(b.tx, b.name, "tx");
    topic(b.status, b.name, "status");
    // Ends in a slash so that a packet's source can be appended directly.
    topic(b.valuesRoot, b.name, "values/");
    snprintf(b.clientId, sizeof b.clientId, "quillgate-%s", b.name);
    return true;
}

bool readOutboxSize(u32& bytes) {
    u32 baud = 0;
    // Read even when the outbox has its own setting, so a wrong line rate fails the start either
    // way. At 115200 baud 60 s make 691200 bytes, below the 1 MiB floor, so the default is
    // 1048576.
    if (!readLineRate(baud)) return false;
    bytes = static_cast<u32>(mqttOutboxBytes(baud));
    const char* value = setting("QUILLGATE_MQTT_OUTBOX");
    if (value == nullptr) return true;
    char* end = nullptr;
    errno = 0;
    // strtoul would skip spaces and accept a sign, turning "-1" into a huge number. Without a
    // leading digit it is not called, `end` stays null and the next check refuses the value.
    const unsigned long n = value[0] >= '0' && value[0] <= '9' ? strtoul(value, &end, 10) : 0;
    // errno catches a number too large for strtoul, and *end catches trailing text such as "64k".
    if (errno != 0 || end == nullptr || *end != 0 || n < MQTT_OUTBOX_MIN || n > MQTT_OUTBOX_MAX)
        return badSetting("QUILLGATE_MQTT_OUTBOX must be a number of bytes from " STRINGIFY(
                              MQTT_OUTBOX_MIN) " to " STRINGIFY(MQTT_OUTBOX_MAX) ", not",
                          value);
    bytes = static_cast<u32>(n);
    return true;
}

bool readDiscovery(Bridge& b) {
    const char* value = setting("QUILLGATE_MQTT_DISCOVERY");
    b.discovery = value != nullptr && strcmp(value, "homeassistant") == 0;
    return value == nullptr || b.discovery ||
           badSetting("QUILLGATE_MQTT_DISCOVERY must be homeassistant or empty, not", value);
}

bool readSecurity(Security& s) {
    s.user = setting("QUILLGATE_MQTT_USER");
    const char* file = setting("QUILLGATE_MQTT_PASSWORD_FILE");
    // User and password file come as a pair: either one alone is refused before the file is
    // opened.
    if (s.user != nullptr && file == nullptr)
        return badSetting("QUILLGATE_MQTT_PASSWORD_FILE must name the password file of user",
                          s.user);
    if (file != nullptr && s.user == nullptr)
        return badSetting("QUILLGATE_MQTT_USER must name the user of the password file", file);
    if (s.user != nullptr &&
        mosquitto_validate_utf8(s.user, static_cast<int>(strlen(s.user))) != MOSQ_ERR_SUCCESS)
        return badSetting("QUILLGATE_MQTT_USER must be UTF-8 without control characters, not",
                          s.user);
    // Without a user the password text stays unset; applySecurity reads it only when there is a
    // user.
    if (file != nullptr && !readPassword(file, s.password)) return false;
    s.cafile = setting("QUILLGATE_MQTT_CAFILE");
    return s.cafile == nullptr || checkCaFile(s.cafile);
}

Start applySecurity(mosquitto* mosq, Security& s) {
    if (s.user != nullptr) {
        const int rc = mosquitto_username_pw_set(mosq, s.user, s.password.text);
        // Cleared before the result is looked at, so a failed call leaves no copy here either.
        explicit_bzero(s.password.text, sizeof s.password.text);
        if (rc != MOSQ_ERR_SUCCESS) {
            consoleLine("MQTT: the login cannot be set (%s)", mosquitto_strerror(rc));
            return Start::Failed;
        }
    }
    if (s.cafile == nullptr) return Start::Ok;
    // The broker's certificate must chain to the CA file and name the host of QUILLGATE_MQTT.
    int rc = mosquitto_tls_set(mosq, s.cafile, nullptr, nullptr, nullptr, nullptr);
    // False keeps the check of the host name in the broker's certificate switched on.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
    if (rc == MOSQ_ERR_SUCCESS) return Start::Ok;
    consoleLine("MQTT: TLS cannot be set up with \"%s\" (%s)", s.cafile, mosquitto_strerror(rc));
    // INVAL: the file went away since it was checked.
    return rc == MOSQ_ERR_INVAL ? Start::BadSetting : Start::Failed;
}

// `text` need not end at `len`, as in a list where the next broker follows, so each scan stops at
// `end`. `v6` is written at once, but `host` and `port` only after every check has passed.
bool mqttParseAddress(const char* text, size_t len, char* host, u16& port, bool& v6) {
    const char* end = text + len;
    const char* hostStart = text;
    const char* hostEnd;
    const char* colon;
    v6 = len > 0 && text[0] == '[';
    if (v6) {
        const char* close = static_cast<const char*>(memchr(text, ']', len));
        if (close == nullptr) return false;
        hostStart = text + 1;
        hostEnd = close;
        // Only the end or a port may follow the bracket: "[::1]x" is refused.
        if (close + 1 != end && close[1] != ':') return false;
        colon = close + 1 != end ? close + 1 : nullptr;
    } else {
        colon = nullptr;
        // Finds the last colon; any colon left before it then refuses the text, so "::1" without
        // brackets fails.
        for (const char* p = text; p < end; ++p) {
            if (*p == ':') colon = p;
        }
        hostEnd = colon != nullptr ? colon : end;
        // A bare IPv6 address would lose its last group to the port: brackets say which is which.
        for (const char* p = text; p < hostEnd; ++p) {
            if (*p == ':') return false;
        }
    }
    const size_t hostLen = static_cast<size_t>(hostEnd - hostStart);
    if (hostLen == 0 || hostLen >= MQTT_HOST_MAX) return false;
    u32 value = MQTT_DEFAULT_PORT;
    if (colon != nullptr) {
        const char* digits = colon + 1;
        value = 0;
        for (const char* p = digits; p < end; ++p) {
            // Five digits at most keep the value within 99999, so it cannot overflow before the
            // range check. Leading zeros count as digits too.
            if (*p < '0' || *p > '9' || p - digits >= 5) return false;
            value = value * 10 + static_cast<u32>(*p - '0');
        }
        // A colon with nothing after it is refused instead of falling back to the default port.
        if (digits == end || value == 0 || value > 65535) return false;
    }
    for (const char* p = hostStart; p < hostEnd; ++p) {
        if (*p == ' ' || *p == '[' || *p == ']' || static_cast<unsigned char>(*p) < 0x20) return false;
    }
    memcpy(host, hostStart, hostLen);
    host[hostLen] = 0;
    port = static_cast<u16>(value);
    return true;
}

bool mqttValidName(const char* name) {
    const size_t n = strlen(name);
    if (n == 0 || n >= MQTT_NAME_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        // As unsigned, bytes from 0x80 up are not negative and so do not pass for controls.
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
        // Only colons after the host name part become dashes; one inside the host name stays.
        if (!device && *p == ':' && p > name + hostLen) *p = '-';
        if (c < 0x20 || c == 0x7f || c == '/' || c == '+' || c == '#') *p = '_';
    }
    return mqttValidName(name);
}
