/*
 * The board link on an STM32 with the HAL: a UART at 115200 8N1 (CubeMX: huart2, its global
 * interrupt enabled) and the CRC unit (hcrc, in its reset configuration). Every packet from
 * the gateway is answered with its payload, `to` and `from` swapped, and a heartbeat goes out
 * after a second without sending. Call board_link_start() once after the MX_..._Init calls
 * and board_link_poll() from the main loop, which must not block (declare both in main.c:
 * void board_link_start(void); void board_link_poll(void);).
 *
 * Reception: one byte at a time by interrupt into a ring, drained by the main loop. Sending:
 * by interrupt, so a frame leaves without a pause between its bytes (the gateway gives up a
 * frame whose bytes stop for more than 3 ms) and the main loop goes on meanwhile.
 *
 * SPDX-License-Identifier: MIT (as quillframe.h)
 */
#include "main.h" /* CubeMX: the HAL and the handles below */
#include "quillframe.h"

extern UART_HandleTypeDef huart2;
extern CRC_HandleTypeDef hcrc;

/* The ring's bytes are stamped when the main loop drains them, so the decoder's stall limit
 * must exceed the main loop's longest round. A limit set too long delays, never loses, the
 * frames behind a cut one (doc/protocol.md, Receiving). */
#define BOARD_STALL_MS 10u
#define HEARTBEAT_MS 1000u
#define RX_RING 512u /* a power of two; 44 ms of line at 115200 baud */

static volatile uint8_t rx_ring[RX_RING];
static volatile uint16_t rx_head; /* advanced by the interrupt */
static volatile uint16_t rx_tail; /* advanced by the main loop */
static uint8_t rx_byte;

static qf_decoder decoder;
static qf_frame_buffer tx_frame;   /* going out */
static qf_frame_buffer next_frame; /* sealed, waiting for the line */
static uint16_t next_size;         /* 0: nothing waiting */
static volatile uint8_t tx_busy;
static uint32_t last_sent_ms;
static uint32_t answers_lost; /* both frame buffers were full */

/* The CRC unit: word by word from QF_CRC_INIT, polynomial 0x04C11DB7, no reversal, no final
 * XOR. On series with a configurable unit keep CubeMX's default polynomial and init value
 * and no input or output inversion; its default input data format is bytes, with which
 * HAL_CRC_Calculate would take `count` as bytes and feed them one by one: board_link_start
 * sets words. */
static uint32_t crc_unit(const uint32_t *words, uint16_t count) {
    return HAL_CRC_Calculate(&hcrc, (uint32_t *)words, count);
}

/* Seals `p` into the waiting slot; 0 when a frame already waits there. */
static int board_send(const qf_packet *p) {
    if (next_size != 0u) {
        ++answers_lost;
        return 0;
    }
    next_size = qf_encode(&next_frame, p, crc_unit);
    return 1;
}

/* Starts the waiting frame once the line is free. */
static void start_sending(void) {
    uint16_t i;
    if (tx_busy || next_size == 0u) return;
    for (i = 0u; i < QF_MAX_FRAME_BYTES / 4u; ++i) tx_frame.words[i] = next_frame.words[i];
    tx_busy = 1u;
    if (HAL_UART_Transmit_IT(&huart2, tx_frame.bytes, next_size) != HAL_OK) {
        tx_busy = 0u; /* tried again on the next round */
        return;
    }
    next_size = 0u;
    last_sent_ms = HAL_GetTick();
}

/* Called by the decoder, in the main loop, for every frame with a right CRC word. */
static void on_frame(void *ctx, const qf_frame *f) {
    qf_packet answer;
    (void)ctx;
    if (qf_is_heartbeat(&f->packet)) return; /* the gateway is alive; nothing to answer */
    answer = f->packet;                      /* its payload points into the decoder: */
    answer.to = f->packet.from;              /* sealed before the callback returns */
    answer.from = f->packet.to;
    board_send(&answer);
}

void board_link_start(void) {
#ifdef CRC_INPUTDATA_FORMAT_WORDS
    hcrc.InputDataFormat = CRC_INPUTDATA_FORMAT_WORDS; /* read by every HAL_CRC_Calculate */
#endif
    qf_decoder_init(&decoder, on_frame, NULL);
    decoder.stall_ms = BOARD_STALL_MS;
    decoder.crc = crc_unit;
    last_sent_ms = HAL_GetTick();
    HAL_UART_Receive_IT(&huart2, &rx_byte, 1u);
}

void board_link_poll(void) {
    const uint32_t now = HAL_GetTick();
    /* Re-arming in the callback fails (HAL_BUSY) when the interrupt came while the main loop
     * held the handle's lock, as HAL_UART_Transmit_IT does in older HAL versions: reception
     * would stop for good. Only then is it seen not armed here: the callback re-arms before the
     * main loop runs again. */
    if (huart2.RxState == HAL_UART_STATE_READY) HAL_UART_Receive_IT(&huart2, &rx_byte, 1u);
    while (rx_tail != rx_head) {
        const uint8_t b = rx_ring[rx_tail];
        rx_tail = (uint16_t)((rx_tail + 1u) & (RX_RING - 1u));
        qf_decoder_byte(&decoder, b, now);
    }
    qf_decoder_poll(&decoder, now);
    if (!tx_busy && next_size == 0u && (uint32_t)(now - last_sent_ms) >= HEARTBEAT_MS) {
        qf_packet beat;
        qf_heartbeat(&beat);
        board_send(&beat);
    }
    start_sending();
}

void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
    uint16_t next;
    if (huart != &huart2) return;
    next = (uint16_t)((rx_head + 1u) & (RX_RING - 1u));
    if (next != rx_tail) { /* a full ring loses the byte; the CRC word finds it out */
        rx_ring[rx_head] = rx_byte;
        rx_head = next;
    }
    HAL_UART_Receive_IT(&huart2, &rx_byte, 1u);
}

/* Noise, a framing error or an overrun ends the reception: take up the next byte. */
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) {
    if (huart == &huart2) HAL_UART_Receive_IT(&huart2, &rx_byte, 1u);
}

void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart) {
    if (huart == &huart2) tx_busy = 0u;
}
