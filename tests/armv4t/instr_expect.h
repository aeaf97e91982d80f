// Expected decoder records written as field lists, for the decoder tests and the decode corpus:
//   "op=ldr rd=0 mem_base=1 pre_index up offset_imm=4"
// A bare name sets the field to 1; every field not named is zero, except pc, thumb and raw,
// which come from the word under test, and cond, which is `always` unless named. Shorthands:
//   op=<mnemonic>  cond=<eq..le|nv|always>  target=. / .+N / .-N (relative to pc)
//   op2=#imm (carry unchanged; name op2.imm_carry after it to override)  op2=r2  op2=r2,lsl#3
//   op2=r2,asr,r4 (by register)  op2=r2,rrx  offset=r2,lsl#3  reg_list={r0-r3,r14}
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "armv4t/format.h"
#include "armv4t/instr.h"

namespace armv4t {

// Turns a textual field list into a full decoder record and explains how two records differ.
// decodes_as drives it: parse_expectation reads the list word by word, trying apply_shorthand
// first and the field table second, and the result is compared whole with the decoder's record.
// The same table of named getters and setters serves parsing, the difference report and gtest's
// printing, so a field has one spelling in all three. Words apply from left to right, and a later
// one overrides an earlier one.
struct InstrField {
    const char* name;
    u32 (*get)(const Instr&);
    void (*set)(Instr&, u32);
};

// The path itself becomes the name, so nested fields are written with their dot, as in op2.rm.
// Values travel as u32 and the setter casts them to the field's own type, which lets enums and
// narrow integers share one signature but narrows an oversized number without an error.
#define ARMV4T_FIELD(path)                                                     \
    InstrField {                                                               \
        #path, [](const Instr& r) { return static_cast<u32>(r.path); },        \
            [](Instr& r, u32 v) { r.path = static_cast<decltype(r.path)>(v); } \
    }

// Built once on first use; its order is the order of the printed fields. A field added to Instr
// needs an entry here, or lists cannot name it and a mismatch in it alone prints no differing
// line.
inline const std::vector<InstrField>& instr_fields() {
    static const std::vector<InstrField> fields = {
        ARMV4T_FIELD(pc), ARMV4T_FIELD(thumb), ARMV4T_FIELD(raw), ARMV4T_FIELD(cond),
        ARMV4T_FIELD(op), ARMV4T_FIELD(set_flags), ARMV4T_FIELD(rd), ARMV4T_FIELD(rn),
        ARMV4T_FIELD(rs), ARMV4T_FIELD(rm), ARMV4T_FIELD(op2.is_reg), ARMV4T_FIELD(op2.imm),
        ARMV4T_FIELD(op2.imm_carry), ARMV4T_FIELD(op2.rm), ARMV4T_FIELD(op2.shift),
        ARMV4T_FIELD(op2.shift_by_reg), ARMV4T_FIELD(op2.shift_amount), ARMV4T_FIELD(mem_base),
        ARMV4T_FIELD(pre_index), ARMV4T_FIELD(up), ARMV4T_FIELD(writeback),
        ARMV4T_FIELD(byte_access), ARMV4T_FIELD(offset_is_reg), ARMV4T_FIELD(offset_imm),
        ARMV4T_FIELD(offset_rm), ARMV4T_FIELD(offset_shift), ARMV4T_FIELD(offset_shift_amount),
        ARMV4T_FIELD(block_base), ARMV4T_FIELD(block_pre), ARMV4T_FIELD(block_up),
        ARMV4T_FIELD(block_user), ARMV4T_FIELD(block_writeback), ARMV4T_FIELD(block_load),
        ARMV4T_FIELD(reg_list), ARMV4T_FIELD(target), ARMV4T_FIELD(link), ARMV4T_FIELD(exchange),
        ARMV4T_FIELD(aux_imm), ARMV4T_FIELD(psr_mask), ARMV4T_FIELD(use_spsr),
        ARMV4T_FIELD(writes_pc), ARMV4T_FIELD(is_call), ARMV4T_FIELD(is_return),
        ARMV4T_FIELD(indirect), ARMV4T_FIELD(pc_from_data), ARMV4T_FIELD(undefined),
    };
    return fields;
}
#undef ARMV4T_FIELD

namespace expect_detail {

// Accepts a plain number or a pc-relative one: with pc 0x08000000, ".+8" gives 0x08000008. Sums
// wrap at 32 bits. On failure `out` may already have been written, so callers must go by the
// return value.
inline bool parse_number(std::string_view text, u32 pc, u32& out) {
    if (text == ".") return out = pc, true;
    if (text.starts_with(".+") || text.starts_with(".-")) {
        u32 delta = 0;
        if (!parse_number(text.substr(2), pc, delta)) return false;
        out = text[1] == '+' ? pc + delta : pc - delta;
        return true;
    }
    // strtoul needs a terminated string, which a view does not promise. Base 0 takes 0x as hex and
    // a leading 0 as octal; the return line rejects empty text and trailing characters.
    const std::string s(text);
    char* end = nullptr;
    out = static_cast<u32>(std::strtoul(s.c_str(), &end, 0));
    return !s.empty() && *end == '\0';
}

// The index in kNames is the stored shift code, so rrx at 4 has to agree with kShiftRrx, which
// parse_shifted_reg compares it with.
inline bool parse_shift_kind(std::string_view text, u8& out) {
    constexpr std::string_view kNames[] = {"lsl", "lsr", "asr", "ror", "rrx"};
    for (u8 k = 0; k < 5; ++k)
        if (text == kNames[k]) return out = k, true;
    return false;
}

inline bool parse_reg(std::string_view text, u8& out) {
    u32 n = 0;
    if (!text.starts_with('r') || !parse_number(text.substr(1), 0, n) || n > 15) return false;
    out = static_cast<u8>(n);
    return true;
}

// "r2", "r2,lsl#3", "r2,asr,r4", "r2,rrx": register, shift kind, amount, by-register flag.
struct ShiftedReg {
    // `amount` holds a register number instead of a count when by_reg is 1.
    u8 rm = 0, shift = 0, amount = 0, by_reg = 0;
};
// "r2,asr,r4" gives rm 2, shift 2, amount 4 and by_reg 1. Amounts are written as the record stores
// them, so LSR #32 is lsr#0.
inline bool parse_shifted_reg(std::string_view text, ShiftedReg& out) {
    const std::size_t comma = text.find(',');
    if (!parse_reg(text.substr(0, comma), out.rm)) return false;
    if (comma == std::string_view::npos) return true;
    std::string_view rest = text.substr(comma + 1);
    if (!parse_shift_kind(rest.substr(0, 3), out.shift)) return false;
    rest.remove_prefix(3);
    // Of the shift kinds, rrx alone may stand without an amount; "r2,lsl" is rejected.
    if (rest.empty()) return out.shift == kShiftRrx;
    u32 amount = 0;
    if (rest.starts_with(",")) return out.by_reg = 1, parse_reg(rest.substr(1), out.amount);
    if (!rest.starts_with("#") || !parse_number(rest.substr(1), 0, amount)) return false;
    out.amount = static_cast<u8>(amount);
    return true;
}

// Builds one bit per register: {r0-r3,r14} gives 0x400F, and {} gives 0. A range written high to
// low adds nothing.
inline bool parse_reg_list(std::string_view text, u16& out) {
    if (!text.starts_with('{') || !text.ends_with('}')) return false;
    text = text.substr(1, text.size() - 2);
    out = 0;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        u8 lo = 0, hi = 0;
        if (!parse_reg(item.substr(0, dash), lo)) return false;
        hi = lo;
        if (dash != std::string_view::npos && !parse_reg(item.substr(dash + 1), hi)) return false;
        for (unsigned r = lo; r <= hi; ++r) out = static_cast<u16>(out | (1u << r));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return true;
}

inline bool parse_named(std::string_view name, std::string_view value, u32 pc, u32& out) {
    if (name == "op") {
        for (u16 n = 0; n < kIrOpCount; ++n)
            if (value == ir_op_name(static_cast<IrOp>(n))) return out = n, true;
        return false;
    }
    if (name == "cond") {
        // Condition 14 is skipped because its text is empty and would match an empty value; it is
        // spelled "always" instead.
        for (u8 n = 0; n < 16; ++n)
            if (value == cond_text(static_cast<Cond>(n)) && n != 14) return out = n, true;
        return value == "always" && (out = 14, true);
    }
    // A value that is no shift name falls through to the number parser, so a raw code works as
    // well.
    if (name == "op2.shift" || name == "offset_shift") {
        u8 kind = 0;
        if (parse_shift_kind(value, kind)) return out = kind, true;
    }
    return parse_number(value, pc, out);
}

// The shorthands that set several fields at once.
inline bool apply_shorthand(std::string_view name, std::string_view value, Instr& r, bool& ok) {
    // Two results leave here: the return value says whether the name is a shorthand at all, and
    // `ok` whether its value could be read.
    ShiftedReg s;
    if (name == "op2" && value.starts_with('#')) {
        ok = parse_number(value.substr(1), 0, r.op2.imm);
        r.op2.is_reg = 0;
        r.op2.imm_carry = kCarryUnchanged;
    } else if (name == "op2") {
        ok = parse_shifted_reg(value, s);
        r.op2.is_reg = 1;
        r.op2.rm = s.rm;
        r.op2.shift = s.shift;
        r.op2.shift_amount = s.amount;
        r.op2.shift_by_reg = s.by_reg;
    } else if (name == "offset") {
        // A memory offset has no by-register shift field, so that form is refused.
        ok = parse_shifted_reg(value, s) && !s.by_reg;
        r.offset_is_reg = 1;
        r.offset_rm = s.rm;
        r.offset_shift = s.shift;
        r.offset_shift_amount = s.amount;
    } else if (name == "reg_list") {
        ok = parse_reg_list(value, r.reg_list);
    } else {
        return false;
    }
    return true;
}

}  // namespace expect_detail

// Builds the record that a decoder must produce for `raw` at `pc` from a field list.
inline bool parse_expectation(std::string_view text, u32 raw, u32 pc, bool thumb, Instr& out,
                              std::string& error) {
    // Starts from zero so that a field the list forgets is still compared, and a nonzero value in
    // it fails the test.
    Instr r{};
    r.pc = pc;
    r.thumb = thumb ? 1 : 0;
    r.raw = raw;
    r.cond = Cond::always;
    std::istringstream words{std::string(text)};
    // Words are split at whitespace, so a value such as a register list must contain no spaces.
    for (std::string word; words >> word;) {
        const std::size_t eq = word.find('=');
        // Both views point into `word` and are valid for this pass of the loop only.
        const std::string_view name = std::string_view(word).substr(0, eq);
        const std::string_view value =
            eq == std::string::npos ? std::string_view("1") : std::string_view(word).substr(eq + 1);
        bool ok = true;
        if (!expect_detail::apply_shorthand(name, value, r, ok)) {
            const InstrField* field = nullptr;
            for (const auto& f : instr_fields())
                if (name == f.name) field = &f;
            u32 v = 0;
            ok = field != nullptr && expect_detail::parse_named(name, value, pc, v);
            if (ok) field->set(r, v);
        }
        if (!ok) {
            // `out` is assigned after the whole list has been read, so a bad word leaves the
            // caller's record untouched.
            error = "cannot read '" + word + "'";
            return false;
        }
    }
    out = r;
    return true;
}

// The fields in which two records differ, as "name: want X, got Y" lines.
inline std::string instr_diff(const Instr& want, const Instr& got) {
    std::ostringstream out;
    for (const auto& f : instr_fields())
        if (f.get(want) != f.get(got))
            out << "  " << f.name << ": want 0x" << std::hex << f.get(want) << ", got 0x"
                << f.get(got) << std::dec << "\n";
    return out.str();
}

// gtest prints records as their text and their nonzero fields.
inline void PrintTo(const Instr& r, std::ostream* os) {
    *os << "{" << format_ir(r) << " |";
    // Zero fields are left out, so condition eq (0) shows in the text before the bar but not in
    // the list.
    for (const auto& f : instr_fields())
        if (f.get(r) != 0) *os << " " << f.name << "=0x" << std::hex << f.get(r) << std::dec;
    *os << "}";
}

// Decoder output checked against a field list, with the differing fields in the message.
inline ::testing::AssertionResult decodes_as(const Instr& got, std::string_view fields) {
    // Raw word, pc and state are copied from the record under test, so this check cannot find an
    // error in them; decoder_properties_test.cpp compares them separately.
    Instr want;
    std::string error;
    // An unreadable list fails with its own message, so a typing mistake is not taken for a
    // decoder mismatch.
    if (!parse_expectation(fields, got.raw, got.pc, got.thumb != 0, want, error))
        return ::testing::AssertionFailure() << "bad expectation: " << error;
    if (want == got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << format_ir(got) << "\n" << instr_diff(want, got);
}

}  // namespace armv4t
