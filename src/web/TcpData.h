#pragma once
// TCP layer of the HTTP server: ten connection slots, each with a reader thread and fixed
// input and output buffers, and the listening socket with its accept thread.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

#include "boot.h"

#define MAX_SESSION_NUM 10
#define MAX_BUF_SIZE 30000   // bytes of each connection's input buffer, and of its output buffer
#define MAX_READ_TIMEOUT 10  // seconds without a byte before a read fails
#define MAX_READ_TIMEOUT_RETRIES 10  // zero-length reads in a row that a connection survives
#define MAX_SEND_TIMEOUT 10          // seconds a send may wait for the peer to take data

class TcpData {
  public:
    TcpData();
    virtual ~TcpData();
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

    u32 readTimeout;    // zero-length reads survived in a row
    u8 pthreadRunning;  // readThread started and not joined yet
    pthread_t readThread;
    u8 relayRunning = 0;  // relayThread (TLS) started and not joined yet
    pthread_t relayThread{};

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
    void endConnection();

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
    // Between requests (betweenRequests), since idleSinceMs on the monotonic clock. The
    // accept thread claims an idle slot by clearing the flag and then sets yielding; the
    // slot's thread clears it as soon as a read returns, so a claim never takes a request.
    std::atomic<bool> idle{false};
    std::atomic<long long> idleSinceMs{0};
    std::atomic<bool> yielding{false};  // given to a waiting client: end without reading on
    char peerName[64];                  // the client's "ADDR:PORT", for console lines

  private:
    static void* readThreadEntry(void* self);
    friend class TcpListen;
};

class TcpListen {
  public:
    // `sessions` (MAX_SESSION_NUM non-null slots) stays the caller's.
    explicit TcpListen(TcpData** sessions);
    // Listens on `address` (an IPv4 or IPv6 literal; null for every IPv4 address) at `port`
    // and starts the accept thread, which hands each connection to the free slot of highest
    // index. False, after printing the failed step ("bind: REASON") and what it meant with
    // the port ("bind tcp port listen: PORT"), when a step fails.
    bool start(const char* address, u16 port);
    // Takes no new connection from now on; those already placed go on.
    void stop();

    int listenfd;

  private:
    static void* listenThreadEntry(void* self);
    void* listenThreadFunction();
    // Places socket `s` in a free slot within 30 attempts; false when none freed. While none
    // is free, the connection idle longest between requests yields its slot at once.
    bool placeConnection(int s, const sockaddr_storage& peer);
    // Ends the connection idle longest between requests; false when there is none.
    bool takeIdleSlot();
    bool freeSlotExists() const;

    pthread_t listenThread;
    TcpData** tcpSessions;
    std::atomic<bool> stopping{false};
};
