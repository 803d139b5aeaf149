#pragma once
// The board endpoint "/s": input records become packets for the board (POST and WebSocket),
// and the long poll answers with the packets the board sent. Relies on the packet pool and
// queues of the board link.
#include "HttpTypes.h"
#include "bufqueue.h"

class Http;

class BoardEndpoint {
  public:
    explicit BoardEndpoint(Http& slot) : slot(slot) {}
    // Turns input records at the front of the slot's inBuf into packets for the board, as far
    // as `left` (body or payload bytes still expected, lowered by those taken) and the input
    // allow; a partly received record stays in bufBuf and buflen for the next call. May wait
    // for a free buffer, at most MAX_BUFFER_WAIT seconds for one record: false then, with the
    // bytes taken so far consumed.
    bool take(u64& left);
    // The handler of POST "/s": takes the body's records. False while more body is expected;
    // true with the request's reply code set once it is answered.
    bool takePost();
    // A long poll begins: it waits until the end of the next second of the wall clock.
    void startPoll();
    // Long poll of GET/HEAD "/s": waits until lastGetTime for a packet, then answers GET with
    // every waiting packet as response records, and HEAD with the head of that answer, taking
    // nothing; sets Reply::BadGateway when none came. A client that has gone takes no packet,
    // and packets whose answer could not be sent at all go back to the head of the queue.
    void poll();
    // Returns a held packet buffer and any collected packets to the pool.
    void releaseBuffers();

  private:
    // Waits until a received packet waits (true) or lastGetTime has passed (false); woken by
    // the packet's arrival.
    bool waitForPackets();
    // False once the client has closed or reset its side.
    bool clientConnected();
    // Moves every waiting packet into getQueue; returns the length of their answer.
    int collect();

    Http& slot;
    BufHeader* bufBuf = nullptr;  // the packet a record is being read into, or null
    u16 buflen = 0;               // bytes of that record received so far
    u32 lastGetTime = 0;          // the poll's last second of the wall clock
    int fullLength = 0;           // bytes of the poll's answer not yet written
    BufQueue getQueue;            // packets collected by this connection's long poll, oldest first
};
