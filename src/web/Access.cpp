// The origin rule and the logins: QUILLGATE_ORIGINS, the users file and its reload, and the
// check of one Authorization value with crypt(3), remembering credentials that passed.
#include "Access.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Hosts.h"
#include "commalist.h"
#include "console.h"
#include "immortal.h"
#include "sync.h"

namespace {
#define VERIFIED_SLOTS 16  // credentials remembered after a passed check
#define WHY_BYTES 256

struct User {
    char name[ACCESS_NAME_BYTES];
    char hash[ACCESS_HASH_BYTES];
    Role role;
};

struct UserTable {
    User users[ACCESS_USERS_MAX];
    int count = 0;
};

// A check that passed: the SHA-256 of the whole Authorization value, so that the next
// request with it costs no crypt(3) run. Forgotten at every reload.
struct Verified {
    u8 digest[32];
    Role role;
    bool used;
};

struct Access {
    // Set at start, read-only afterwards.
    char origins[ACCESS_ORIGINS_MAX][ACCESS_ORIGIN_BYTES];
    int originCount = 0;
    char usersPath[512] = "";
    // A hash of the same kind as the users', checked when the name is unknown, so that an
    // unknown name costs as long as a wrong password.
    char dummyHash[ACCESS_HASH_BYTES] = "";

    Mutex mu;
    UserTable table GUARDED_BY(mu);
    Verified verified[VERIFIED_SLOTS] GUARDED_BY(mu);
    u32 nextVerified GUARDED_BY(mu) = 0;
    u32 generation GUARDED_BY(mu) = 0;  // reloads so far: a check began before one is not kept
};
Immortal<Access> theAccess;  // connection threads may still check a login while exit() runs

bool hasControl(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<u8>(s[i]) < 0x20 || s[i] == 0x7f) return true;
    return false;
}

// "http://HOST" or "https://HOST[:PORT]" without path, query or blanks.
bool looksLikeOrigin(const char* s, size_t n) {
    const size_t scheme = strncmp(s, "http://", 7) == 0    ? 7
                          : strncmp(s, "https://", 8) == 0 ? 8
                                                           : 0;
    if (scheme == 0 || n <= scheme || n >= ACCESS_ORIGIN_BYTES || hasControl(s, n)) return false;
    for (size_t i = scheme; i < n; ++i)
        if (s[i] == '/' || s[i] == ' ' || s[i] == '?' || s[i] == '#' || s[i] == '@') return false;
    return true;
}

bool readOrigins(Access& a, const char* list) {
    return eachListed(list, [&a](const char* p, size_t n) {
        if (!looksLikeOrigin(p, n) || a.originCount == ACCESS_ORIGINS_MAX) {
            consoleLine(
                "QUILLGATE_ORIGINS: \"%.*s\" is not an origin such as "
                "https://dash.example.org (at most %d of them)",
                static_cast<int>(n), p, ACCESS_ORIGINS_MAX);
            return false;
        }
        memcpy(a.origins[a.originCount], p, n);
        a.origins[a.originCount++][n] = 0;
        return true;
    });
}

// One line "name:hash:role" into `u`; false with the reason in `why`.
bool parseUser(char* line, User& u, char* why) {
    char* first = strchr(line, ':');
    char* last = strrchr(line, ':');
    if (first == nullptr || first == last) {
        snprintf(why, WHY_BYTES, "not name:hash:role");
        return false;
    }
    const size_t nameLen = static_cast<size_t>(first - line);
    const size_t hashLen = static_cast<size_t>(last - first - 1);
    if (nameLen == 0 || nameLen >= ACCESS_NAME_BYTES || hasControl(line, nameLen)) {
        snprintf(why, WHY_BYTES, "the name is empty, too long or holds control bytes");
        return false;
    }
    const char* hash = first + 1;
    const bool known = (hashLen > 3 && strncmp(hash, "$y$", 3) == 0) ||
                       (hashLen > 4 && strncmp(hash, "$2b$", 4) == 0);
    if (!known || hashLen >= ACCESS_HASH_BYTES || hasControl(hash, hashLen)) {
        snprintf(why, WHY_BYTES, "the hash is not a yescrypt ($y$) or bcrypt ($2b$) hash");
        return false;
    }
    const char* role = last + 1;
    if (strcmp(role, "view") == 0) {
        u.role = ROLE_VIEW;
    } else if (strcmp(role, "control") == 0) {
        u.role = ROLE_CONTROL;
    } else {
        snprintf(why, WHY_BYTES, "the role is \"%s\", not view or control", role);
        return false;
    }
    memcpy(u.name, line, nameLen);
    u.name[nameLen] = 0;
    memcpy(u.hash, hash, hashLen);
    u.hash[hashLen] = 0;
    return true;
}

// Reads the users file at `path` into `t`. Empty lines and lines beginning with '#' are
// skipped. False, after a line saying where and why, when it cannot be read or a line is
// malformed, repeated or one too many.
bool loadUsers(const char* path, UserTable& t) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        consoleLine("QUILLGATE_USERS: %s cannot be read: %s", path, strerror(errno));
        return false;
    }
    t.count = 0;
    char line[ACCESS_NAME_BYTES + ACCESS_HASH_BYTES + 16];
    char why[WHY_BYTES] = "";
    int number = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f) != nullptr) {
        ++number;
        size_t n = strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            snprintf(why, sizeof why, "the line is too long");
            ok = false;
            break;
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (n == 0 || line[0] == '#') continue;
        if (t.count == ACCESS_USERS_MAX) {
            snprintf(why, sizeof why, "more than %d users", ACCESS_USERS_MAX);
            ok = false;
            break;
        }
        User& u = t.users[t.count];
        ok = parseUser(line, u, why);
        for (int i = 0; ok && i < t.count; ++i) {
            if (strcmp(t.users[i].name, u.name) == 0) {
                snprintf(why, sizeof why, "%s is named twice", u.name);
                ok = false;
            }
        }
        if (ok) ++t.count;
    }
    OPENSSL_cleanse(line, sizeof line);
    fclose(f);
    if (!ok) consoleLine("QUILLGATE_USERS: %s line %d: %s", path, number, why);
    return ok;
}

// Decodes the base64 `in` (`n` bytes) into `out` (room for n / 4 * 3 + 1) with a terminator;
// its length, or -1 when it is not canonical base64.
int decodeBase64(const char* in, size_t n, char* out) {
    if (n == 0 || n % 4 != 0) return -1;
    for (size_t i = 0; i < n; ++i) {
        const char c = in[i];
        const bool pad = c == '=' && (i == n - 1 || (i == n - 2 && in[n - 1] == '='));
        if (!pad && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/'))
            return -1;
    }
    const int len =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out),
                        reinterpret_cast<const unsigned char*>(in), static_cast<int>(n));
    if (len < 0) return -1;
    const int pads = (in[n - 1] == '=') + (in[n - 2] == '=');
    out[len - pads] = 0;
    return len - pads;
}

bool sha256(const char* data, size_t n, u8* digest) {
    unsigned int len = 0;
    return EVP_Digest(data, n, digest, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

// Whether `password` hashes to `hash` (compared in constant time).
bool passwordMatches(const char* password, const char* hash) {
    crypt_data data;
    memset(&data, 0, sizeof data);
    const char* out = crypt_rn(password, hash, &data, sizeof data);
    const size_t n = strlen(hash);
    const bool ok =
        out != nullptr && out[0] != '*' && strlen(out) == n && CRYPTO_memcmp(out, hash, n) == 0;
    OPENSSL_cleanse(&data, sizeof data);
    return ok;
}
}  // namespace

int startAccess() {
    Access& a = *theAccess;
    const char* list = getenv("QUILLGATE_ORIGINS");
    if (list != nullptr && !readOrigins(a, list)) return 3;
    const char* path = getenv("QUILLGATE_USERS");
    if (path == nullptr || path[0] == 0) return 0;  // empty, as in a unit file: no logins
    if (strlen(path) >= sizeof a.usersPath) {
        consoleLine("QUILLGATE_USERS: the path is too long");
        return 3;
    }
    snprintf(a.usersPath, sizeof a.usersPath, "%s", path);
    std::unique_ptr<UserTable> t(new UserTable);
    if (!loadUsers(a.usersPath, *t)) return 3;
    if (t->count == 0) {
        consoleLine("QUILLGATE_USERS: %s names no user: nobody could log in", a.usersPath);
        return 3;
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) != nullptr) {
        crypt_data data;
        memset(&data, 0, sizeof data);
        const char* h = crypt_rn("", salt, &data, sizeof data);
        if (h != nullptr && h[0] != '*') snprintf(a.dummyHash, sizeof a.dummyHash, "%s", h);
    }
    MutexLock lock(a.mu);
    a.table = *t;
    return 0;
}

void reloadAccess() {
    Access& a = *theAccess;
    if (a.usersPath[0] == 0) return;
    std::unique_ptr<UserTable> t(new UserTable);
    if (!loadUsers(a.usersPath, *t)) {
        consoleLine("QUILLGATE_USERS: %s not reloaded; the users read before stay", a.usersPath);
        return;
    }
    {
        MutexLock lock(a.mu);
        a.table = *t;
        memset(a.verified, 0, sizeof a.verified);
        ++a.generation;
    }
    consoleLine("QUILLGATE_USERS: %s reloaded, %d users", a.usersPath, t->count);
}

bool loginRequired() { return theAccess->usersPath[0] != 0; }

bool originAllowed(const char* origin, const char* host, bool tls) {
    const Access& a = *theAccess;
    char own[ACCESS_ORIGIN_BYTES + 8];
    const int n = snprintf(own, sizeof own, "%s://%s", tls ? "https" : "http", host);
    if (host[0] != 0 && n > 0 && static_cast<size_t>(n) < sizeof own && sameOrigin(origin, own))
        return true;
    for (int i = 0; i < a.originCount; ++i)
        if (sameOrigin(origin, a.origins[i])) return true;
    return false;
}

Role roleFor(const char* value, size_t len) {
    Access& a = *theAccess;
    if (len > ACCESS_CREDENTIAL_MAX || len < 6 || strncasecmp(value, "Basic ", 6) != 0)
        return ROLE_NONE;
    u8 digest[32];
    if (!sha256(value, len, digest)) return ROLE_NONE;
    {
        MutexLock lock(a.mu);
        for (const Verified& v : a.verified)
            if (v.used && CRYPTO_memcmp(v.digest, digest, sizeof digest) == 0) return v.role;
    }
    const char* token = value + 6;
    size_t n = len - 6;
    while (n > 0 && *token == ' ') ++token, --n;
    char decoded[ACCESS_CREDENTIAL_MAX];
    const int d = decodeBase64(token, n, decoded);
    const char* colon = d > 0 ? static_cast<const char*>(memchr(decoded, ':', d)) : nullptr;
    // A NUL inside would end the name or password early: two credentials would match one.
    if (colon == nullptr || memchr(decoded, 0, d) != nullptr) {
        OPENSSL_cleanse(decoded, sizeof decoded);
        return ROLE_NONE;
    }
    const size_t nameLen = static_cast<size_t>(colon - decoded);
    char hash[ACCESS_HASH_BYTES];
    snprintf(hash, sizeof hash, "%s", a.dummyHash);
    Role role = ROLE_NONE;
    u32 generation;
    {
        MutexLock lock(a.mu);
        generation = a.generation;
        for (int i = 0; i < a.table.count; ++i) {
            const User& u = a.table.users[i];
            if (strlen(u.name) == nameLen && memcmp(u.name, decoded, nameLen) == 0) {
                snprintf(hash, sizeof hash, "%s", u.hash);
                role = u.role;
            }
        }
    }
    const bool ok = hash[0] != 0 && passwordMatches(colon + 1, hash) && role != ROLE_NONE;
    OPENSSL_cleanse(decoded, sizeof decoded);
    if (!ok) return ROLE_NONE;
    {
        MutexLock lock(a.mu);
        if (generation == a.generation) {
            Verified& v = a.verified[a.nextVerified++ % VERIFIED_SLOTS];
            memcpy(v.digest, digest, sizeof digest);
            v.role = role;
            v.used = true;
            return role;
        }
    }
    return roleFor(value, len);  // checked against a table a reload just replaced
}
