#include "boardserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "lifecycle.h"

namespace {
Immortal<BoardServer> theBoardServer;
}  // namespace
BoardServer& boardServer = *theBoardServer;

namespace {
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

bool parseAdrr(const char* src, sockaddr_in& addr) {
    char straddr[17];
    int i = 0;
    const char* portText = src + 16;  // when 16 characters leave no room for the ':'
    for (; i < 16; ++i) {
        if (src[i] == ':') {
            portText = src + i + 1;
            break;
        }
        if (!isdigit(static_cast<unsigned char>(src[i])) && src[i] != '.') {
            consoleError("Wrong address");  // the end of the text before a ':' too
            return false;
        }
        straddr[i] = src[i];
    }
    straddr[i] = 0;
    u16 port;
    if (!parsePort(portText, port)) {
        consoleError("Wrong port");
        return false;
    }
    consoleLine("Address: %s Port: %u", straddr, static_cast<unsigned>(port));
    in_addr a;
    if (inet_aton(straddr, &a) == 0) {
        consoleError("Wrong address");
        return false;
    }
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr = a;
    addr.sin_port = htons(port);
    return true;
}

int try_sem(sem_t* sem) {
    for (;;) {
        if (sem_trywait(sem) == 0) return 0;
        if (errno != EINTR) return -1;  // the gate is closed: not connected
    }
}

bool BoardServer::configure(const char* address) {
    if (!parseAdrr(address, addr)) return false;
    text = address;
    sem_init(&wrsem, 0, 0);
    sem_init(&rdsem, 0, 0);
    return true;
}

bool BoardServer::connectToServer() {
    for (;;) {
        skt = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (skt < 0) {
            consoleError("No sokets");
            return false;
        }
        consoleLine("Connecting to board: %s", text);
        if (connect(skt, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        consoleLine("Board server not available");
        close(skt);
        sleep(10);
    }
    const timeval tv = {LINK_SEND_TIMEOUT_S, 0};
    if (setsockopt(skt, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        consoleLine("board send timeout: %s", strerror(errno));
    consoleLine("Board connected");
    sem_post(&rdsem);  // skt is set before either gate opens
    sem_post(&wrsem);
    connected = true;
    boardLinkChanged(true);
    return true;
}

void* boardServerThread(void*) {
    if (!boardServer.connectToServer()) requestExit(1);
    return nullptr;
}

namespace {
// One send or receive on the board server's socket through its gate: the gate stays taken
// for the call. A failure asks the program to end and leaves the gate closed, so nothing more
// is sent or received. End of stream is a failure too: nothing more can come.
template <typename Call>
ssize_t throughGate(sem_t* gate, const char* what, size_t count, Call call) {
    consoleLine("Socket %s: %zu", what, count);
    const ssize_t n = call();
    if (n <= 0 && !(n == 0 && count == 0)) {
        if (n == 0) {
            consoleError("Socket %s error: 0 (board server closed the connection)", what);
        } else {
            consoleError("Socket %s error: %zd", what, n);
        }
        boardServer.connected = false;
        requestExit(1);
        return -1;
    }
    sem_post(gate);
    return n;
}
}  // namespace

ssize_t BoardServer::write(const void* buf, size_t count) {
    if (try_sem(&wrsem) < 0) return static_cast<ssize_t>(count);  // dropped until connected
    // A lost server is an error, not a signal.
    return throughGate(&wrsem, "send", count, [&] { return send(skt, buf, count, MSG_NOSIGNAL); });
}

ssize_t BoardServer::read(void* buf, size_t count) {
    if (try_sem(&rdsem) < 0) return 0;
    pollfd p = {skt, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {  // nothing waits: a stalled frame's turn, not a receive
        sem_post(&rdsem);
        return 0;
    }
    return throughGate(&rdsem, "recv", count, [&] { return recv(skt, buf, count, MSG_DONTWAIT); });
}

void BoardServer::waitReadable(int timeoutMs) {
    // The gate opens once, when the connection is made; it is put back as found.
    while (sem_wait(&rdsem) != 0 && errno == EINTR) {
    }
    const int fd = skt;
    sem_post(&rdsem);
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, timeoutMs);
}
