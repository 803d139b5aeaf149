#include "Users.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "console.h"
#include "regularfile.h"

namespace {
// parseUser sees `why` only as a pointer, so sizeof cannot give its room: a caller must pass at
// least this many bytes.
#define WHY_BYTES 256

// One line "name:hash:role" into `u`; false with the reason in `why`.
bool parseUser(char* line, User& u, char* why) {
    // The name ends at the first colon and the role starts after the last: "ann:$2b$12$abc:view"
    // gives nameLen 3 and hashLen 10. `u` is written only once every check has passed.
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

long long threadCpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// `s` behind its first `n` '$' (its end when it has fewer).
const char* behindDollars(const char* s, int n) {
    // The step past a '$' follows its count, so the result points behind it: "$2b$12$salt" gives
    // "12$salt" for 2 and "salt" for 3.
    for (; n > 0 && *s != 0; ++s) n -= *s == '$';
    return s;
}

// A hash of the empty password of the kind and cost `c.prefix` (taken from `hash`) with a
// salt of its own, and the CPU time it took (this thread's alone: other work on the machine
// does not count). Without a fresh salt, the salt of `hash` serves.
void makeDecoy(Cost& c, const char* hash) {
    char kind[8];  // "$y$", "$2b$"
    snprintf(kind, sizeof kind, "%.*s", static_cast<int>(behindDollars(c.prefix, 2) - c.prefix),
             c.prefix);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = "";
    crypt_gensalt_rn(kind, 0, nullptr, 0, salt, sizeof salt);
    char setting[ACCESS_HASH_BYTES];
    // The new salt string carries a default cost of its own, so only what follows its third '$' is
    // kept, behind the cost being measured: prefix "$2b$12$" plus the fresh salt.
    snprintf(setting, sizeof setting, "%s%s", c.prefix, behindDollars(salt, 3));
    crypt_data data;
    memset(&data, 0, sizeof data);
    const long long start = threadCpuNs();
    const char* h = crypt_rn("", setting, &data, sizeof data);
    // A whole hash works as a setting because crypt takes the kind, cost and salt from its start.
    // The time below then covers both attempts.
    if (h == nullptr || h[0] == '*') h = crypt_rn("", hash, &data, sizeof data);
    c.cpuNs = threadCpuNs() - start;
    // An empty decoy marks a failure, and priceTable passes over it.
    snprintf(c.decoy, sizeof c.decoy, "%s", h != nullptr && h[0] != '*' ? h : "");
}
}  // namespace

// The cast makes bytes from 0x80 up, as in UTF-8 names, count as large values; as signed chars
// they would be negative and be refused.
bool hasControl(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<u8>(s[i]) < 0x20 || s[i] == 0x7f) return true;
    return false;
}

bool loadUsers(const char* path, UserTable& t) {
    const char* cannot = "";
    FILE* f = openRegularFile(path, &cannot);
    if (f == nullptr) {
        consoleSettingError("QUILLGATE_USERS: %s cannot be read: %s", path, cannot);
        return false;
    }
    // A file that cannot be opened leaves the table untouched, while a bad line further on leaves
    // it partly filled.
    t.count = 0;
    char line[ACCESS_NAME_BYTES + ACCESS_HASH_BYTES + 16];
    char why[WHY_BYTES] = "";
    int number = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f) != nullptr) {
        ++number;
        size_t n = strlen(line);
        // A full buffer without a newline means fgets cut the line; its rest would otherwise be
        // parsed as another user.
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            snprintf(why, sizeof why, "the line is too long");
            ok = false;
            break;
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (n == 0 || line[0] == '#') continue;
        // Tested before the slot is taken, so users[] is never indexed at ACCESS_USERS_MAX.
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
        // Only now does the slot count, so a malformed or duplicate entry stays outside the
        // table's range.
        if (ok) ++t.count;
    }
    // The buffer held password hashes; unlike a plain memset, this wipe is not optimized away.
    OPENSSL_cleanse(line, sizeof line);
    fclose(f);
    if (!ok) {
        consoleSettingError("QUILLGATE_USERS: %s line %d: %s", path, number, why);
        return false;
    }
    if (t.count == 0) {
        consoleSettingError("QUILLGATE_USERS: %s names no user: nobody could log in", path);
        return false;
    }
    return true;
}

// Users with the same prefix share one entry: "$2b$10$", "$2b$12$" and "$2b$10$" make two.
void priceTable(UserTable& t, const UserTable* old) {
    for (int i = 0; i < t.count; ++i) {
        const char* hash = t.users[i].hash;
        const int n = static_cast<int>(behindDollars(hash, 3) - hash);
        if (n >= ACCESS_COST_BYTES) continue;  // no known kind has a cost this long
        char prefix[ACCESS_COST_BYTES];
        snprintf(prefix, sizeof prefix, "%.*s", n, hash);
        auto known = [&](const UserTable& in) -> const Cost* {
            for (int k = 0; k < in.costCount; ++k)
                if (strcmp(in.costs[k].prefix, prefix) == 0) return &in.costs[k];
            return nullptr;
        };
        if (known(t) != nullptr) continue;
        Cost& c = t.costs[t.costCount++];
        const Cost* before = old != nullptr ? known(*old) : nullptr;
        if (before != nullptr) {
            c = *before;
        } else {
            snprintf(c.prefix, sizeof c.prefix, "%s", prefix);
            makeDecoy(c, hash);
        }
    }
    // Starting below zero lets even a measured time of 0 win; on a tie the earlier entry stays.
    long long most = -1;
    for (int k = 0; k < t.costCount; ++k) {
        if (t.costs[k].decoy[0] != 0 && t.costs[k].cpuNs > most) {
            most = t.costs[k].cpuNs;
            memcpy(t.decoy, t.costs[k].decoy, sizeof t.decoy);
        }
    }
}

// `name` needs no terminator: lengths are compared first, so "ann" does not match "anna". The
// result points into `t` and lives no longer than it.
const User* findUser(const UserTable& t, const char* name, size_t n) {
    for (int i = 0; i < t.count; ++i) {
        const User& u = t.users[i];
        if (strlen(u.name) == n && memcmp(u.name, name, n) == 0) return &u;
    }
    return nullptr;
}
