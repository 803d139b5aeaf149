#include "Web.h"

#include <cstdlib>

#include "Http.h"
#include "Tls.h"

const char* rootDir = nullptr;

u16 webPortFromText(const char* ipport) {
    // strtoll saturates where atol would overflow; the range rule is the same.
    const long long v = strtoll(ipport, nullptr, 10);
    if (v <= 0 || v > 65000) return 8090;
    return static_cast<u16>(v);
}

namespace {
u16 listeningPort = 0;
}  // namespace

bool startWeb(const char* ipport, const char* address) {
    const u16 port = webPortFromText(ipport);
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
