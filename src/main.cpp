// Entry: ties the board link, the HTTP server and the fan-out together, then waits for the
// end; the only place that ends the program (with _exit, under threads that still run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Access.h"
#include "Hosts.h"
#include "Slot.h"
#include "Tls.h"
#include "Web.h"
#include "console.h"
#include "lifecycle.h"
#include "mqtt.h"
#include "notify.h"
#include "push.h"
#include "link.h"
#include "stats.h"
#include "values.h"
#include "version.h"

namespace {
const char kUsage[] =
    "usage: quillgate [serialport [ipPort [webdir]]]\n"
    "  serialport  a serial device (a path beginning with /) or a board server A.B.C.D:PORT;"
    " /dev/ttyUSB0 by default\n"
    "  ipPort      the HTTP port, 1 to 65000 (anything else is 8090); 8082 by default\n"
    "  webdir      the web root; ./w by default\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "  --check-board FILE  checks the board description FILE and ends (status 3 when unusable)\n"
    "settings, from the environment:\n"
    "  QUILLGATE_MQTT=HOST[:PORT]  the MQTT broker to bridge to, or several separated by commas,"
    " tried in turn (unset or empty: no bridge)\n"
    "  QUILLGATE_MQTT_QOS=QOS      0 or 1 (the default): the QoS of rx, values and tx\n"
    "  QUILLGATE_MQTT_OUTBOX=BYTES packets waiting while the broker is away (60 s of the"
    " board link by default)\n"
    "  QUILLGATE_NAME=NAME         this gateway's name in the bridge's topics quillgate/NAME/...\n"
    "  QUILLGATE_MQTT_USER=NAME    the bridge's login at the broker, with:\n"
    "  QUILLGATE_MQTT_PASSWORD_FILE=FILE  the file whose first line is its password\n"
    "  QUILLGATE_MQTT_CAFILE=FILE  TLS to the broker, whose certificate a CA in FILE signed\n"
    "  QUILLGATE_MQTT_DISCOVERY=homeassistant  Home Assistant discovery configs for the"
    " board's values\n"
    "  QUILLGATE_PORT=PORT         the ipPort of a quillgate@ service instance\n"
    "  QUILLGATE_LISTEN=ADDR       the address to listen on, IPv4 or IPv6 (every IPv4 one by"
    " default)\n"
    "  QUILLGATE_PER_ADDRESS=N     slots one client address keeps while another waits, 1 to 10"
    " (6 by default; 10: no limit)\n"
    "  QUILLGATE_USERS=FILE        logins: lines name:hash:role (role view or control)\n"
    "  QUILLGATE_ORIGINS=LIST      comma-separated origins of pages that may send and upload\n"
    "  QUILLGATE_HOSTS=LIST        comma-separated names, besides this machine's, that\n"
    "                              requests may name as Host\n"
    "  QUILLGATE_TLS_CERT=FILE     HTTPS and WSS only: the certificate chain (PEM)\n"
    "  QUILLGATE_TLS_KEY=FILE      its private key (PEM)\n"
    "  QUILLGATE_TRACE=LEVEL       all (the default), packets (no heartbeat counts or"
    " connection lines) or off\n"
    "  QUILLGATE_CRC=RULE          frames with a wrong CRC word: drop (the default) or count"
    " (delivered)\n"
    "  QUILLGATE_STALL_MS=MS       an unfinished frame whose bytes stop this long is dropped,"
    " 1 to 1000; 3 on a serial device (longer below 9600 baud), 50 over a board server\n"
    "  QUILLGATE_BAUD=RATE         the serial device's rate, 1200 to 4000000 as termios offers;"
    " 115200 by default\n"
    "  QUILLGATE_BOARD=FILE        the board description (TOML): names the values in the"
    " payloads\n"
    "  QUILLGATE_MQTT_DISCOVERY=homeassistant  Home Assistant discovery of the named values\n";

// --check-board FILE: 0 with a line of what it describes, 3 with the line naming the fault.
int checkBoard(const char* path) {
    static BoardDescription d;  // about 20 KB: kept off the stack
    char error[512];
    if (!readBoardDescription(path, d, error, sizeof error)) {
        printf("%s\n", error);
        return 3;
    }
    printf("%s: %d packet kinds, %d fields\n", path, d.kindCount, d.fieldCount);
    return 0;
}

// What the options ask for: -1 to run, else the status to end with at once. Positional
// arguments never begin with '-' (a device path begins with '/', a board server with a digit).
int options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
            printf("quillgate %d\n", N_CURRENT_VERSION);
            return 0;
        }
        if (strcmp(a, "--check-board") == 0) {
            if (i + 1 < argc) return checkBoard(argv[i + 1]);
            fputs("quillgate: --check-board needs a FILE\n", stderr);
            return 2;
        }
        if (a[0] == '-') {
            fprintf(stderr, "quillgate: unknown option %s\n", a);
            fputs("Try 'quillgate --help' for the arguments and settings.\n", stderr);
            return 2;
        }
    }
    return -1;
}

// The address QUILLGATE_LISTEN names, "0.0.0.0" when unset or empty; null, after a line
// naming the setting, when it is no IPv4 or IPv6 literal.
const char* listenAddress() {
    const char* listen = getenv("QUILLGATE_LISTEN");
    if (listen == nullptr || listen[0] == 0) return "0.0.0.0";
    unsigned char probe[sizeof(in6_addr)];
    if (inet_pton(AF_INET, listen, probe) == 1 || inet_pton(AF_INET6, listen, probe) == 1)
        return listen;
    consoleSettingError("QUILLGATE_LISTEN must be an IPv4 or IPv6 address (127.0.0.1, ::1, ::), not \"%s\"",
                listen);
    return nullptr;
}

// A port argument the gateway does not take as given is named before 8090 is used instead.
void checkPortArgument(const char* text) {
    if (webPortFromText(text) != 8090 || strcmp(text, "8090") == 0) return;
    consoleWarning("Warning: port \"%s\" is not a number from 1 to 65000: port 8090 used", text);
}

// SIGHUP (on the reload thread): the users file, the TLS certificate and key and the board
// description are read again; WebSockets whose login the new users file revokes are closed.
void reloadSettings() {
    if (reloadAccess()) endRevokedLogins();
    reloadTls();
    reloadValues();
}

// Ends the program with `status`. Connection, relay, link and bridge threads may still be
// inside OpenSSL or the C library, so the libraries' clean-up (exit) must not run under them:
// the console is flushed and kept, and the process ends at once. An upload in progress was
// never named: nothing of it stays.
[[noreturn]] void leave(int status) {
    consoleEnd();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // what exit() would have run in the sanitizer build
#endif
    _exit(status);
}

// A web root that cannot be read is said once; the gateway serves on (answering 404).
void checkWebRoot(const char* root) {
    const int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return;
    }
    consoleWarning("Warning: web root %s cannot be read: %s", root, strerror(errno));
}
}  // namespace

int main(int argc, char** argv) {
    const int asked = options(argc, argv);
    if (asked >= 0) return asked;
    signal(SIGPIPE, SIG_IGN);  // a closed peer must give a write error, not end the process
    signal(SIGXFSZ, SIG_IGN);  // an upload past the file-size limit fails its write (EFBIG)
    if (!consoleSetup()) return 3;
    stats.startedAt = static_cast<int64_t>(time(nullptr));
    if (!catchStopSignals()) return 1;  // before any other thread: they all inherit the mask
    consoleLine("usage: quillgate serialport ipPort webdir");
    consoleLine("version: %d", N_CURRENT_VERSION);

    const char* board = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    if (argc <= 1) consoleLine(" /dev/ttyUSB0 used");
    const char* listen = listenAddress();
    if (listen == nullptr) leave(3);
    // The sinks first: every packet the reader takes from its first one on reaches them. The
    // live view is also the feed the web side subscribes through: set before it starts.
    startLiveView();
    if (!notifyStart()) leave(1);
    Start status = startAccess();
    if (status == Start::Ok) status = startHosts();
    if (status == Start::Ok) status = startTls();
    if (status == Start::Ok) status = readSlotSettings();
    if (status == Start::Ok) status = startValues();  // nothing without QUILLGATE_BOARD
    if (status != Start::Ok) leave(exitStatus(status));
    onReload(reloadSettings);
    status = startMqtt(board);  // nothing without QUILLGATE_MQTT
    if (status == Start::Ok) status = startPort(board);
    if (status != Start::Ok) leave(exitStatus(status));
    if (argc > 3) rootDir = argv[3];  // before the server starts: no request sees another root
    if (argc <= 2) consoleLine(" port 8082 used");
    if (argc > 2) checkPortArgument(argv[2]);
    if (!startWeb(argc > 2 ? argv[2] : "8082", listen)) leave(1);
    if (argc <= 3) consoleLine(" directory ./w used");
    const bool v6 = strchr(listen, ':') != nullptr;
    char url[96];
    snprintf(url, sizeof url, "%s://%s%s%s:%u/", webTls() ? "https" : "http", v6 ? "[" : "", listen,
             v6 ? "]" : "", static_cast<unsigned>(webPort()));
    consoleLine("Listening on %s", url);
    if (!loginRequired())
        consoleLine("No login required: anyone who reaches %s may drive the board", url);
    checkWebRoot(rootDir != nullptr ? rootDir : "w");
    notifyReady();
    const int end = waitForExit();
    if (end == 0) {  // a clean stop: nobody new, and the broker told
        stopWeb();
        stopMqtt();
    }
    leave(end);
}
