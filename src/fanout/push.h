#pragma once
// Live view: every packet the board sends is pushed, as its response record in one binary
// WebSocket message, to every connection that subscribed with the "quillgate.v1"
// subprotocol. The reader thread only copies records into each subscriber's bounded backlog;
// one push thread writes them out without ever blocking on a socket.
#include "types.h"
#include "livefeed.h"

// Subscribers at most at once, so that two of the ten connection slots are always left for
// pages, polls and posts; a further handshake is answered "503 Service Unavailable".
#define PUSH_MAX_SUBSCRIBERS 8
#define PUSH_BACKLOG_BYTES 65536  // records a subscriber may have waiting; the oldest go first
#define PUSH_SOCKET_BYTES 65536   // a subscriber's send buffer: what waits is seen and counted
#define PUSH_PING_MS 5000         // a listening subscriber still answers within the read time-out

// Registers the live view as a sink of the board link and as the live feed the web side
// subscribes through (setLiveFeed), with its figures; once, at start-up, before the web side
// starts. The functions below are what the feed does.
void startLiveView();

// Registers the connected socket `fd` as a subscriber and starts the push thread on first
// use. Returns the subscriber's handle holding its wire, as pushHoldWire does: the caller
// sends its handshake answer and then calls pushReleaseWire, so no pushed byte goes before
// the answer. -1 when PUSH_MAX_SUBSCRIBERS subscribe already or the push thread could not
// start.
int pushSubscribe(int fd);
// Ends subscriber `sub` (-1 is ignored): once it returns, the push thread no longer touches
// its socket and its backlog is empty. Call before the socket is closed.
void pushUnsubscribe(int sub);
// Has the push thread answer the client's ping with `len` (at most 125) bytes `payload`
// between whole messages, without waiting for room on the socket; an answer not yet sent
// is replaced by the newer one. -1 is ignored.
void pushPong(int sub, const u8* payload, u8 len);
// Whether bytes still wait in subscriber `sub`'s socket for its peer to take: its answers
// to pings may be behind them, so its silence is no sign that it is gone (the push thread
// ends one that takes nothing for MAX_SEND_TIMEOUT). False for -1.
bool pushPeerBehind(int sub);
// Number of subscribers at this moment.
int pushSubscribers();
// Records subscribers lost for want of room, since start: those told to them, and those
// of subscribers that left before they could be told.
u64 pushDropped();

// The connection's own writes on a subscriber's socket (close answers) go between
// whole messages: pushHoldWire waits for the push thread to leave the socket and finishes a
// message it sent only in part (blocking, within the socket's send time-out); false when
// that failed. Every hold is followed by pushReleaseWire, whatever it returned. -1 holds
// nothing.
bool pushHoldWire(int sub);
void pushReleaseWire(int sub);
