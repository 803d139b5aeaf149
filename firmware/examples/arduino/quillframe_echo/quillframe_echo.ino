// The board link on an Arduino: every packet from the gateway is answered with its payload,
// `to` and `from` swapped, and a heartbeat goes out after a second without sending.
// Copy firmware/quillframe.h and firmware/quillframe.c into this sketch's folder first.
// Serial is the board link: nothing else may print on it.
//
// Frames go out as the transmit buffer makes room, never blocking the loop, so a frame's
// bytes follow each other without a pause (the gateway gives up a frame whose bytes stop for
// more than 3 ms) and the loop keeps draining the small receive buffer meanwhile. That holds
// while loop() comes round before the transmit buffer runs dry (64 bytes, 5.5 ms at 115200
// baud on an AVR): work added to loop() must stay shorter, or a long frame is cut.
//
// SPDX-License-Identifier: MIT (as quillframe.h)
#include "quillframe.h"

// Bytes are stamped when loop() reads them: above the longest round of loop(). A limit set
// too long delays, never loses, the frames behind a cut one (doc/protocol.md, Receiving).
const uint32_t kStallMs = 10;
const uint32_t kHeartbeatMs = 1000;

qf_decoder decoder;
qf_frame_buffer txFrame;    // going out
qf_frame_buffer nextFrame;  // sealed, waiting for the line
uint16_t txSize = 0, txDone = 0, nextSize = 0;
uint32_t lastSentMs = 0;
uint32_t answersLost = 0;  // both frame buffers were full

// Seals `p` into the waiting slot; false when a frame already waits there.
bool boardSend(const qf_packet* p) {
  if (nextSize != 0) {
    ++answersLost;
    return false;
  }
  nextSize = qf_encode(&nextFrame, p, NULL);
  return true;
}

// Moves the waiting frame to the line once the last one has gone, and writes what fits.
void pumpOut() {
  if (txDone == txSize && nextSize != 0) {
    txFrame = nextFrame;
    txSize = nextSize;
    txDone = 0;
    nextSize = 0;
    lastSentMs = millis();
  }
  int room = Serial.availableForWrite();
  if (room > 0 && txDone < txSize) {
    uint16_t n = txSize - txDone;
    if (n > (uint16_t)room) n = (uint16_t)room;
    txDone += (uint16_t)Serial.write(txFrame.bytes + txDone, n);
  }
}

// Called by the decoder for every frame with a right CRC word.
void onFrame(void*, const qf_frame* f) {
  if (qf_is_heartbeat(&f->packet)) return;  // the gateway is alive; nothing to answer
  qf_packet answer = f->packet;  // its payload points into the decoder: sealed right here
  answer.to = f->packet.from;
  answer.from = f->packet.to;
  boardSend(&answer);
}

void setup() {
  Serial.begin(115200);
  qf_decoder_init(&decoder, onFrame, NULL);
  decoder.stall_ms = kStallMs;
  lastSentMs = millis();
}

void loop() {
  const uint32_t now = millis();
  while (Serial.available() > 0) qf_decoder_byte(&decoder, (uint8_t)Serial.read(), now);
  qf_decoder_poll(&decoder, now);
  if (txDone == txSize && nextSize == 0 && now - lastSentMs >= kHeartbeatMs) {
    qf_packet beat;
    qf_heartbeat(&beat);
    boardSend(&beat);
  }
  pumpOut();
}
