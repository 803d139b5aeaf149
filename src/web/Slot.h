#pragma once
// TCP layer of the HTTP server: ten connection slots, each with a reader thread and fixed
// input and output buffers, and the listening socket with its accept thread.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

#include "boot.h"
#include "connections.h"
#include "lifecycle.h"
#include "sync.h"

#define MAX_BUF_SIZE 30000   // bytes of each connection's input buffer, and of its output buffer
#define MAX_READ_TIMEOUT 10  // seconds without a byte before a read fails
#define MAX_END_OF_STREAM_RETRIES 10  // zero-length reads in a row that a connection survives
#define PER_ADDRESS_DEFAULT 6        // slots one client address keeps while another address waits

// Reads QUILLGATE_PER_ADDRESS (1 to MAX_SESSION_NUM; unset or empty: PER_ADDRESS_DEFAULT,
// MAX_SESSION_NUM: no such rule) before the listener starts. Start::Ok, or BadSetting after a
// line naming the setting when it is malformed.
Start readSlotSettings();

// A client's address without its port: connections of one address share its slots.
struct PeerAddress {
    u8 family = 0;
    u8 bytes[16] = {};
};

class Slot {
  public:
    Slot();
    virtual ~Slot();
    // Ends the connection on the slot's own reader thread: marks it ending and shuts the
    // socket down. Returns; the reader thread stops reading requests, and once back in its
    // loop closes the socket, frees the slot and returns.
    virtual void closeSession();

    // Queues the zero-terminated text `buf` (without its terminator); see tcpReplyBinary.
    void tcpReply(const char* buf);
    // Writes out everything queued before, then queues `lenBuf` bytes. The last part (all of
    // it when it fits) stays unsent at the start of `outBuf` until the next reply or doSend.
    void tcpReplyBinary(const char* buf, u32 lenBuf);
    // Writes all queued bytes; a failed send drops the rest of the queue and marks the
    // connection lost: the reader thread ends it once the current request returns.
    void doSend();
    // Between these two the pieces of a response are written one by one as before, but the
    // socket sends them in as few segments as they fill instead of one segment each.
    // releaseOutput writes the queue first; the reader thread releases after every process().
    // The socket is corked only when a piece is written before the release: a response that
    // leaves in one send needs no cork and costs no extra system calls.
    void holdOutput();
    void releaseOutput();
    // True while the slot holds a connection; false once it ended, by which time the slot's
    // state and packet buffers have been given back.
    bool inUse() const { return fd >= 0; }
    // Drops the first `n` bytes of inBuf (at most inLen), moving what follows to the front.
    void consume(u16 n);

    u32 endOfStreamRetries;  // zero-length reads survived in a row

  protected:
    // Called on the reader thread after each read that brought bytes. Consumes bytes from
    // the front of inBuf and lowers inLen; the base discards everything.
    virtual void process();
    // Milliseconds the next read may wait before readDeadlinePassed, -1 for no limit of its
    // own (the receive time-out still holds). The base has none.
    virtual int readDeadlineMs() { return -1; }
    // Called on the reader thread when readDeadlineMs ran out with nothing read; the
    // connection then ends.
    virtual void readDeadlinePassed() {}
    // Called on the reader thread whenever a read returns, before its bytes are looked at:
    // another thread may have asked the connection to end (and shut its reading side down to
    // wake the read). True when it ended the connection; the bytes are then never read. The
    // base never ends one.
    virtual bool endAsked() { return false; }
    // Called on the reader thread when the receive time-out ran out with nothing read: true
    // reads on, false ends the connection. The base ends it.
    virtual bool silenceExcused() { return false; }
    // Whether the connection has answered at least one request and waits for the next, with
    // nothing of it received yet: then it may yield its slot to a waiting client. The base
    // never does.
    virtual bool betweenRequests() { return false; }
    // Appends bytes to the output queue without writing out what is queued first; writes
    // only when the queue is full.
    void queueMore(const char* buf, u32 len);
    // One send of up to `len` bytes on the connection: the count sent, or -1 when it failed or
    // the peer took nothing for MAX_SEND_TIMEOUT (bytes placed before such a wait do not keep
    // the connection alive). A failure marks the connection lost; once lost, nothing is sent.
    ssize_t sendSome(const void* data, size_t len);
    void* readThreadFunction();
    // The last step of a connection, once its state was given back: closes the socket and
    // frees the slot.
    void endConnection() EXCLUDES(fdLock);

    std::atomic<int> fd;         // connected socket, -1 when the slot is free
    u32 timeout;                 // zero-length reads still allowed
    u16 inLen;                   // received bytes at the start of inBuf not yet consumed
    u16 outLen;                  // queued bytes at the start of outBuf
    u8 inBuf[MAX_BUF_SIZE + 1];  // one spare byte for the parser's terminating zero
    u8 outBuf[MAX_BUF_SIZE];
    bool outputHeld = false;  // the socket is corked
    bool holdWanted = false;  // between holdOutput and releaseOutput
    bool sendFailed = false;  // the connection is lost: end it after the current request
    bool ending = false;      // closeSession ran: nothing more is read or answered
    // SLOT_IDLE: between requests (betweenRequests), since idleSinceMs on the monotonic
    // clock. The slot's thread takes it back (SLOT_BUSY) before it reads the next request
    // (awaitRequest); the accept thread may instead give it to a waiting client (SLOT_GIVEN),
    // and so never takes a request the thread has read. A connection of an address over its
    // share is given away busy as well.
    enum { SLOT_BUSY, SLOT_IDLE, SLOT_GIVEN };
    std::atomic<int> slotState{SLOT_BUSY};
    std::atomic<long long> idleSinceMs{0};
    std::atomic<long long> lastInputMs{0};  // when the last bytes came (monotonic clock)
    char peerName[64];                      // the client's "ADDR:PORT", for console lines
    PeerAddress peerAddress;                // the client's address; the accept thread's own

  private:
    // Between requests: waits for the next request's first bytes, at most MAX_READ_TIMEOUT
    // seconds, then takes the slot back from idle. False when the slot was given away or
    // nothing came: the connection then ends, with nothing read. True at once when busy.
    bool awaitRequest();
    // Whether bytes (or the client's end) wait on the socket, not yet read; true once ended.
    bool inputWaiting() EXCLUDES(fdLock);
    // From another thread: shuts the socket down unless the connection closed it already, so
    // that its thread's wait or read returns now. The lock keeps the number from naming
    // another socket meanwhile.
    void cutOff() EXCLUDES(fdLock);
    Mutex fdLock;  // held while the socket is closed, and by cutOff
    static void* slotThread(void* self);
    friend class TcpListen;
};

class TcpListen {
  public:
    // `sessions` (MAX_SESSION_NUM non-null slots) stays the caller's.
    explicit TcpListen(Slot** sessions);
    // Listens on `address` (an IPv4 or IPv6 literal; null for every IPv4 address) at `port`
    // and starts the accept thread, which hands each connection to the free slot of highest
    // index. A slot's threads (its reader, and its TLS relay) are detached: the accept thread
    // never waits for one, and a slot is free once its reader gave it back. False, after
    // printing the failed step ("bind: REASON") and what it meant with the port ("bind tcp
    // port listen: PORT"), when a step fails.
    bool start(const char* address, u16 port);
    // Takes no new connection from now on; those already placed go on.
    void stop();

    int listenfd;

  private:
    static void* acceptThread(void* self);
    void* listenThreadFunction();
    // Places socket `s` in a free slot within 30 attempts; false when none freed. While none
    // is free, a connection yields its slot at once (see chooseYielder).
    bool placeConnection(int s, const sockaddr_storage& peer);
    // Ends the connection chooseYielder names for a client of `peer`; false when none.
    bool takeIdleSlot(const sockaddr_storage& peer);
    // The connection that gives its slot to a waiting client of `waiter`, or null. While an
    // address other than the waiter's holds more than its share (QUILLGATE_PER_ADDRESS), one
    // of its connections: the one idle longest between requests, else the one whose last
    // bytes came longest ago, even in the middle of a request. Otherwise the connection idle
    // longest, of the waiter's own address once that holds its share.
    Slot* chooseYielder(const PeerAddress& waiter) const;
    // Connections in use of `a`, those already given away left out.
    int heldBy(const PeerAddress& a) const;
    // No slot could be had for a client of `peer`: the pause before the next look, 100 ms.
    // While its address holds its share, clients queued behind it are accepted meanwhile
    // (up to ACCEPT_QUEUE), so that it gives way (false) once one of another address waits.
    bool waitForSlot(const sockaddr_storage& peer);
    // Whether a client of an address other than `a` waits in the queue.
    bool otherAddressQueued(const PeerAddress& a) const;
    // The oldest queued client, else the next accepted one; see accept(2). Once stopping,
    // the queued clients are closed.
    int nextConnection(sockaddr_storage& peer);
    bool freeSlotExists() const;

    Slot** tcpSessions;
    // Clients waitForSlot accepted, in their order, not placed yet: a ring of queueLen
    // from queueHead. The accept thread's own.
    static const int ACCEPT_QUEUE = 32;
    int queued[ACCEPT_QUEUE] = {};
    sockaddr_storage queuedPeer[ACCEPT_QUEUE] = {};
    int queueHead = 0;
    int queueLen = 0;
    std::atomic<bool> stopping{false};
};
