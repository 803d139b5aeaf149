#pragma once
// Who may do what on the web side: the origin rule for requests that change something, and,
// with QUILLGATE_USERS set, HTTP Basic logins (RFC 7617) against a file of crypt(3) hashes,
// each user with a role. Shared by every connection thread; the table is read at start and
// again on SIGHUP, and replaced whole: a check never waits for a reload.
#include <cstddef>

#include "types.h"
#include "lifecycle.h"

#define ACCESS_ORIGINS_MAX 16      // origins QUILLGATE_ORIGINS may list
#define ACCESS_ORIGIN_BYTES 256    // bytes of one origin, terminator included
#define ACCESS_USERS_MAX 64        // lines of the users file
#define ACCESS_NAME_BYTES 64       // bytes of a user's name, terminator included
#define ACCESS_HASH_BYTES 192      // bytes of a crypt(3) hash, terminator included
#define ACCESS_CREDENTIAL_MAX 512  // bytes of an Authorization value that are looked at

#define ACCESS_COST_BYTES 32       // bytes of a hash's kind and cost, "$2b$12$", terminator included

enum Role : u8 {
    ROLE_NONE = 0,     // no valid login
    ROLE_VIEW = 1,     // read files, poll "/s", subscribe to the live view
    ROLE_CONTROL = 2,  // also send records to the board and upload files
};

// Who logged in: the user's name and the hash the credentials passed, so that a later table
// can tell whether they still would.
struct Login {
    char name[ACCESS_NAME_BYTES];
    char hash[ACCESS_HASH_BYTES];
};

// Reads QUILLGATE_ORIGINS and the users file QUILLGATE_USERS names. Start::Ok, or BadSetting
// after a line saying what is wrong (a malformed origin list, an unreadable or malformed file).
Start startAccess();
// SIGHUP: reads the users file again. A file that cannot be read, is not a regular file, is
// malformed or names no user keeps the table in force, with a line saying why. True when the
// table was replaced. Checks of credentials go on meanwhile against the table in force.
bool reloadAccess();
// Whether every request needs a login.
bool loginRequired();
// Whether a request from a page of `origin` may change something on the gateway reached as
// `host` (the Host header's value) over TLS or not: the gateway's own origin, or one listed
// in QUILLGATE_ORIGINS. Compared as sameOrigin does (Hosts.h): whole, ignoring ASCII case,
// with default ports.
bool originAllowed(const char* origin, const char* host, bool tls);
// The role the Authorization value `value` (`len` bytes) logs in as, with who in `login`:
// ROLE_NONE when it is malformed, names no user or holds a wrong password. Takes the time of
// a crypt(3) check unless these exact credentials passed one before (and their user is still
// in the table with the same hash); a name not in the table is checked against a hash of the
// costliest kind and cost among the users', so that it takes as long as a wrong password.
Role roleFor(const char* value, size_t len, Login* login);
// The role `login` has in the table in force: ROLE_NONE when its user is gone or has another
// hash now.
Role currentRole(const Login& login);
