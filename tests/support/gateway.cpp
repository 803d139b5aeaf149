#include "gateway.h"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "Http.h"
#include "Web.h"
#include "board.h"
#include "print2console.h"
#include "process.h"
#include "serial.h"

namespace {
const char kNoRoot[] = "/nonexistent-root";
constexpr double kSlotsFreeSeconds = 30;  // a long poll ends within 2 s, a read time-out in 10

unsigned short startServer() {
    const unsigned short port = freeLoopbackPort();
    Http::initHttp(port);
    return port;
}

bool anySlotInUse() {
    for (Http* h : httpSessions) {
        if (h->inUse()) return true;
    }
    return false;
}

// A slot whose client left still finishes its request and gives its buffers back.
void waitForFreeSlots() {
    const double end = nowSeconds() + kSlotsFreeSeconds;
    while (anySlotInUse()) {
        if (nowSeconds() > end)
            throw std::runtime_error("a connection of an earlier case lives on");
        usleep(1000);
    }
}
}  // namespace

void resetLink() {
    for (BufQueue* q : {&sendSerialQueue, &rcvdSerialQueue, &freeSerialQueue, &forGetSerialQueue}) {
        while (q->getBuf() != nullptr) {
        }
    }
    memset(bufsS, 0, sizeof bufsS);
    fillPool();
    rcvng = nullptr;
    if (portfile >= 0) close(portfile);
    portfile = -1;
    doWrite = writerStub;
    doRead = readerStub;
    doWaitWritable = waiterStub;
    crc32_init();
    printLevel = PRINT_SERIAL | PRINT_JSON;
}

unsigned short freshGateway(const char* webRoot) {
    static const unsigned short port = startServer();
    waitForFreeSlots();
    resetLink();
    rootDir = webRoot != nullptr ? webRoot : kNoRoot;
    return port;
}
