// The origin rule and the logins: QUILLGATE_ORIGINS, the table of users in force and its
// reload, and the check of one Authorization value with crypt(3), remembering credentials
// that passed.
#include "Access.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Hosts.h"
#include "Users.h"
#include "settings.h"
#include "console.h"
#include "immortal.h"
#include "regularfile.h"
#include "sync.h"

namespace {
#define VERIFIED_SLOTS 16  // credentials remembered after a passed check

// A check that passed: the SHA-256 of the whole Authorization value, so that the next
// request with it costs no crypt(3) run. A reload keeps it only while its user keeps the
// same hash, with the role the new table gives.
struct Verified {
    u8 digest[32];
    Login login;
    Role role;
    bool used;
};

struct Access {
    // Set at start, read-only afterwards.
    char origins[ACCESS_ORIGINS_MAX][ACCESS_ORIGIN_BYTES];
    int originCount = 0;
    char usersPath[512] = "";

    // The table in force is swapped whole under `mu`: checks hold a reference of their own to
    // the one they began with, and a reload reads and hashes without holding `mu`.
    Mutex mu;
    std::shared_ptr<const UserTable> table GUARDED_BY(mu);
    Verified verified[VERIFIED_SLOTS] GUARDED_BY(mu);
    u32 nextVerified GUARDED_BY(mu) = 0;
};
Immortal<Access> theAccess;  // connection threads may still check a login while exit() runs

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
        if (!looksLikeOrigin(p, n) || a.originCount == ACCESS_ORIGINS_MAX)
            return badListItem("QUILLGATE_ORIGINS", p, n,
                               "an origin such as https://dash.example.org", ACCESS_ORIGINS_MAX);
        memcpy(a.origins[a.originCount], p, n);
        a.origins[a.originCount++][n] = 0;
        return true;
    });
}

// After `t` came in force: checks that passed before stay remembered while their user keeps
// the same hash, with the role `t` gives; the others are forgotten.
void keepVerified(Access& a, const UserTable& t) REQUIRES(a.mu) {
    for (Verified& v : a.verified) {
        const User* u = v.used ? findUser(t, v.login.name, strlen(v.login.name)) : nullptr;
        if (u != nullptr && strcmp(u->hash, v.login.hash) == 0) {
            v.role = u->role;
        } else {
            OPENSSL_cleanse(&v, sizeof v);
        }
    }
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

Start startAccess() {
    Access& a = *theAccess;
    const char* list = getenv("QUILLGATE_ORIGINS");
    if (list != nullptr && !readOrigins(a, list)) return Start::BadSetting;
    const char* path = getenv("QUILLGATE_USERS");
    if (path == nullptr || path[0] == 0) return Start::Ok;  // empty, as in a unit file: no logins
    if (strlen(path) >= sizeof a.usersPath) {
        consoleSettingError("QUILLGATE_USERS: the path is too long");
        return Start::BadSetting;
    }
    snprintf(a.usersPath, sizeof a.usersPath, "%s", path);
    std::shared_ptr<UserTable> t = std::make_shared<UserTable>();
    if (!loadUsers(a.usersPath, *t)) return Start::BadSetting;
    priceTable(*t, nullptr);
    MutexLock lock(a.mu);
    a.table = std::move(t);
    return Start::Ok;
}

bool reloadAccess() {
    Access& a = *theAccess;
    if (a.usersPath[0] == 0) return false;
    std::shared_ptr<UserTable> t = std::make_shared<UserTable>();
    if (!loadUsers(a.usersPath, *t)) {
        consoleLine("QUILLGATE_USERS: %s not reloaded; the users read before stay", a.usersPath);
        return false;
    }
    std::shared_ptr<const UserTable> old;
    {
        MutexLock lock(a.mu);
        old = a.table;
    }
    priceTable(*t, old.get());  // crypt(3) runs only for a kind and cost not seen before
    const int count = t->count;
    {
        MutexLock lock(a.mu);
        a.table = std::move(t);
        keepVerified(a, *a.table);
    }
    consoleLine("QUILLGATE_USERS: %s reloaded, %d users", a.usersPath, count);
    return true;  // the old table goes with its last check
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

Role roleFor(const char* value, size_t len, Login* login) {
    Access& a = *theAccess;
    if (len > ACCESS_CREDENTIAL_MAX || len < 6 || strncasecmp(value, "Basic ", 6) != 0)
        return ROLE_NONE;
    u8 digest[32];
    if (!sha256(value, len, digest)) return ROLE_NONE;
    std::shared_ptr<const UserTable> t;  // the table this check is made against, whatever comes
    {
        MutexLock lock(a.mu);
        for (const Verified& v : a.verified) {
            if (v.used && CRYPTO_memcmp(v.digest, digest, sizeof digest) == 0) {
                *login = v.login;
                return v.role;
            }
        }
        t = a.table;
    }
    if (t == nullptr) return ROLE_NONE;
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
    const User* u = findUser(*t, decoded, static_cast<size_t>(colon - decoded));
    const char* hash = u != nullptr ? u->hash : t->decoy;
    const bool ok = hash[0] != 0 && passwordMatches(colon + 1, hash) && u != nullptr;
    OPENSSL_cleanse(decoded, sizeof decoded);
    if (!ok) return ROLE_NONE;
    memcpy(login->name, u->name, sizeof login->name);
    memcpy(login->hash, u->hash, sizeof login->hash);
    MutexLock lock(a.mu);
    if (a.table == t) {  // a table a reload replaced meanwhile keeps nothing
        Verified& v = a.verified[a.nextVerified++ % VERIFIED_SLOTS];
        memcpy(v.digest, digest, sizeof digest);
        v.login = *login;
        v.role = u->role;
        v.used = true;
    }
    return u->role;
}

Role currentRole(const Login& login) {
    Access& a = *theAccess;
    MutexLock lock(a.mu);
    if (a.table == nullptr) return ROLE_NONE;
    const User* u = findUser(*a.table, login.name, strnlen(login.name, sizeof login.name));
    return u != nullptr && strcmp(u->hash, login.hash) == 0 ? u->role : ROLE_NONE;
}
