#include "netserial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot.h"

int skt = -1;
sem_t wrsem;
sem_t rdsem;

namespace {
[[noreturn]] void fail(const char* text, int status) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    exit(status);
}

// The "%hu" reading of a port (blanks, optional sign, digits, rest ignored), refusing what
// does not fit in 16 bits instead of letting it wrap.
bool parsePort(const char* text, u16& port) {
    char* end;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (end == text || errno == ERANGE || v > 65535) return false;
    port = static_cast<u16>(v);
    return true;
}
}  // namespace

void initNetSerial() {
    sem_init(&wrsem, 0, 0);
    sem_init(&rdsem, 0, 0);
}

void parseAdrr(const char* src, sockaddr_in& addr) {
    char straddr[17];
    int i = 0;
    const char* portText = src + 16;  // when 16 characters leave no room for the ':'
    for (; i < 16; ++i) {
        if (src[i] == ':') {
            portText = src + i + 1;
            break;
        }
        if (!isdigit(static_cast<unsigned char>(src[i])) && src[i] != '.') {
            fail("Wrong address", 3);  // the end of the text before a ':' too
        }
        straddr[i] = src[i];
    }
    straddr[i] = 0;
    u16 port;
    if (!parsePort(portText, port)) fail("Wrong port", 3);
    printf("Assress: %s Port: %u\n", straddr, static_cast<unsigned>(port));
    fflush(stdout);
    in_addr a;
    if (inet_aton(straddr, &a) == 0) fail("Wrong address", 3);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr = a;
    addr.sin_port = htons(port);
}

void startSocket(const void* par) {
    const char* text = static_cast<const char*>(par);
    sockaddr_in addr;
    parseAdrr(text, addr);
    for (;;) {
        skt = socket(AF_INET, SOCK_STREAM, 0);
        if (skt < 0) fail("No sokets", 1);
        printf("Connecting to board: %s\n", text);
        fflush(stdout);
        if (connect(skt, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        printf("Board server not available\n");
        fflush(stdout);
        close(skt);
        sleep(10);
    }
    const timeval tv = {LINK_SEND_TIMEOUT_S, 0};
    if (setsockopt(skt, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) perror("board send timeout");
    printf("Board connected\n");
    fflush(stdout);
    sem_post(&rdsem);  // skt is set before either gate opens
    sem_post(&wrsem);
}

int try_sem(sem_t* sem) {
    for (;;) {
        if (sem_trywait(sem) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) fail("semaphore error", 1);
        return -1;  // the gate is closed: not connected
    }
}

namespace {
// One send or receive on the board server's socket through its gate: the gate stays taken
// for the call, and a failure ends the program, for the service manager to restart it.
// End of stream is a failure too: nothing more can come, and a blocking receive would now
// return at once for ever.
template <typename Call>
ssize_t throughGate(sem_t* gate, const char* what, size_t count, Call call) {
    printf("Socket %s: %zu\n", what, count);
    fflush(stdout);
    const ssize_t n = call();
    if (n <= 0 && !(n == 0 && count == 0)) {
        if (n == 0) {
            fprintf(stderr, "Socket %s error: 0 (board server closed the connection)\n", what);
        } else {
            fprintf(stderr, "Socket %s error: %zd\n", what, n);
        }
        fflush(stderr);
        exit(1);
    }
    sem_post(gate);
    return n;
}
}  // namespace

ssize_t writeSocket(const void* buf, size_t count) {
    if (try_sem(&wrsem) < 0) return static_cast<ssize_t>(count);  // dropped until connected
    // A lost server is an error, not a signal.
    return throughGate(&wrsem, "send", count, [&] { return send(skt, buf, count, MSG_NOSIGNAL); });
}

ssize_t readSocket(void* buf, size_t count) {
    if (try_sem(&rdsem) < 0) return 0;
    return throughGate(&rdsem, "recv", count, [&] { return recv(skt, buf, count, 0); });
}

void waitSocketReadable(int) {
    if (try_sem(&rdsem) == 0) {
        sem_post(&rdsem);
        return;
    }
    // The gate opens once, when the connection is made; put it back as found.
    while (sem_wait(&rdsem) != 0 && errno == EINTR) {
    }
    sem_post(&rdsem);
}
