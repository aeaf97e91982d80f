// The input contract. Sticks are two signed bytes; "within t" means |x| <= t and |y| <= t. Every
// test reads its thresholds from the parameter record, so a host can tune them per game. The
// arithmetic is 64-bit: the stick tests also take plain ints and any thresholds.
#include "netcode/tarn_input_contract.h"

#include <algorithm>
#include <cstdint>

namespace {

// Compares an invented row with the real one and grades the difference, from identical to worth a
// rollback. The replace decision first settles identical rows and the same-buttons hook, then
// takes the stick path or the released path according to the caller's flag. The significance test
// and the correction classes are separate entry points built on the same small stick predicates.
// Nothing is kept between calls, but the order of the tests matters, since the first one that
// applies fixes the result and decides which hooks get asked.
const TarnInputContractParams& defaults() {
    // The values follow the field order of the record: release 12, allowance 14, tiny 3, small 12,
    // dead zone 12, direction 8, the unused 14, side 4, limit 40, dash gate 56, digital 85. Moving
    // a field in the struct means moving its value here.
    static const TarnInputContractParams params = {12, 14, 3, 12, 12, 8, 14, 4, 40, 56, 85};
    return params;
}

const TarnInputContractParams& or_defaults(const TarnInputContractParams* params) {
    return params != nullptr ? *params : defaults();
}

// Wide enough that negating or subtracting two plain ints cannot overflow; even a stick byte of
// -128 has magnitude 128.
struct Stick {
    int64_t x;
    int64_t y;
};

int64_t mag(int64_t v) { return v < 0 ? -v : v; }

Stick stick_of(const TarnContractRow& r) { return {r.stick_x, r.stick_y}; }

// The bound is inclusive, and a negative threshold makes this false even for a centred stick.
bool within(Stick s, int64_t t) { return mag(s.x) <= t && mag(s.y) <= t; }

// The larger axis, not the diagonal length: (30, 40) gives 40.
int64_t magnitude(Stick s) { return std::max(mag(s.x), mag(s.y)); }

// Without the zero test, a digital value of 0 would turn every centred axis into a digital
// direction instead of switching the check off.
bool is_digital_axis(int64_t v, int64_t d) { return d != 0 && (v == d || v == -d); }

bool is_digital(Stick s, int64_t d) { return is_digital_axis(s.x, d) || is_digital_axis(s.y, d); }

int sign(int64_t v) { return (v > 0) - (v < 0); }

// True when the real stick is centred while the invented one was held, or when it fell back by
// more than t. With t 12 and an invented 60, a real 40 is a release (52 < 60) and a real 50 is not
// (62).
bool release(Stick invented, Stick real, int64_t t) {
    if (within(invented, t)) return false;
    if (within(real, t)) return true;
    return t + magnitude(real) < magnitude(invented);
}

bool same_intent(Stick a, Stick b, const TarnInputContractParams& p) {
    if (within(a, p.dead_zone) || within(b, p.dead_zone)) return false;
    if (is_digital(a, p.digital_value) || is_digital(b, p.digital_value)) return false;
    const auto agree = [&](int64_t v1, int64_t v2) {
        // An axis too weak to show a direction agrees with anything: with the defaults, (50, 5)
        // and (60, -6) share an intent because y stays below 8.
        return mag(v1) < p.direction_min || mag(v2) < p.direction_min || sign(v1) == sign(v2);
    };
    return agree(a.x, b.x) && agree(a.y, b.y);
}

// Disagrees when just one x reaches the gate, or both do on opposite sides. At a gate of 56, 55
// against 56 disagrees, while 60 against 90 does not.
bool dash_gate_disagree(int64_t x1, int64_t x2, const TarnInputContractParams& p) {
    if (p.dash_gate <= 0) return false;
    const bool beyond1 = mag(x1) >= p.dash_gate;
    const bool beyond2 = mag(x2) >= p.dash_gate;
    if (beyond1 != beyond2) return true;
    return beyond1 && sign(x1) != sign(x2);
}

bool significant(const TarnContractRow& i_row, const TarnContractRow& r_row, bool allowance,
                 const TarnInputContractParams& p) {
    if (i_row.buttons != r_row.buttons) return true;
    const Stick i = stick_of(i_row);
    const Stick r = stick_of(r_row);
    const int64_t d = p.digital_value;
    // These exemptions run before the distance tests, which would otherwise flag them: (0, 85)
    // settling to (5, 20) changes y by 65 and still counts as insignificant.
    if (allowance && d != 0) {
        // A digital direction on one axis settling to a nearby analog value is no correction.
        if (is_digital_axis(i.y, d) && !is_digital_axis(r.y, d) && mag(i.x) <= 14 && mag(r.x) <= 14 &&
            mag(r.y) <= 25)
            return false;
        if (is_digital_axis(i.x, d) && !is_digital_axis(r.x, d) && mag(i.y) <= 14 && mag(r.y) <= 14 &&
            mag(r.x) < 26)
            return false;
    }
    const int64_t s = p.side_threshold;
    // Catches small swings through the centre: -5 against 5 differs by 10, below the default
    // allowance, yet it changes sides.
    if (mag(i.x) > s && mag(r.x) > s && sign(i.x) != sign(r.x)) return true;
    const int64_t e = allowance ? p.invented_allowance : p.release_threshold;
    // For a stick invented at rest, 25 caps what the real one may show, even when the allowance is
    // tuned above that.
    if (within(i, e)) return mag(r.x) > e || mag(r.y) > e || mag(r.x) > 25 || mag(r.y) > 25;
    const int64_t dx = mag(i.x - r.x);
    const int64_t dy = mag(i.y - r.y);
    // Matters only when the allowance e exceeds the limit; with the defaults, the last comparison
    // already catches such changes.
    if (dx > p.magnitude_limit || dy > p.magnitude_limit) return true;
    return std::max(dx, dy) > e;
}

// Steps 3 to 6 of the decision for rows that are not identical.
int decide_sticks(const TarnContractRow& i_row, const TarnContractRow& r_row, const TarnInputContractParams& p,
                  const TarnInputContractHooks* hooks) {
    const Stick i = stick_of(i_row);
    const Stick r = stick_of(r_row);
    if (i_row.buttons != r_row.buttons) return TARN_DECIDE_ROLLBACK;
    if (release(i, r, p.release_threshold)) return TARN_DECIDE_ROLLBACK;
    // same_intent refuses centred and digital sticks too, so relaxing these two tests means
    // changing both places.
    if (within(i, p.dead_zone) || within(r, p.dead_zone)) return TARN_DECIDE_ROLLBACK;
    if (is_digital(i, p.digital_value) || is_digital(r, p.digital_value)) return TARN_DECIDE_ROLLBACK;
    if (!same_intent(i, r, p)) return TARN_DECIDE_ROLLBACK;
    // Rolls back even for a tiny change across the gate, such as 55 to 56, so it must come before
    // the size classes.
    if (dash_gate_disagree(i.x, r.x, p)) return TARN_DECIDE_ROLLBACK;

    const int64_t dx = mag(i.x - r.x);
    const int64_t dy = mag(i.y - r.y);
    if (hooks != nullptr) {
        if (hooks->small_delta != nullptr && hooks->small_delta(hooks->user, static_cast<int>(dx), static_cast<int>(dy), p.tiny_change, i_row.invented))
            return TARN_DECIDE_SMALL_HOOKED;
        // Asked only after small_delta has declined, so a rejection cannot undo a small change the
        // host accepted.
        if (hooks->reject != nullptr && hooks->reject(hooks->user)) return TARN_DECIDE_ROLLBACK;
        // This is the row's own mark, not the caller's flag that led here. A marked row ends here:
        // it needs a change within small_change and the host's consent, or it rolls back.
        if (i_row.invented) {
            const bool medium = std::max(dx, dy) <= p.small_change && hooks->medium_delta != nullptr &&
                                hooks->medium_delta(hooks->user);
            return medium ? TARN_DECIDE_MEDIUM_HOOKED : TARN_DECIDE_ROLLBACK;
        }
    } else if (i_row.invented) {
        return TARN_DECIDE_ROLLBACK;
    }
    // Reached only by rows not marked invented. With the defaults, a change of (3, 2) is tiny,
    // (10, 2) is small and (13, 0) rolls back. A tiny_change of 0 turns that class off.
    if (p.tiny_change != 0 && dx <= p.tiny_change && dy <= p.tiny_change) return TARN_DECIDE_TINY;
    if (p.tiny_change < p.small_change && dx <= p.small_change && dy <= p.small_change) return TARN_DECIDE_SMALL;
    return TARN_DECIDE_ROLLBACK;
}

int decide_released(const TarnContractRow& i_row, const TarnContractRow& r_row, const TarnInputContractParams& p,
                    const TarnInputContractHooks* hooks) {
    // Tested before the gate, so the host's hook cannot waive a release.
    if (release(stick_of(i_row), stick_of(r_row), p.release_threshold)) return TARN_DECIDE_ROLLBACK;
    if (hooks != nullptr && hooks->release_gate != nullptr && hooks->release_gate(hooks->user))
        return TARN_DECIDE_RELEASE_GATED;
    // Judged without the allowance, so the threshold is release_threshold and the digital
    // exemptions do not apply.
    return significant(i_row, r_row, false, p) ? TARN_DECIDE_ROLLBACK : TARN_DECIDE_INSIGNIFICANT;
}

}  // namespace

extern "C" {

void tarn_input_contract_params_init_defaults(TarnInputContractParams* params) {
    if (params != nullptr) *params = defaults();
}

int tarn_input_contract_stick_replace_decide(const TarnContractRow* invented, const TarnContractRow* real,
                                             int invented_flag, const TarnInputContractParams* params,
                                             const TarnInputContractHooks* hooks) {
    if (invented == nullptr || real == nullptr) return TARN_DECIDE_ROLLBACK;
    const TarnInputContractParams& p = or_defaults(params);
    const bool same_buttons = invented->buttons == real->buttons;
    // The tick is part of identity: equal input under different ticks goes on to the later tests.
    if (invented->tick == real->tick && same_buttons && invented->stick_x == real->stick_x &&
        invented->stick_y == real->stick_y) {
        // A hook that answers true turns class 2 into class 1, which asks for a rollback although
        // nothing differs.
        if (hooks != nullptr && invented->invented && hooks->identical_invented != nullptr &&
            hooks->identical_invented(hooks->user, invented->tick, invented_flag, &p))
            return TARN_DECIDE_IDENTICAL_HOOKED;
        return TARN_DECIDE_IDENTICAL;
    }
    if (hooks != nullptr && same_buttons && hooks->same_buttons != nullptr &&
        hooks->same_buttons(hooks->user, invented->tick, invented_flag, &p))
        return TARN_DECIDE_SAME_BUTTONS;
    // The caller's flag picks the path; the invented field of the row is not consulted for it.
    return invented_flag ? decide_sticks(*invented, *real, p, hooks) : decide_released(*invented, *real, p, hooks);
}

int tarn_input_contract_correction_is_significant(const TarnContractRow* invented, const TarnContractRow* real,
                                                  int allowance_flag, const TarnInputContractParams* params) {
    // A missing row counts as significant, in line with the decision above, which answers
    // rollback.
    if (invented == nullptr || real == nullptr) return 1;
    return significant(*invented, *real, allowance_flag != 0, or_defaults(params)) ? 1 : 0;
}

int tarn_input_contract_classify_correction(const TarnContractRow* before, const TarnContractRow* after,
                                            const TarnInputContractParams* params) {
    if (before == nullptr || after == nullptr || before->buttons != after->buttons) return TARN_CORRECTION_BUTTONS;
    const TarnInputContractParams& p = or_defaults(params);
    const Stick b = stick_of(*before);
    const Stick a = stick_of(*after);
    if (release(b, a, p.release_threshold)) return TARN_CORRECTION_RELEASE;
    // With the default allowance of 14, a change from (10, 0) to (20, 0) is a press, but one to
    // (13, 0) falls through to the dead-zone test and becomes other.
    if (within(b, p.invented_allowance) && !within(a, p.invented_allowance)) return TARN_CORRECTION_PRESS;
    if (within(b, p.dead_zone) || within(a, p.dead_zone)) return TARN_CORRECTION_OTHER;
    if (is_digital(b, p.digital_value) || is_digital(a, p.digital_value)) return TARN_CORRECTION_OTHER;
    if (!same_intent(b, a, p)) return TARN_CORRECTION_OTHER;
    const int64_t dx = mag(b.x - a.x);
    const int64_t dy = mag(b.y - a.y);
    // The dash gate plays no part in these classes: 55 to 56 is tiny here, while decide_sticks
    // rolls it back.
    if (p.tiny_change != 0 && dx <= p.tiny_change && dy <= p.tiny_change) return TARN_CORRECTION_TINY;
    if (p.tiny_change < p.small_change && dx <= p.small_change && dy <= p.small_change) return TARN_CORRECTION_SMALL;
    return TARN_CORRECTION_OTHER;
}

int tarn_input_contract_stick_replace_is_release(const TarnContractRow* invented, const TarnContractRow* real,
                                                 int threshold) {
    if (invented == nullptr || real == nullptr) return 0;
    return release(stick_of(*invented), stick_of(*real), threshold) ? 1 : 0;
}

int tarn_input_contract_stick_same_analog_intent(int x1, int y1, int x2, int y2,
                                                 const TarnInputContractParams* params) {
    return same_intent({x1, y1}, {x2, y2}, or_defaults(params)) ? 1 : 0;
}

// Applies to one stick the two conditions same_intent places on both: outside the dead zone and no
// axis at the digital value.
int tarn_input_contract_stick_looks_analog(int x, int y, const TarnInputContractParams* params) {
    const TarnInputContractParams& p = or_defaults(params);
    if (within({x, y}, p.dead_zone)) return 0;
    return is_digital({x, y}, p.digital_value) ? 0 : 1;
}

int tarn_input_contract_stick_dash_gate_disagree_x(int x1, int x2, const TarnInputContractParams* params) {
    return dash_gate_disagree(x1, x2, or_defaults(params)) ? 1 : 0;
}

}  // extern "C"
