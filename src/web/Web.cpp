/*
 * Starts the HTTP listener and adds the occupied connection slots to the server's figures.
 * startWeb registers those figures first and records the port only after listening succeeded, so
 * webPort still gives 0 after a failed start.
 */
#include "Web.h"

#include <cstdlib>

#include "Http.h"
#include "Tls.h"
#include "figures.h"

const char* rootDir = nullptr;

u16 webPortFromText(const char* ipport) {
    // strtoll saturates where atol would overflow; the range rule is the same.
    const long long v = strtoll(ipport, nullptr, 10);
    // Text without leading digits parses as 0 and so gives 8090 too; 65000 is kept, 65001 is not,
    // and what passes fits a u16.
    if (v <= 0 || v > 65000) return 8090;
    return static_cast<u16>(v);
}

namespace {
u16 listeningPort = 0;

int connectionsInUse() {
    int n = 0;
    for (int i = 0; i < MAX_SESSION_NUM; ++i)
        if (httpSessions[i] != nullptr && httpSessions[i]->inUse()) ++n;
    return n;
}

const Figure slots[] = {
    {{"connections", "in_use"}, "connections", "gauge", "Connection slots in use.",
     [] { return static_cast<unsigned long long>(connectionsInUse()); }},
    {{"connections", "of"}, "connections_max", "gauge", "Connection slots.",
     [] { return static_cast<unsigned long long>(MAX_SESSION_NUM); }},
};

// The 2 is the number of rows in `slots`, here and below; it must change with them.
void connectionsJson(FigureText& t) { writeFigureRowsJson(t, slots, 2); }

void connectionsPrometheus(FigureText& t) { writeFigureRowsPrometheus(t, slots, 2); }

// The connection slots' part of "/status" and "/metrics".
const FiguresProvider connections = {"connections", 20, connectionsJson, connectionsPrometheus};
}  // namespace

bool startWeb(const char* ipport, const char* address) {
    registerFigures(connections);
    const u16 port = webPortFromText(ipport);
    // An empty address becomes null, so initHttp sees one form of "none given".
    if (!Http::initHttp(port, address != nullptr && address[0] != 0 ? address : nullptr))
        return false;
    listeningPort = port;
    return true;
}

u16 webPort() { return listeningPort; }

bool webTls() { return tlsOn(); }

void stopWeb() {
    if (httpListen != nullptr) httpListen->stop();
}
