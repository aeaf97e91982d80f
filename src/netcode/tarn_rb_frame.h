/* One input row of the rollback engine, as the session carries it and the history keeps it. */
#ifndef TARN_RB_FRAME_H
#define TARN_RB_FRAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 16 bytes, little-endian; RB_SEAL_ROWS carries the same fields without the tick. */
typedef struct TarnRbFrame {
    uint32_t tick;
    uint16_t buttons;
    uint16_t stick;   /* x in the low byte, y in the high byte, each signed */
    uint8_t invented; /* 1 for an invented row */
    uint8_t present;  /* 1 when the row holds data */
    uint8_t aux0;     /* host bytes, carried along */
    uint8_t aux1;
    uint8_t aux2;
    uint8_t reserved[3];
} TarnRbFrame;

#ifdef __cplusplus
}
#endif

#endif
