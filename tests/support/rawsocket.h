#pragma once
// Plain loopback TCP sockets as bare descriptors, for what Client does not offer: a bounded
// connect, a receive buffer set before the connection, and telling a close from a time-out.
#include <string>

// Connects to 127.0.0.1:`port` within `seconds` (whole seconds bound the blocking connect);
// the descriptor, or -1 when that did not happen. A `rcvbuf` above 0 is set before the
// connection, so that it also bounds the advertised window. The caller closes it.
int connectWithin(unsigned short port, double seconds, int rcvbuf = 0);

// Sends all of `bytes` to `fd`, without SIGPIPE; false when a send failed or sent nothing.
bool sendAll(int fd, const std::string& bytes);

// Reads one HTTP response with a Content-Length body from `fd`, at most `seconds`; `closed`
// tells whether the peer ended the connection before a whole response came. Empty on close
// or time-out.
std::string readResponseFrom(int fd, double seconds, bool* closed);
