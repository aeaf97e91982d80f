/* The input contract: judges a correction (an invented row against the real row that replaced
 * it) to say whether it is worth a rollback. It reasons about analog sticks and takes optional
 * hooks from a host that knows its game's controls; without hooks every invented row that differs
 * needs a rollback. Stateless pure functions, safe from any thread. */
#ifndef TARN_INPUT_CONTRACT_H
#define TARN_INPUT_CONTRACT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The form of an input row the contract reads. */
typedef struct TarnContractRow {
    uint32_t tick;
    uint16_t buttons;
    int8_t stick_x;
    int8_t stick_y;
    uint8_t invented; /* 0 or 1 */
    uint8_t reserved[3];
} TarnContractRow;

typedef struct TarnInputContractParams {
    int32_t release_threshold;  /* released within this on both axes; allowance of a real-row significance test */
    int32_t invented_allowance; /* allowance of the significance test for invented rows; press threshold */
    int32_t tiny_change;        /* per axis */
    int32_t small_change;       /* per axis */
    int32_t dead_zone;
    int32_t direction_min;      /* smallest magnitude that shows a direction in the same-intent test */
    int32_t unused;
    int32_t side_threshold;     /* the significance test's x comparison */
    int32_t magnitude_limit;    /* largest change still judged by magnitude */
    int32_t dash_gate;          /* on the x axis; 0 or less switches it off */
    int32_t digital_value;      /* an axis at plus or minus this is a digital direction; 0 switches it off */
} TarnInputContractParams;

/* Optional predicates of the host (nonzero = true); any may be null. */
typedef struct TarnInputContractHooks {
    void* user;
    int (*identical_invented)(void* user, uint32_t tick, int invented_flag, const TarnInputContractParams* params);
    int (*same_buttons)(void* user, uint32_t tick, int invented_flag, const TarnInputContractParams* params);
    int (*small_delta)(void* user, int dx, int dy, int tiny_limit, int invented);
    int (*reject)(void* user);
    int (*medium_delta)(void* user);
    int (*release_gate)(void* user);
} TarnInputContractHooks;

/* Decision classes below 2 need a rollback. */
enum {
    TARN_DECIDE_ROLLBACK = 0,
    TARN_DECIDE_IDENTICAL_HOOKED = 1,
    TARN_DECIDE_IDENTICAL = 2,
    TARN_DECIDE_SAME_BUTTONS = 3,
    TARN_DECIDE_SMALL_HOOKED = 4,
    TARN_DECIDE_TINY = 5,
    TARN_DECIDE_SMALL = 6,
    TARN_DECIDE_MEDIUM_HOOKED = 7,
    TARN_DECIDE_RELEASE_GATED = 8,
    TARN_DECIDE_INSIGNIFICANT = 9
};

/* Correction classes. */
enum {
    TARN_CORRECTION_BUTTONS = 0,
    TARN_CORRECTION_RELEASE = 1,
    TARN_CORRECTION_PRESS = 2,
    TARN_CORRECTION_TINY = 3,
    TARN_CORRECTION_SMALL = 4,
    TARN_CORRECTION_OTHER = 5
};

void tarn_input_contract_params_init_defaults(TarnInputContractParams* params);

/* Null params mean the defaults, null hooks mean none; a null row decides 0. */
int tarn_input_contract_stick_replace_decide(const TarnContractRow* invented, const TarnContractRow* real,
                                             int invented_flag, const TarnInputContractParams* params,
                                             const TarnInputContractHooks* hooks);
int tarn_input_contract_correction_is_significant(const TarnContractRow* invented, const TarnContractRow* real,
                                                  int allowance_flag, const TarnInputContractParams* params);
int tarn_input_contract_classify_correction(const TarnContractRow* before, const TarnContractRow* after,
                                            const TarnInputContractParams* params);
int tarn_input_contract_stick_replace_is_release(const TarnContractRow* invented, const TarnContractRow* real,
                                                 int threshold);
int tarn_input_contract_stick_same_analog_intent(int x1, int y1, int x2, int y2,
                                                 const TarnInputContractParams* params);
int tarn_input_contract_stick_looks_analog(int x, int y, const TarnInputContractParams* params);
int tarn_input_contract_stick_dash_gate_disagree_x(int x1, int x2, const TarnInputContractParams* params);

#ifdef __cplusplus
}
#endif

#endif
