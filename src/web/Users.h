#pragma once
// The users file: its lines read into a table of users, and for each kind and cost of hash
// among theirs a decoy hash, so that checking a name not in the table costs what a wrong
// password costs. A table is built by one thread and never changed once in force.
#include <cstddef>

#include "Access.h"

struct User {
    char name[ACCESS_NAME_BYTES];
    char hash[ACCESS_HASH_BYTES];
    Role role;
};

// One kind and cost of hash among the users' ("$y$j9T$", "$2b$12$": the hash up to its third
// '$'), with a hash of its own of that kind and cost and the CPU time making it took.
struct Cost {
    char prefix[ACCESS_COST_BYTES];
    char decoy[ACCESS_HASH_BYTES];
    long long cpuNs;
};

// What one reading of the users file gave; never changed once in force.
struct UserTable {
    User users[ACCESS_USERS_MAX];
    int count = 0;
    Cost costs[ACCESS_USERS_MAX];  // one per kind and cost among the users'
    int costCount = 0;
    // Checked for a name not in the table, so that it costs what a wrong password costs: the
    // decoy of the costliest kind and cost; "" when none could be made.
    char decoy[ACCESS_HASH_BYTES] = "";
};

// Whether the `n` bytes at `s` hold a control byte (below 0x20, or 0x7f).
bool hasControl(const char* s, size_t n);

// Reads the users file at `path` into `t`. Empty lines and lines beginning with '#' are
// skipped. False, after a line saying where and why, when it cannot be read or is not a
// regular file, a line is malformed, repeated or one too many, or it names no user.
bool loadUsers(const char* path, UserTable& t);

// Gives `t` a decoy for every kind and cost among its users (kept from `old` where it had
// one, else made) and points its decoy at the costliest.
void priceTable(UserTable& t, const UserTable* old);

// The user of `t` named by the `n` bytes at `name` (compared whole), or null.
const User* findUser(const UserTable& t, const char* name, size_t n);
