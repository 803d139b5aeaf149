#pragma once
// The live view as the web side sees it: a connection that asked for the PUSH_SUBPROTOCOL
// subprotocol becomes a subscriber, and every packet the board sends is then pushed to it.
// The web side calls the feed set here; the live view implements it and sets it before the
// web side starts. Until then the stand-in refuses every subscriber.
#include "types.h"

#define PUSH_SUBPROTOCOL "quillgate.v1"

class LiveFeed {
  public:
    virtual ~LiveFeed() = default;
    // Registers the connected socket `fd` as a subscriber. Returns the subscriber's handle
    // holding its wire, as holdWire does: the caller sends its handshake answer and then
    // calls releaseWire, so no pushed byte goes before the answer. -1 when no subscriber
    // can be taken now.
    virtual int subscribe(int fd) = 0;
    // Ends subscriber `sub` (-1 is ignored): once it returns, the feed no longer touches
    // its socket. Call before the socket is closed.
    virtual void unsubscribe(int sub) = 0;
    // Has the feed answer the client's ping with `len` (at most 125) bytes `payload`
    // between whole messages; an answer not yet sent is replaced by the newer one. -1 is
    // ignored.
    virtual void pong(int sub, const u8* payload, u8 len) = 0;
    // Whether bytes still wait in subscriber `sub`'s socket for its peer to take: its
    // answers to pings may be behind them, so its silence is no sign that it is gone. False
    // for -1.
    virtual bool peerBehind(int sub) = 0;
    // The connection's own writes on a subscriber's socket go between whole messages:
    // holdWire waits for the feed to leave the socket and finishes a message it sent only
    // in part (blocking, within the socket's send time-out); false when that failed. Every
    // hold is followed by releaseWire, whatever it returned. -1 holds nothing.
    virtual bool holdWire(int sub) = 0;
    virtual void releaseWire(int sub) = 0;
};

// The feed the web side calls: the one last set, or the stand-in.
LiveFeed& liveFeed();
// Sets the feed; at start-up, before the web side starts. Null restores the stand-in.
void setLiveFeed(LiveFeed* feed);
