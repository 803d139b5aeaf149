/*
 * quillframe: the board's side of the quillgate frame protocol (doc/protocol.md).
 *
 * MIT License
 *
 * Copyright (c) 2026 The quillgate developers
 *
 * Permission is hereby granted, free of charge, to any person obtaining a copy
 * of this software and associated documentation files (the "Software"), to deal
 * in the Software without restriction, including without limitation the rights
 * to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
 * copies of the Software, and to permit persons to whom the Software is
 * furnished to do so, subject to the following conditions:
 *
 * The above copyright notice and this permission notice shall be included in all
 * copies or substantial portions of the Software.
 *
 * THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 * IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 * FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 * AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 * LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 * OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 * SOFTWARE.
 */
/*
 * Portable C99, freestanding: no allocation, no C library call, nothing but <stddef.h>
 * and <stdint.h>; written for a 16-bit int too. Not safe to share one decoder between an
 * interrupt and the main loop without the caller's own exclusion.
 */
#ifndef QUILLFRAME_H
#define QUILLFRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QF_SYNC 0x55u             /* frame byte 0: where a frame may begin */
#define QF_SYNC2 0xFFu            /* frame byte 1, always sent; not searched for */
#define QF_HEADER_BYTES 12u       /* sync, sync2, flags, length, to, from */
#define QF_MAX_FRAME_BYTES 272u   /* a frame of 255 payload bytes */
#define QF_CRC_POLY 0x04C11DB7u   /* CRC-32 polynomial, most significant bit first */
#define QF_CRC_INIT 0xFFFFFFFFu   /* CRC start value; there is no final XOR */
#define QF_STALL_MS_SERIAL 3u     /* the gateway's stall limit on a serial line */
#define QF_STALL_MS_SERVER 50u    /* the gateway's stall limit through a board server */
#define QF_HEARTBEAT_UNIT 0xFEFEu /* unit of the heartbeat's addresses (box FF, module FF) */

/* Whole frame for a payload of `length` bytes: header, payload, zero fill to a whole word,
 * CRC word (16 to 272). */
#define QF_FRAME_SIZE(length) ((uint16_t)(((unsigned)(length) + 19u) & ~3u))
/* Bytes the CRC covers: header, payload and fill (12 to 268). */
#define QF_CRC_COVERED(length) ((uint16_t)(((unsigned)(length) + 15u) & ~3u))

/* A packet address as its four bytes travel. Its unit is command | protocol << 8. */
typedef struct {
    uint8_t box;
    uint8_t module;
    uint8_t command;
    uint8_t protocol;
} qf_address;

/* A packet: where it goes, where it comes from, and its payload. `payload` may be null
 * only when `length` is 0. */
typedef struct {
    qf_address to;
    qf_address from;
    uint8_t length;
    const uint8_t *payload;
} qf_packet;

/* Room for the largest frame, aligned for a CRC unit that reads 32-bit words. */
typedef union {
    uint32_t words[QF_MAX_FRAME_BYTES / 4u];
    uint8_t bytes[QF_MAX_FRAME_BYTES];
} qf_frame_buffer;

/* A CRC computation over `count` whole words read from memory, started at QF_CRC_INIT,
 * with the result the software one gives: on an STM32 the CRC unit in its reset
 * configuration (HAL_CRC_Calculate; on series whose HAL has an input data format, set to
 * words: CubeMX's default there is bytes). The result is qf_crc32's, whose words are
 * little-endian: on a big-endian CPU a unit fed native words must have them swapped. Null
 * means the software CRC. */
typedef uint32_t (*qf_crc_fn)(const uint32_t *words, uint16_t count);

/* The CRC of the whole 4-byte groups of the `len` bytes at `bytes` (any alignment): each
 * group read as a little-endian word and fed most significant byte first, from
 * QF_CRC_INIT, no final XOR. Bytes beyond the last whole group are not read. */
uint32_t qf_crc32(const uint8_t *bytes, uint16_t len);

/* Writes the frame of packet `p` into `out`: sync bytes, flags 0, length, addresses,
 * payload, zero fill and the CRC word (by `crc`, or in software when it is null). Returns
 * the frame's size, QF_FRAME_SIZE(p->length). The payload may already lie at
 * out->bytes + QF_HEADER_BYTES; otherwise it must not overlap `out`. */
uint16_t qf_encode(qf_frame_buffer *out, const qf_packet *p, qf_crc_fn crc);

/* Sets `p` to the heartbeat: length 0, to and from both FF FF FE FE. */
void qf_heartbeat(qf_packet *p);

/* Whether `p` is a heartbeat: every length-0 packet counts as one, as the gateway counts a
 * board's. A web client's input record without payload reaches the board with length 0 too,
 * addressed as the record was: a board that gives those a meaning looks at the addresses. */
int qf_is_heartbeat(const qf_packet *p);

/* A frame the decoder found. Every pointer points into the decoder and is valid only
 * during the call that hands it over. */
typedef struct {
    const uint8_t *bytes; /* the whole frame, from its sync byte to its CRC word */
    uint16_t size;        /* QF_FRAME_SIZE(packet.length) */
    uint8_t flags;        /* frame byte 2: 0 from the gateway */
    int crc_ok;           /* 0 only under QF_CRC_COUNT for a wrong CRC word */
    qf_packet packet;
} qf_frame;

/* Called for every frame found, in the order of the stream. It must not feed or poll the
 * decoder that calls it. */
typedef void (*qf_frame_fn)(void *ctx, const qf_frame *frame);

/* What the decoder does with a frame whose CRC word is wrong. */
typedef enum {
    QF_CRC_DROP = 0, /* drop it; the search goes on from the byte behind its sync byte */
    QF_CRC_COUNT = 1 /* hand it over with crc_ok 0, and go on behind it */
} qf_crc_rule;

/* A frame decoder fed byte by byte. Set up by qf_decoder_init; the settings may be changed
 * between calls; the rest is the decoder's own. */
typedef struct {
    /* settings */
    uint32_t stall_ms; /* an unfinished frame whose last byte is older than this is given
                          up (default QF_STALL_MS_SERIAL) */
    qf_crc_rule rule;  /* default QF_CRC_DROP */
    qf_crc_fn crc;     /* default null: the software CRC */
    qf_frame_fn on_frame;
    void *ctx;
    /* counters, for the caller to read */
    uint32_t frames;    /* frames handed over */
    uint32_t crc_wrong; /* frames whose CRC word was wrong, handed over or not */
    uint32_t stalled;   /* unfinished frames given up because their bytes stopped */
    uint32_t skipped;   /* bytes in no frame handed over: noise, false sync bytes */
    /* state */
    qf_frame_buffer buf; /* held bytes, from a sync byte on */
    uint16_t held;
    uint32_t last_ms; /* when the newest held byte came */
} qf_decoder;

/* Sets `d` up with the default settings, zero counters and nothing held; every frame found
 * goes to on_frame(ctx, frame). */
void qf_decoder_init(qf_decoder *d, qf_frame_fn on_frame, void *ctx);

/* Takes one byte that arrived at `now_ms` (a 32-bit millisecond clock that may wrap, such as
 * HAL_GetTick or millis): first gives up an unfinished frame that stalled before it came
 * (as qf_decoder_poll), then hands over every frame the byte completes. Outside a frame,
 * bytes up to the next QF_SYNC are skipped. A `now_ms` behind the held bytes' stamps (by
 * less than 2^31 ms: a clock read before they came) counts as no time passed. */
void qf_decoder_byte(qf_decoder *d, uint8_t byte, uint32_t now_ms);

/* qf_decoder_byte for each of the `n` bytes at `bytes`, all taken at `now_ms`. */
void qf_decoder_feed(qf_decoder *d, const uint8_t *bytes, size_t n, uint32_t now_ms);

/* When the held bytes of an unfinished frame are more than stall_ms older than `now_ms`:
 * gives the frame up, then searches the held bytes again from the one behind its sync byte,
 * handing over the whole frames found there and giving up what is left. Call it from the
 * main loop while no byte comes, so that such frames are not held until the next byte. */
void qf_decoder_poll(qf_decoder *d, uint32_t now_ms);

#ifdef __cplusplus
}
#endif

#endif /* QUILLFRAME_H */
