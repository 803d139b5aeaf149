#pragma once
// The packet pool: the BUF_QTY buffers, the three queues they travel through, and every rule
// for taking a buffer and giving one back. No other module recycles a packet or returns a
// buffer to the free queue by itself.
//
// - The reader takes a free buffer for each frame. When none is free it takes the oldest
//   received packet instead: the board link never stops for want of a poll, which would
//   leave the board's frames to pile up and be lost uncounted in the device, and a poll
//   that comes late gets the newest packets.
// - A sender (POST "/s", WebSocket, MQTT "tx") takes a free buffer only while more than
//   READER_RESERVE are free, so the reader always finds one; with none to spare it takes the
//   oldest received packet once RECYCLE_RECEIVED_QTY wait, and otherwise waits at most
//   MAX_BUFFER_WAIT seconds.
// - Every recycled packet is lost to the long poll and counted in `recycled` (the figures'
//   drops from the board for want of a poll, "unpolled").
#include <atomic>
#include <chrono>

#include "boot.h"
#include "bufqueue.h"

#define BUF_QTY 85
#define READER_RESERVE 4         // free buffers no sender takes: the reader's
#define RECYCLE_RECEIVED_QTY 43  // a sender may take the oldest received packet once this many wait
#define MAX_BUFFER_WAIT 10       // seconds a sender may wait for a buffer

struct Pool {
    PacketBuffer bufs[BUF_QTY];  // zero at start
    BufQueue toBoardQueue;     // sealed packets waiting for the writer
    BufQueue freeQueue;     // empty buffers
    // Packets from the board waiting for a poll. Each put wakes the free queue's waiters too:
    // a waiting sender or reader may now recycle one.
    BufQueue fromBoardQueue{&freeQueue};
    std::atomic<u32> recycled{0};  // received packets taken back before a poll had them
    std::atomic<u32> received{0};  // packets of length 1 and more from the board

    // Empties every queue. Only while no link thread runs.
    void drain();
    // Empties every queue and puts buffers 84 down to 0 into the free queue, so buffer 84 is
    // handed out first. Only while no link thread runs.
    void fill();
    // Reader thread: a buffer for the next frame, or null; never waits.
    BufHeader* takeForReader();
    // Reader thread, holding no buffer: waits until takeForReader can give one (all the
    // buffers are with senders, the send queue or a poll's answer).
    void waitForReader();
    // A buffer for a packet to the board; null when none came within MAX_BUFFER_WAIT seconds.
    BufHeader* takeForSender();
    // Gives `buf` back to the free queue; null is ignored.
    void putBack(BufHeader* buf) { freeQueue.putBuf(buf); }
    // Puts the packets a poll took but could not send back at the head of the received
    // queue, in their order, as if never taken.
    void requeueFront(BufQueue& taken) { fromBoardQueue.putFront(taken); }
};

extern Pool pool;
