/*
 * quillframe: frames of the quillgate board link, encoded and decoded (quillframe.h).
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
#include "quillframe.h"

/* An AVR copies read-only data into its RAM at start-up unless it is named flash; reads of
 * such data then need no pgm_read call in C. */
#ifdef __AVR__
#define QF_FLASH __flash
#else
#define QF_FLASH
#endif

/* CRC-32 of each byte value for QF_CRC_POLY, most significant bit first: in flash, not
 * computed at start-up. */
static const QF_FLASH uint32_t qf_crc_table[256] = {
    0x00000000u, 0x04C11DB7u, 0x09823B6Eu, 0x0D4326D9u,
    0x130476DCu, 0x17C56B6Bu, 0x1A864DB2u, 0x1E475005u,
    0x2608EDB8u, 0x22C9F00Fu, 0x2F8AD6D6u, 0x2B4BCB61u,
    0x350C9B64u, 0x31CD86D3u, 0x3C8EA00Au, 0x384FBDBDu,
    0x4C11DB70u, 0x48D0C6C7u, 0x4593E01Eu, 0x4152FDA9u,
    0x5F15ADACu, 0x5BD4B01Bu, 0x569796C2u, 0x52568B75u,
    0x6A1936C8u, 0x6ED82B7Fu, 0x639B0DA6u, 0x675A1011u,
    0x791D4014u, 0x7DDC5DA3u, 0x709F7B7Au, 0x745E66CDu,
    0x9823B6E0u, 0x9CE2AB57u, 0x91A18D8Eu, 0x95609039u,
    0x8B27C03Cu, 0x8FE6DD8Bu, 0x82A5FB52u, 0x8664E6E5u,
    0xBE2B5B58u, 0xBAEA46EFu, 0xB7A96036u, 0xB3687D81u,
    0xAD2F2D84u, 0xA9EE3033u, 0xA4AD16EAu, 0xA06C0B5Du,
    0xD4326D90u, 0xD0F37027u, 0xDDB056FEu, 0xD9714B49u,
    0xC7361B4Cu, 0xC3F706FBu, 0xCEB42022u, 0xCA753D95u,
    0xF23A8028u, 0xF6FB9D9Fu, 0xFBB8BB46u, 0xFF79A6F1u,
    0xE13EF6F4u, 0xE5FFEB43u, 0xE8BCCD9Au, 0xEC7DD02Du,
    0x34867077u, 0x30476DC0u, 0x3D044B19u, 0x39C556AEu,
    0x278206ABu, 0x23431B1Cu, 0x2E003DC5u, 0x2AC12072u,
    0x128E9DCFu, 0x164F8078u, 0x1B0CA6A1u, 0x1FCDBB16u,
    0x018AEB13u, 0x054BF6A4u, 0x0808D07Du, 0x0CC9CDCAu,
    0x7897AB07u, 0x7C56B6B0u, 0x71159069u, 0x75D48DDEu,
    0x6B93DDDBu, 0x6F52C06Cu, 0x6211E6B5u, 0x66D0FB02u,
    0x5E9F46BFu, 0x5A5E5B08u, 0x571D7DD1u, 0x53DC6066u,
    0x4D9B3063u, 0x495A2DD4u, 0x44190B0Du, 0x40D816BAu,
    0xACA5C697u, 0xA864DB20u, 0xA527FDF9u, 0xA1E6E04Eu,
    0xBFA1B04Bu, 0xBB60ADFCu, 0xB6238B25u, 0xB2E29692u,
    0x8AAD2B2Fu, 0x8E6C3698u, 0x832F1041u, 0x87EE0DF6u,
    0x99A95DF3u, 0x9D684044u, 0x902B669Du, 0x94EA7B2Au,
    0xE0B41DE7u, 0xE4750050u, 0xE9362689u, 0xEDF73B3Eu,
    0xF3B06B3Bu, 0xF771768Cu, 0xFA325055u, 0xFEF34DE2u,
    0xC6BCF05Fu, 0xC27DEDE8u, 0xCF3ECB31u, 0xCBFFD686u,
    0xD5B88683u, 0xD1799B34u, 0xDC3ABDEDu, 0xD8FBA05Au,
    0x690CE0EEu, 0x6DCDFD59u, 0x608EDB80u, 0x644FC637u,
    0x7A089632u, 0x7EC98B85u, 0x738AAD5Cu, 0x774BB0EBu,
    0x4F040D56u, 0x4BC510E1u, 0x46863638u, 0x42472B8Fu,
    0x5C007B8Au, 0x58C1663Du, 0x558240E4u, 0x51435D53u,
    0x251D3B9Eu, 0x21DC2629u, 0x2C9F00F0u, 0x285E1D47u,
    0x36194D42u, 0x32D850F5u, 0x3F9B762Cu, 0x3B5A6B9Bu,
    0x0315D626u, 0x07D4CB91u, 0x0A97ED48u, 0x0E56F0FFu,
    0x1011A0FAu, 0x14D0BD4Du, 0x19939B94u, 0x1D528623u,
    0xF12F560Eu, 0xF5EE4BB9u, 0xF8AD6D60u, 0xFC6C70D7u,
    0xE22B20D2u, 0xE6EA3D65u, 0xEBA91BBCu, 0xEF68060Bu,
    0xD727BBB6u, 0xD3E6A601u, 0xDEA580D8u, 0xDA649D6Fu,
    0xC423CD6Au, 0xC0E2D0DDu, 0xCDA1F604u, 0xC960EBB3u,
    0xBD3E8D7Eu, 0xB9FF90C9u, 0xB4BCB610u, 0xB07DABA7u,
    0xAE3AFBA2u, 0xAAFBE615u, 0xA7B8C0CCu, 0xA379DD7Bu,
    0x9B3660C6u, 0x9FF77D71u, 0x92B45BA8u, 0x9675461Fu,
    0x8832161Au, 0x8CF30BADu, 0x81B02D74u, 0x857130C3u,
    0x5D8A9099u, 0x594B8D2Eu, 0x5408ABF7u, 0x50C9B640u,
    0x4E8EE645u, 0x4A4FFBF2u, 0x470CDD2Bu, 0x43CDC09Cu,
    0x7B827D21u, 0x7F436096u, 0x7200464Fu, 0x76C15BF8u,
    0x68860BFDu, 0x6C47164Au, 0x61043093u, 0x65C52D24u,
    0x119B4BE9u, 0x155A565Eu, 0x18197087u, 0x1CD86D30u,
    0x029F3D35u, 0x065E2082u, 0x0B1D065Bu, 0x0FDC1BECu,
    0x3793A651u, 0x3352BBE6u, 0x3E119D3Fu, 0x3AD08088u,
    0x2497D08Du, 0x2056CD3Au, 0x2D15EBE3u, 0x29D4F654u,
    0xC5A92679u, 0xC1683BCEu, 0xCC2B1D17u, 0xC8EA00A0u,
    0xD6AD50A5u, 0xD26C4D12u, 0xDF2F6BCBu, 0xDBEE767Cu,
    0xE3A1CBC1u, 0xE760D676u, 0xEA23F0AFu, 0xEEE2ED18u,
    0xF0A5BD1Du, 0xF464A0AAu, 0xF9278673u, 0xFDE69BC4u,
    0x89B8FD09u, 0x8D79E0BEu, 0x803AC667u, 0x84FBDBD0u,
    0x9ABC8BD5u, 0x9E7D9662u, 0x933EB0BBu, 0x97FFAD0Cu,
    0xAFB010B1u, 0xAB710D06u, 0xA6322BDFu, 0xA2F33668u,
    0xBCB4666Du, 0xB8757BDAu, 0xB5365D03u, 0xB1F740B4u
};

uint32_t qf_crc32(const uint8_t *bytes, uint16_t len) {
    uint32_t crc = QF_CRC_INIT;
    for (; len > 3u; len = (uint16_t)(len - 4u), bytes += 4) {
        /* Byte 3 of a group is the most significant of its little-endian word. */
        crc = (crc << 8) ^ qf_crc_table[(crc >> 24) ^ bytes[3]];
        crc = (crc << 8) ^ qf_crc_table[(crc >> 24) ^ bytes[2]];
        crc = (crc << 8) ^ qf_crc_table[(crc >> 24) ^ bytes[1]];
        crc = (crc << 8) ^ qf_crc_table[(crc >> 24) ^ bytes[0]];
    }
    return crc;
}

/* The CRC of the first `covered` bytes of `buf`, a multiple of 4. */
static uint32_t frame_crc(const qf_frame_buffer *buf, uint16_t covered, qf_crc_fn crc) {
    return crc != NULL ? crc(buf->words, (uint16_t)(covered / 4u)) : qf_crc32(buf->bytes, covered);
}

static void put_address(uint8_t *at, const qf_address *a) {
    at[0] = a->box;
    at[1] = a->module;
    at[2] = a->command;
    at[3] = a->protocol;
}

static qf_address get_address(const uint8_t *at) {
    qf_address a;
    a.box = at[0];
    a.module = at[1];
    a.command = at[2];
    a.protocol = at[3];
    return a;
}

uint16_t qf_encode(qf_frame_buffer *out, const qf_packet *p, qf_crc_fn crc) {
    uint8_t *f = out->bytes;
    const uint16_t covered = QF_CRC_COVERED(p->length);
    uint16_t i;
    uint32_t word;
    f[0] = QF_SYNC;
    f[1] = QF_SYNC2;
    f[2] = 0u;
    f[3] = p->length;
    put_address(f + 4, &p->to);
    put_address(f + 8, &p->from);
    if (p->payload != f + QF_HEADER_BYTES) {
        for (i = 0u; i < p->length; ++i) f[QF_HEADER_BYTES + i] = p->payload[i];
    }
    /* The fill is covered by the CRC: whatever the buffer held before must not count. */
    for (i = (uint16_t)(QF_HEADER_BYTES + p->length); i < covered; ++i) f[i] = 0u;
    word = frame_crc(out, covered, crc);
    for (i = 0u; i < 4u; ++i) f[covered + i] = (uint8_t)(word >> (8u * i));
    return (uint16_t)(covered + 4u);
}

void qf_heartbeat(qf_packet *p) {
    p->to.box = 0xFFu;
    p->to.module = 0xFFu;
    p->to.command = (uint8_t)(QF_HEARTBEAT_UNIT & 0xFFu);
    p->to.protocol = (uint8_t)(QF_HEARTBEAT_UNIT >> 8);
    p->from = p->to;
    p->length = 0u;
    p->payload = NULL;
}

int qf_is_heartbeat(const qf_packet *p) { return p->length == 0u; }

void qf_decoder_init(qf_decoder *d, qf_frame_fn on_frame, void *ctx) {
    d->stall_ms = QF_STALL_MS_SERIAL;
    d->rule = QF_CRC_DROP;
    d->crc = NULL;
    d->on_frame = on_frame;
    d->ctx = ctx;
    d->frames = 0u;
    d->crc_wrong = 0u;
    d->stalled = 0u;
    d->skipped = 0u;
    d->held = 0u;
    d->last_ms = 0u;
}

/* Forgets the first `n` held bytes; the rest move to the front. */
static void drop_front(qf_decoder *d, uint16_t n) {
    uint16_t i;
    for (i = n; i < d->held; ++i) d->buf.bytes[i - n] = d->buf.bytes[i];
    d->held = (uint16_t)(d->held - n);
}

/* The CRC word of the `size`-byte frame held, as it travelled (little-endian). */
static uint32_t crc_word(const qf_decoder *d, uint16_t size) {
    const uint8_t *w = d->buf.bytes + size - 4u;
    return (uint32_t)w[0] | (uint32_t)w[1] << 8 | (uint32_t)w[2] << 16 | (uint32_t)w[3] << 24;
}

static void hand_over(qf_decoder *d, uint16_t size, int crc_ok) {
    qf_frame f;
    f.bytes = d->buf.bytes;
    f.size = size;
    f.flags = d->buf.bytes[2];
    f.crc_ok = crc_ok;
    f.packet.length = d->buf.bytes[3];
    f.packet.to = get_address(d->buf.bytes + 4);
    f.packet.from = get_address(d->buf.bytes + 8);
    f.packet.payload = d->buf.bytes + QF_HEADER_BYTES;
    ++d->frames;
    if (d->on_frame != NULL) d->on_frame(d->ctx, &f);
}

/* Hands over every whole frame at the front of the held bytes, skipping what lies before a
 * sync byte, until nothing or an unfinished frame is held. A frame with a wrong CRC word
 * under QF_CRC_DROP may have begun at a false sync byte: the real frames can start anywhere
 * behind that byte, so only that byte goes. */
static void settle(qf_decoder *d) {
    for (;;) {
        uint16_t skip = 0u, size;
        int crc_ok;
        while (skip < d->held && d->buf.bytes[skip] != QF_SYNC) ++skip;
        if (skip != 0u) {
            d->skipped += skip;
            drop_front(d, skip);
        }
        if (d->held < 4u) return;
        size = QF_FRAME_SIZE(d->buf.bytes[3]);
        if (d->held < size) return;
        crc_ok = frame_crc(&d->buf, (uint16_t)(size - 4u), d->crc) == crc_word(d, size);
        if (!crc_ok) ++d->crc_wrong;
        if (!crc_ok && d->rule == QF_CRC_DROP) {
            ++d->skipped;
            drop_front(d, 1u);
            continue;
        }
        hand_over(d, size, crc_ok);
        drop_front(d, size);
    }
}

/* Whether the held bytes are more than stall_ms old at `now_ms`. A `now_ms` behind the newest
 * byte's stamp (a clock read before that byte came) is no time at all, not a wrapped age. */
static int stalled_at(const qf_decoder *d, uint32_t now_ms) {
    const uint32_t age = (uint32_t)(now_ms - d->last_ms);
    return age > d->stall_ms && age < 0x80000000u;
}

void qf_decoder_poll(qf_decoder *d, uint32_t now_ms) {
    /* Every byte still held after a search came as long ago as the stalled frame's last
     * one, so what is left unfinished has stalled too. */
    while (d->held != 0u && stalled_at(d, now_ms)) {
        ++d->stalled;
        ++d->skipped;
        drop_front(d, 1u);
        settle(d);
    }
}

void qf_decoder_byte(qf_decoder *d, uint8_t byte, uint32_t now_ms) {
    qf_decoder_poll(d, now_ms);
    if (d->held == 0u && byte != QF_SYNC) {
        ++d->skipped;
        return;
    }
    /* settle leaves fewer bytes held than the frame they begin needs: there is room. */
    d->buf.bytes[d->held] = byte;
    d->held = (uint16_t)(d->held + 1u);
    d->last_ms = now_ms;
    settle(d);
}

void qf_decoder_feed(qf_decoder *d, const uint8_t *bytes, size_t n, uint32_t now_ms) {
    size_t i;
    for (i = 0u; i < n; ++i) qf_decoder_byte(d, bytes[i], now_ms);
}
