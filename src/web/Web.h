#pragma once
// Start of the HTTP side.
#include "types.h"

// Web root given on the command line, or null for the default "w". Set before the HTTP
// server starts and never changed afterwards.
extern const char* rootDir;

// Reads the port text the way atol does (leading blanks, sign, digits up to the first other
// character); 0, negative numbers and numbers above 65000 give 8090.
u16 webPortFromText(const char* ipport);

// Starts the HTTP server on the port given as text, on `address` (an IPv4 or IPv6 literal;
// null or empty: every IPv4 address), with the connection slots' figures; false when it
// cannot listen.
bool startWeb(const char* ipport, const char* address);
// Whether the port speaks HTTPS.
bool webTls();
// The port the HTTP server listens on; 0 before it started.
u16 webPort();
// Takes no new connection from now on.
void stopWeb();
// After the logins were reloaded: every WebSocket whose login lost its user or its role is
// closed with status 1008 by its own thread, at once.
void endRevokedLogins();
