#pragma once
// What the files of the live view share: its subscribers' state, which the subscription API
// and the board link's sink (push.cpp) fill, and the subscriber's wire (pushwire.cpp), which
// the push thread serves.
#include <atomic>
#include <ctime>
#include <mutex>

#include "boardrecords.h"
#include "connections.h"
#include "push.h"
#include "sync.h"
#include "values.h"

constexpr u32 MESSAGE_HEAD_BYTES = 4;  // FIN/opcode, 126 and a 16-bit length
constexpr u32 PING_PAYLOAD_MAX = 125;  // a control frame's payload at most
static_assert(PUSH_BACKLOG_BYTES == RECORD_RING_BYTES, "a backlog is one record ring");
constexpr u32 PUSH_VALUES_BYTES = 16384;  // values messages a subscriber may have waiting
constexpr u32 PUSH_MESSAGE_MAX =
    MAX_RESPONSE_RECORD > VALUES_MESSAGE_MAX ? MAX_RESPONSE_RECORD : VALUES_MESSAGE_MAX;
static_assert(PUSH_MESSAGE_MAX <= 65535, "a message's length fits the 16-bit form");

// Text messages waiting for a slow subscriber, each behind its 16-bit length, in fixed
// memory: when a new one finds no room, the oldest go and are counted. Its owner guards it.
struct TextRing {
    u32 head = 0;  // offset of the oldest message's length
    u32 used = 0;
    u32 dropped = 0;
    u8 bytes[PUSH_VALUES_BYTES];

    // Adds the `n`-byte message `text` (n < PUSH_VALUES_BYTES - 2).
    void put(const char* text, u32 n);
    // Moves the oldest message to `dst`; its size, 0 when none waits.
    u32 take(u8* dst);
    void clear() { head = used = dropped = 0; }
};

struct Subscriber {
    Mutex wire;     // every write on fd, by the push thread or the connection's own
    Mutex backlog;  // ring: the reader adds, the push thread takes
    std::atomic<bool> active{false};
    std::atomic<bool> closing{false};     // shut down by the push thread; its reader ends it
    std::atomic<bool> peerBehind{false};  // bytes wait in its socket for its peer to take
    // The push thread's own reference to the connection's socket, under wire: the connection
    // closes its descriptor when it ends, and this one is closed by the push thread once
    // the subscriber is no longer active, so no thread ever uses a descriptor another closed.
    int fd GUARDED_BY(wire) = -1;
    // Push thread's state: the message being sent and the last ping round.
    u32 outLen GUARDED_BY(wire) = 0;
    u32 outSent GUARDED_BY(wire) = 0;
    u32 pingRound GUARDED_BY(wire) = 0;
    // Bytes in the socket not yet taken by its peer at the last look, plus those sent since;
    // the socket's own count falling below it shows the peer took some.
    u32 owed GUARDED_BY(wire) = 0;
    timespec takenAt GUARDED_BY(wire);  // the peer last took bytes, or had none waiting
    // Since when the peer, asked after a send time-out of taking nothing, is seen to take
    // nothing still; tv_sec -1 while that is not so.
    timespec stillAt GUARDED_BY(wire);
    u8 pong[PING_PAYLOAD_MAX] GUARDED_BY(wire);  // the answer to the latest ping, when due
    u8 pongLen GUARDED_BY(wire) = 0;
    bool pongDue GUARDED_BY(wire) = false;
    u8 out[MESSAGE_HEAD_BYTES + PUSH_MESSAGE_MAX] GUARDED_BY(wire);
    RecordRing ring GUARDED_BY(backlog);  // dropped counts the records lost since the last notice
    TextRing values GUARDED_BY(backlog);  // the board's named values, as text messages
    bool valuesTurn GUARDED_BY(backlog) = false;  // records and values take turns when both wait
    // The board link's state is to be told once `linkBehind` records, those in the backlog
    // when it changed, have gone out or been dropped.
    bool linkDue GUARDED_BY(backlog) = false;
    u32 linkBehind GUARDED_BY(backlog) = 0;
};

// The live view's state, all of it.
struct LiveViewState {
    Subscriber subs[MAX_SESSION_NUM];
    Mutex registry;  // taking and giving back subscriber entries
    std::atomic<int> subscriberCount{0};
    std::atomic<u64> dropped{0};          // records subscribers lost, since start
    std::atomic<u32> pingRound{0};        // advanced every PUSH_PING_MS: each subscriber is pinged
    std::atomic<bool> wakeQueued{false};  // the push thread has a wake-up coming
    std::atomic<int> wakeFd{-1};          // eventfd that wakes the push thread
    bool pusherRunning = false;           // set once, under `started`
    std::once_flag started;
};
extern LiveViewState live;  // defined in push.cpp

// What serve left a subscriber waiting for. SERVE_WATCHING: bytes wait for the peer, which is
// to be watched taking them; SERVE_WANTS_ROOM: the socket is full, and its fd is to be polled
// for room; SERVE_RETRY: the connection holds the wire, and wakes the push thread once it
// lets go.
enum ServeResult { SERVE_IDLE, SERVE_WATCHING, SERVE_WANTS_ROOM, SERVE_RETRY };

// The push thread's turn at subscriber `s` at time `now`, unless its connection holds the
// wire: closes the push thread's reference to the socket of one that ended, sends what waits
// as far as the socket takes it without waiting, and ends a subscriber whose socket failed or
// whose peer takes nothing. `fd` gets the socket to poll for room.
ServeResult serve(Subscriber& s, const timespec& now, int& fd);
