#pragma once
// Who may do what on the web side: the origin rule for requests that change something, and,
// with QUILLGATE_USERS set, HTTP Basic logins (RFC 7617) against a file of crypt(3) hashes,
// each user with a role. Shared by every connection thread; the table is read at start and
// again on SIGHUP.
#include <cstddef>

#include "boot.h"

#define ACCESS_ORIGINS_MAX 16      // origins QUILLGATE_ORIGINS may list
#define ACCESS_ORIGIN_BYTES 256    // bytes of one origin, terminator included
#define ACCESS_USERS_MAX 64        // lines of the users file
#define ACCESS_NAME_BYTES 64       // bytes of a user's name, terminator included
#define ACCESS_HASH_BYTES 192      // bytes of a crypt(3) hash, terminator included
#define ACCESS_CREDENTIAL_MAX 512  // bytes of an Authorization value that are looked at

enum Role : u8 {
    ROLE_NONE = 0,     // no valid login
    ROLE_VIEW = 1,     // read files, poll "/s", subscribe to the live view
    ROLE_CONTROL = 2,  // also send records to the board and upload files
};

// Reads QUILLGATE_ORIGINS and the users file QUILLGATE_USERS names. Returns 0, or 3 after a
// line saying what is wrong (a malformed origin list, an unreadable or malformed file).
int startAccess();
// SIGHUP: reads the users file again. A file that cannot be read or is malformed keeps the
// table in force, with a line saying why.
void reloadAccess();
// Whether every request needs a login.
bool loginRequired();
// Whether a request from a page of `origin` may change something on the gateway reached as
// `host` (the Host header's value) over TLS or not: the gateway's own origin, or one listed
// in QUILLGATE_ORIGINS. Compared as sameOrigin does (Hosts.h): whole, ignoring ASCII case,
// with default ports.
bool originAllowed(const char* origin, const char* host, bool tls);
// The role the Authorization value `value` (`len` bytes) logs in as: ROLE_NONE when it is
// malformed, names no user or holds a wrong password. Takes the time of a crypt(3) check
// unless these exact credentials passed one before (since the last reload).
Role roleFor(const char* value, size_t len);
