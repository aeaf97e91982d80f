// The input contract, a table per rule. Defaults throughout unless a case says otherwise: release
// 12, invented allowance 14, tiny 3, small 12, dead zone 12, direction 8, side 4, magnitude 40,
// dash gate 56, digital 85.
#include "netcode/tarn_input_contract.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Checks the rules that compare an invented input row with the real one that arrives later. The
// tables build their rows from Stick pairs through row(), and the loops hand them to the contract
// function under test and compare the bare result code. The decision function is tested first,
// without hooks and then with hooks that answer from flags; the significance, classification,
// release and stick rules follow by themselves. Many cases come in pairs on either side of a
// limit, so a changed default or a changed comparison shows up as a named case through
// SCOPED_TRACE.
struct Stick {
    int x;
    int y;
};

// The defaults describe an invented row at tick 10 without buttons. The decision tables pass 0 as
// the third argument for real rows, and two rows built with the same tick differ only in what the
// case spells out. Stick values are narrowed to a signed byte, so cases must stay within -128 to
// 127.
TarnContractRow row(Stick s, uint16_t buttons = 0, uint8_t invented = 1, uint32_t tick = 10) {
    TarnContractRow r{};
    r.tick = tick;
    r.buttons = buttons;
    r.stick_x = static_cast<int8_t>(s.x);
    r.stick_y = static_cast<int8_t>(s.y);
    r.invented = invented;
    return r;
}

TarnInputContractParams defaults() {
    TarnInputContractParams p;
    tarn_input_contract_params_init_defaults(&p);
    return p;
}

// Compares the whole struct as bytes with eleven int32 values in declaration order, 44 bytes in
// all. Adding, removing or reordering a field fails here even if each default keeps its value, so
// the list must change together with the struct.
TEST(input_history_contract, Defaults) {
    const TarnInputContractParams p = defaults();
    const int32_t expect[] = {12, 14, 3, 12, 12, 8, 14, 4, 40, 56, 85};
    EXPECT_EQ(sizeof p, sizeof expect);
    EXPECT_EQ(std::memcmp(&p, expect, sizeof expect), 0);
}

// One call of the decision function and its result code. Without hooks the table sees 0, 2, 5, 6
// and 9; the codes 1, 3, 4, 7 and 8 turn up only in the table with hooks.
struct DecideCase {
    const char* what;
    TarnContractRow invented;
    TarnContractRow real;
    int flag;
    int expect;
};

// Without hooks, as this program's driver calls it (flag 1, invented rows) and beyond.
const DecideCase kDecideWithoutHooks[] = {
    {"identical rows", row({0, 0}, 5), row({0, 0}, 5, 0), 1, 2},
    {"buttons differ", row({0, 0}, 5), row({0, 0}, 4, 0), 1, 0},
    {"(40,0) to (42,1), invented, flag set", row({40, 0}), row({42, 1}, 0, 0), 1, 0},
    {"the same, not invented: tiny", row({40, 0}, 0, 0), row({42, 1}, 0, 0), 1, 5},
    {"not invented, 10 and 5 apart: small", row({40, 0}, 0, 0), row({50, 5}, 0, 0), 1, 6},
    {"not invented, only the tick differs: tiny", row({40, 0}, 0, 0, 9), row({40, 0}, 0, 0, 10), 1, 5},
    {"not invented, 20 apart", row({40, 20}, 0, 0), row({40, 40}, 0, 0), 1, 0},
    {"flag set, release", row({40, 40}, 0, 0), row({5, 5}, 0, 0), 1, 0},
    {"flag set, invented stick in the dead zone", row({5, 0}, 0, 0), row({40, 0}, 0, 0), 1, 0},
    {"flag set, real stick in the dead zone", row({40, 0}, 0, 0), row({12, 12}, 0, 0), 1, 0},
    {"flag set, digital stick", row({85, 20}, 0, 0), row({80, 20}, 0, 0), 1, 0},
    {"flag set, other intent", row({40, 0}, 0, 0), row({-40, 0}, 0, 0), 1, 0},
    {"flag set, dash gate crossed", row({40, 0}, 0, 0), row({56, 0}, 0, 0), 1, 0},
    {"no flag, insignificant", row({40, 0}), row({42, 1}, 0, 0), 0, 9},
    {"no flag, significant", row({40, 0}), row({60, 0}, 0, 0), 0, 0},
    {"no flag, release", row({40, 0}), row({0, 0}, 0, 0), 0, 0},
    {"no flag, buttons differ", row({40, 0}, 1), row({40, 1}, 0, 0), 0, 0},
};

// With the flag set, a row that is not invented is judged by distance: 2 and 1 apart is within the
// tiny limit 3 and gives 5, 10 and 5 apart is within the small limit 12 and gives 6, and 20 apart
// gives 0. An invented row gets 0 even for the tiny step, since no hook vouches for it. The tick
// is part of being identical: rows that differ in nothing else give 5, not 2.
TEST(input_history_contract, DecideWithoutHooks) {
    for (const auto& c : kDecideWithoutHooks) {
        SCOPED_TRACE(c.what);
        const TarnInputContractParams p = defaults();
        EXPECT_EQ(tarn_input_contract_stick_replace_decide(&c.invented, &c.real, c.flag, &p, nullptr), c.expect);
        // The same case with null parameters must agree, which pins null as meaning the defaults.
        EXPECT_EQ(tarn_input_contract_stick_replace_decide(&c.invented, &c.real, c.flag, nullptr, nullptr), c.expect);
    }
    // A null row gives 0 and is not read, even with the flag set and neither parameters nor hooks.
    const TarnContractRow r = row({0, 0});
    EXPECT_EQ(tarn_input_contract_stick_replace_decide(nullptr, &r, 1, nullptr, nullptr), 0);
}

// Hooks answering from flags, recording that they were asked.
struct HookAnswers {
    // All answers start as no, so a case names just the hooks that say yes.
    bool identical = false, same_buttons = false, small = false, reject = false, medium = false, release = false;
};

// The hooks keep a pointer to the caller's answers, so those must outlive the returned struct. The
// lambdas capture nothing because the fields are plain function pointers; the answers reach them
// through the user pointer.
TarnInputContractHooks hooks_for(HookAnswers& a, bool with_medium = true) {
    TarnInputContractHooks h{};
    h.user = &a;
    h.identical_invented = [](void* u, uint32_t, int, const TarnInputContractParams*) {
        return static_cast<HookAnswers*>(u)->identical ? 1 : 0;
    };
    h.same_buttons = [](void* u, uint32_t, int, const TarnInputContractParams*) {
        return static_cast<HookAnswers*>(u)->same_buttons ? 1 : 0;
    };
    h.small_delta = [](void* u, int, int, int, int) { return static_cast<HookAnswers*>(u)->small ? 1 : 0; };
    h.reject = [](void* u) { return static_cast<HookAnswers*>(u)->reject ? 1 : 0; };
    // Left out, the field stays null from the value initialisation above. That is a different case
    // from a hook that is present and says no.
    if (with_medium) h.medium_delta = [](void* u) { return static_cast<HookAnswers*>(u)->medium ? 1 : 0; };
    h.release_gate = [](void* u) { return static_cast<HookAnswers*>(u)->release ? 1 : 0; };
    return h;
}

// The order of the rules shows in the cases. Reject beats medium when both say yes, giving 0. A
// medium yes still needs the small limit: 40 to 52 is 12 apart and gives 7, 40 to 53 is 13 apart
// and gives 0. Without the flag, the release gate decides between 8 and 9 for the same pair of
// sticks.
TEST(input_history_contract, DecideWithHooks) {
    struct Case {
        const char* what;
        HookAnswers answers;
        bool with_medium;
        TarnContractRow invented;
        TarnContractRow real;
        int flag;
        int expect;
    };
    const Case kCases[] = {
        {"identical, invented, hook says so", {.identical = true}, true, row({0, 0}), row({0, 0}, 0, 0), 1, 1},
        {"identical, not invented: the hook is not asked", {.identical = true}, true, row({0, 0}, 0, 0),
         row({0, 0}, 0, 0), 1, 2},
        {"same buttons, hook says so", {.same_buttons = true}, true, row({40, 0}), row({60, 0}, 0, 0), 1, 3},
        {"small delta", {.small = true}, true, row({40, 0}), row({42, 1}, 0, 0), 1, 4},
        {"reject", {.reject = true, .medium = true}, true, row({40, 0}), row({42, 1}, 0, 0), 1, 0},
        {"medium delta within the small limit", {.medium = true}, true, row({40, 0}), row({52, 0}, 0, 0), 1, 7},
        {"medium delta past the small limit", {.medium = true}, true, row({40, 0}), row({53, 0}, 0, 0), 1, 0},
        {"invented without a medium hook", {}, false, row({40, 0}), row({42, 1}, 0, 0), 1, 0},
        {"not invented, hooks all no: tiny", {}, true, row({40, 0}, 0, 0), row({42, 1}, 0, 0), 1, 5},
        {"no flag, release gate", {.release = true}, true, row({40, 0}), row({42, 1}, 0, 0), 0, 8},
        {"no flag, gate no", {}, true, row({40, 0}), row({42, 1}, 0, 0), 0, 9},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A copy, because the case is const and the hooks take a changeable reference. It lives
        // until the end of the loop body, past the call that uses it.
        HookAnswers answers = c.answers;
        const TarnInputContractHooks h = hooks_for(answers, c.with_medium);
        EXPECT_EQ(tarn_input_contract_stick_replace_decide(&c.invented, &c.real, c.flag, nullptr, &h), c.expect);
    }
}

// The allowance argument raises the limit from 12 to 14. Going from (5,5) to (13,0) is significant
// against 12 and not against 14, while 26 on y is too far even with the allowance. Away from
// neutral, 11 apart is insignificant and 13 apart is significant. For a digital x that settles,
// the border lies between 25 and 26.
TEST(input_history_contract, Significance) {
    struct Case {
        const char* what;
        TarnContractRow invented;
        TarnContractRow real;
        int allowance;
        int expect;
    };
    const Case kCases[] = {
        {"buttons differ", row({0, 0}, 1), row({0, 0}, 2), 0, 1},
        {"digital y settling nearby, with allowance", row({0, 85}), row({0, 20}), 1, 0},
        {"the same without allowance", row({0, 85}), row({0, 20}), 0, 1},
        {"digital x settling to 25", row({85, 0}), row({25, 0}), 1, 0},
        {"digital x settling to 26", row({85, 0}), row({26, 0}), 1, 1},
        {"opposite sides past 4", row({10, 0}), row({-10, 0}), 0, 1},
        {"near neutral to 13, allowance 12", row({5, 5}), row({13, 0}), 0, 1},
        {"near neutral to 13, allowance 14", row({5, 5}), row({13, 0}), 1, 0},
        {"near neutral to 26 on y", row({5, 5}), row({0, 26}), 1, 1},
        {"11 apart", row({30, 30}), row({41, 30}), 0, 0},
        {"13 apart", row({30, 30}), row({43, 30}), 0, 1},
        {"past the magnitude limit", row({20, 20}), row({20, -25}), 1, 1},
        {"both neutral", row({0, 0}), row({0, 0}), 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const TarnInputContractParams p = defaults();
        EXPECT_EQ(tarn_input_contract_correction_is_significant(&c.invented, &c.real, c.allowance, &p), c.expect);
    }
    TarnInputContractParams zero = defaults();
    // At a limit of 0 the step from 30 to 31 counts, yet equal rows still do not, so the
    // comparison has to be strict.
    zero.release_threshold = 0;
    const TarnContractRow a = row({30, 30});
    const TarnContractRow b = row({31, 30});
    EXPECT_EQ(tarn_input_contract_correction_is_significant(&a, &b, 0, &zero), 1); // allowance 0: any difference
    EXPECT_EQ(tarn_input_contract_correction_is_significant(&a, &a, 0, &zero), 0);
}

// The codes are 1 for a release, 2 for a press, 3 for tiny, 4 for small and 5 for the rest.
// Earlier rules win over distance: (13,0) to (12,12) enters the dead zone and is a release, and 85
// to 80 is only 5 apart but gives 5 because the stick is digital.
TEST(input_history_contract, Classification) {
    struct Case {
        const char* what;
        Stick before;
        Stick after;
        int expect;
    };
    const Case kCases[] = {
        {"release to neutral", {40, 0}, {0, 0}, 1},
        {"release by more than the threshold", {40, 0}, {27, 0}, 1},
        {"press from neutral", {5, 0}, {30, 0}, 2},
        {"from the dead zone, no press", {3, 3}, {10, 0}, 5},
        {"into the dead zone is a release", {13, 0}, {12, 12}, 1},
        {"digital", {85, 0}, {80, 0}, 5},
        {"other intent", {40, 0}, {-40, 0}, 5},
        {"tiny", {40, 0}, {42, 2}, 3},
        {"just past the dead zone, tiny", {13, 0}, {14, 0}, 3},
        {"small", {40, 0}, {50, 0}, 4},
        {"large", {40, 0}, {60, 0}, 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const TarnContractRow b = row(c.before);
        const TarnContractRow a = row(c.after);
        EXPECT_EQ(tarn_input_contract_classify_correction(&b, &a, nullptr), c.expect);
    }
    // Differing buttons give 0 although the stick has not moved at all.
    const TarnContractRow b = row({40, 0}, 1);
    const TarnContractRow a = row({40, 0}, 2);
    EXPECT_EQ(tarn_input_contract_classify_correction(&b, &a, nullptr), 0);
    // With both limits at 3 no distance is left for the small class. The step from 40 to 50 gave 4
    // in the table above and now gives 5.
    TarnInputContractParams equal_limits = defaults();
    equal_limits.small_change = equal_limits.tiny_change;
    const TarnContractRow s1 = row({40, 0});
    const TarnContractRow s2 = row({50, 0});
    EXPECT_EQ(tarn_input_contract_classify_correction(&s1, &s2, &equal_limits), 5);
}

// The threshold is passed directly here, not through the parameters. The cases measure a stick by
// its larger axis: (0,-60) to (20,20) shrinks from 60 to 20 and is a release. The shrinking must
// exceed the threshold, so with 12 a move from 40 to 27 counts and one from 40 to 28 does not. A
// stick already inside the threshold cannot be released again.
TEST(input_history_contract, ReleaseTest) {
    struct Case {
        const char* what;
        Stick invented;
        Stick real;
        int threshold;
        int expect;
    };
    const Case kCases[] = {
        {"invented already released", {12, -12}, {0, 0}, 12, 0},
        {"real released", {40, 0}, {12, 0}, 12, 1},
        {"smaller by more than the threshold", {40, 0}, {27, 0}, 12, 1},
        {"smaller by exactly the threshold", {40, 0}, {28, 0}, 12, 0},
        {"y counts too", {0, -60}, {20, 20}, 12, 1},
        {"threshold 0: only a centred stick", {1, 0}, {0, 0}, 0, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const TarnContractRow i = row(c.invented);
        const TarnContractRow r = row(c.real);
        EXPECT_EQ(tarn_input_contract_stick_replace_is_release(&i, &r, c.threshold), c.expect);
    }
}

TEST(input_history_contract, StickTests) {
    const TarnInputContractParams p = defaults();
    // A digital value or dash gate of 0 switches that rule off, so this set shows which results
    // depend on them.
    TarnInputContractParams plain = p;
    plain.digital_value = 0;
    plain.dash_gate = 0;
    struct Case {
        const char* what;
        Stick a;
        Stick b;
        int intent;
        int a_analog;
        int gate;
    };
    const Case kCases[] = {
        {"same direction", {40, 0}, {42, 1}, 1, 1, 0},
        {"opposite x", {40, 0}, {-40, 0}, 0, 1, 0},
        {"small opposite y still agrees", {40, 5}, {40, -5}, 1, 1, 0},
        {"opposite y", {40, 20}, {40, -20}, 0, 1, 0},
        {"dead zone", {5, 5}, {40, 0}, 0, 0, 0},
        {"digital", {85, 20}, {40, 20}, 0, 0, 1},
        {"negative digital", {-85, 20}, {-40, 20}, 0, 0, 1},
        {"x below the direction minimum", {7, 40}, {-7, 40}, 1, 1, 0},
        {"one side of the gate each", {56, 0}, {20, 0}, 1, 1, 1},
        {"beyond the gate, opposite", {60, 0}, {-60, 0}, 0, 1, 1},
        {"beyond the gate, same side", {60, 0}, {70, 0}, 1, 1, 0},
    };
    // Each pair goes through three separate tests, with the analog one asked about the first stick
    // alone. A y of 5 against -5 stays under the direction minimum 8 and does not break the
    // intent, while 20 against -20 does. The gate value itself counts as beyond: 56 and 20
    // disagree, 60 and 70 agree, and 60 and -60 disagree because the sides differ.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tarn_input_contract_stick_same_analog_intent(c.a.x, c.a.y, c.b.x, c.b.y, &p), c.intent);
        EXPECT_EQ(tarn_input_contract_stick_looks_analog(c.a.x, c.a.y, &p), c.a_analog);
        EXPECT_EQ(tarn_input_contract_stick_dash_gate_disagree_x(c.a.x, c.b.x, &p), c.gate);
        EXPECT_EQ(tarn_input_contract_stick_dash_gate_disagree_x(c.a.x, c.b.x, &plain), 0); // gate off
    }
    EXPECT_EQ(tarn_input_contract_stick_looks_analog(85, 0, &plain), 1); // digital rule off
    EXPECT_EQ(tarn_input_contract_stick_same_analog_intent(85, 20, 40, 20, &plain), 1);
    // Plain ints outside a byte, and any thresholds, are arithmetic, not faults.
    TarnInputContractParams wild = p;
    // INT32_MIN has no positive counterpart in 32 bits, so negating it as an int, or subtracting
    // it from a large one, would overflow, which is undefined for signed values.
    wild.dead_zone = INT32_MIN;
    wild.digital_value = INT32_MIN;
    EXPECT_EQ(tarn_input_contract_stick_looks_analog(INT32_MIN, INT32_MAX, &wild), 0);
    // The extremes lie beyond the gate on opposite sides, so they disagree just as 60 and -60 do.
    EXPECT_EQ(tarn_input_contract_stick_dash_gate_disagree_x(INT32_MIN, INT32_MAX, &p), 1);
}

}  // namespace
