// The Host rule's names: QUILLGATE_HOSTS and the machine's own names, read without the
// network but for one lookup of the canonical name that the start waits for only briefly;
// and the comparison of two origins with their default ports.
#include "Hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commalist.h"
#include "console.h"
#include "immortal.h"
#include "link.h"
#include "sync.h"

namespace {
#define HOST_NAMES_MAX (HOSTS_LISTED_MAX + HOSTS_OWN_MAX)

// Filled at start before the server runs, read-only afterwards.
struct Names {
    char name[HOST_NAMES_MAX][HOST_NAME_BYTES];
    int count;
    int own;  // of them the machine's own
};
Names names;

// The canonical-name lookup: a resolver may take long, so a thread of its own does it and
// the start waits for it at most HOSTS_RESOLVE_MS; a late answer is left unread.
struct Lookup {
    char host[HOST_NAME_BYTES] = "";  // set before the thread starts, read-only afterwards
    Mutex mu;
    CondVar changed;
    bool finished GUARDED_BY(mu) = false;
    char canonical[HOST_NAME_BYTES] GUARDED_BY(mu) = "";
};
Immortal<Lookup> theLookup;  // the thread may still run when exit() does

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool wellFormed(const char* s, size_t n) {
    if (n == 0 || n >= HOST_NAME_BYTES) return false;
    for (size_t i = 0; i < n; ++i)
        if (!nameChar(s[i])) return false;
    return true;
}

// Whether the `n` bytes at `s` name one of the names kept from the `from`th to before the
// `upTo`th, ignoring case.
bool known(const char* s, size_t n, int upTo, int from = 0) {
    for (int i = from; i < upTo; ++i)
        if (strlen(names.name[i]) == n && strncasecmp(names.name[i], s, n) == 0) return true;
    return false;
}

void keep(const char* s, size_t n) {
    memcpy(names.name[names.count], s, n);
    names.name[names.count++][n] = 0;
}

// Keeps a name of the machine's, and its first label alone when it has a domain; one that is
// malformed, known or past HOSTS_OWN_MAX is left out.
void keepOwn(const char* s, size_t n) {
    for (const size_t len : {n, strcspn(s, ".") < n ? strcspn(s, ".") : n}) {
        if (!wellFormed(s, len) || known(s, len, names.count, names.count - names.own) ||
            names.own == HOSTS_OWN_MAX)
            continue;
        keep(s, len);
        ++names.own;
    }
}

bool readListed(const char* list) {
    return eachListed(list, [](const char* p, size_t n) {
        if (!wellFormed(p, n) || names.count == HOSTS_LISTED_MAX) {
            consoleLine(
                "QUILLGATE_HOSTS: \"%.*s\" is not a host name such as gateway.example.org "
                "(at most %d of them)",
                static_cast<int>(n), p, HOSTS_LISTED_MAX);
            return false;
        }
        if (!known(p, n, names.count)) keep(p, n);
        return true;
    });
}

void* resolveThread(void*) {
    Lookup& l = *theLookup;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    char canonical[HOST_NAME_BYTES] = "";
    if (getaddrinfo(l.host, nullptr, &hints, &found) == 0) {
        if (found->ai_canonname != nullptr)
            snprintf(canonical, sizeof canonical, "%s", found->ai_canonname);
        freeaddrinfo(found);
    }
    MutexLock lock(l.mu);
    memcpy(l.canonical, canonical, sizeof canonical);
    l.finished = true;
    l.changed.notify_all();
    return nullptr;
}

// The resolver's canonical name of `host` into `out` (HOST_NAME_BYTES), or "" when it gives
// none within HOSTS_RESOLVE_MS.
void canonicalName(const char* host, char* out) {
    Lookup& l = *theLookup;
    out[0] = 0;
    snprintf(l.host, sizeof l.host, "%s", host);
    if (!startThread(resolveThread, nullptr)) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(HOSTS_RESOLVE_MS);
    MutexLock lock(l.mu);
    while (!l.finished && l.changed.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (l.finished) snprintf(out, HOST_NAME_BYTES, "%s", l.canonical);
}

// The first line of `path` as a name of the machine's.
void readHostnameFile(const char* path) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return;
    char line[HOST_NAME_BYTES];
    if (fgets(line, sizeof line, f) != nullptr) keepOwn(line, strcspn(line, " \t\r\n#"));
    fclose(f);
}

// Every name of each line of `path` (an /etc/hosts) that holds a name of the machine's
// already known (not merely listed). A line too long for the buffer is read no further.
void readHostsFile(const char* path) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return;
    const int before = names.count, firstOwn = names.count - names.own;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strchr(line, '\n') == nullptr) {
            for (int c = 0; c != EOF && c != '\n'; c = fgetc(f)) {
            }
        }
        line[strcspn(line, "#\r\n")] = 0;
        const char* p = line + strspn(line, " \t");
        p += strcspn(p, " \t");  // the address
        bool ours = false;
        for (const char* q = p; *(q += strspn(q, " \t")) != 0; q += strcspn(q, " \t"))
            ours = ours || known(q, strcspn(q, " \t"), before, firstOwn);
        for (const char* q = p; ours && *(q += strspn(q, " \t")) != 0; q += strcspn(q, " \t"))
            keepOwn(q, strcspn(q, " \t"));
    }
    fclose(f);
}

void learnOwnNames() {
    char host[HOST_NAME_BYTES] = "";
    if (gethostname(host, sizeof host - 1) == 0) keepOwn(host, strlen(host));
    readHostnameFile("/etc/hostname");
    char canonical[HOST_NAME_BYTES];
    if (host[0] != 0) {
        canonicalName(host, canonical);
        keepOwn(canonical, strlen(canonical));
    }
    readHostsFile("/etc/hosts");
}

// The port behind a host: nothing, or a colon and at most 5 digits.
bool portFits(const char* p) {
    if (*p == 0) return true;
    const size_t digits = strspn(p + 1, "0123456789");
    return *p == ':' && digits <= 5 && p[1 + digits] == 0;
}

struct Origin {
    const char* host;
    size_t hostLen;
    long port;
    bool https;
};

// Splits "scheme://host[:port]" (http or https); false when `s` is no such origin.
bool splitOrigin(const char* s, Origin& o) {
    o.https = strncasecmp(s, "https://", 8) == 0;
    if (!o.https && strncasecmp(s, "http://", 7) != 0) return false;
    o.host = s + (o.https ? 8 : 7);
    // An IPv6 literal's colons are inside its brackets.
    const char* after = o.host[0] == '[' ? strchr(o.host, ']') : o.host;
    if (after == nullptr) return false;
    const char* colon = strchr(after, ':');
    o.hostLen = colon != nullptr ? static_cast<size_t>(colon - o.host) : strlen(o.host);
    o.port = o.https ? 443 : 80;
    if (colon == nullptr) return o.hostLen > 0;
    const size_t digits = strspn(colon + 1, "0123456789");
    if (o.hostLen == 0 || digits == 0 || digits > 5 || colon[1 + digits] != 0) return false;
    o.port = strtol(colon + 1, nullptr, 10);
    return true;
}
}  // namespace

int startHosts() {
    const char* list = getenv("QUILLGATE_HOSTS");
    if (list != nullptr && !readListed(list)) return 3;
    learnOwnNames();
    return 0;
}

bool hostAllowed(const char* host) {
    char name[HOST_NAME_BYTES];
    if (host[0] == '[') {
        const char* close = strchr(host, ']');
        const size_t n = close != nullptr ? static_cast<size_t>(close - host - 1) : 0;
        if (close == nullptr || n >= sizeof name || !portFits(close + 1)) return false;
        memcpy(name, host + 1, n);
        name[n] = 0;
        in6_addr v6;
        return inet_pton(AF_INET6, name, &v6) == 1;
    }
    const size_t n = strcspn(host, ":");
    if (n == 0 || n >= sizeof name || !portFits(host + n)) return false;
    memcpy(name, host, n);
    name[n] = 0;
    in_addr v4;
    if (inet_pton(AF_INET, name, &v4) == 1 || strcasecmp(name, "localhost") == 0) return true;
    return known(name, n, names.count);
}

bool sameOrigin(const char* a, const char* b) {
    Origin x, y;
    return splitOrigin(a, x) && splitOrigin(b, y) && x.https == y.https && x.port == y.port &&
           x.hostLen == y.hostLen && strncasecmp(x.host, y.host, x.hostLen) == 0;
}
