#include "Web.h"

#include <cstdlib>

#include "Http.h"

Web::~Web() {}

const char* rootDir = nullptr;

u16 webPortFromText(const char* ipport) {
    // strtoll saturates where atol would overflow; the range rule is the same.
    const long long v = strtoll(ipport, nullptr, 10);
    if (v <= 0 || v > 65000) return 8090;
    return static_cast<u16>(v);
}

bool startWeb(const char* ipport) { return Http::initHttp(webPortFromText(ipport)); }
