/* One player's input for one tick, as the session stores, sends and hands it to the host. */
#ifndef TARN_INPUT_SAMPLE_H
#define TARN_INPUT_SAMPLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_INPUT_MAX_BYTES 32

typedef struct TarnInputSample {
    uint32_t tick;
    uint16_t length; /* 0..32 */
    uint8_t data[TARN_INPUT_MAX_BYTES];
    uint8_t valid; /* a ring entry is present only when set */
} TarnInputSample;

#ifdef __cplusplus
}
#endif

#endif
