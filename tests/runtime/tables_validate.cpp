// tables_validate: the generated-table validator accepts a well-formed set of tables (a BIOS
// address with an ARM and a THUMB entry included) and refuses each broken variant with a
// message naming its first bad record.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/types.h"
#include "runtime/table_validation.h"

namespace {

// Builds a small, well-formed set of generated tables, passes it through the validator, then
// breaks one detail at a time and looks for the message that names the bad record. The empty
// functions only supply distinct pointers: records that share a pointer belong to one function,
// which is how entries and the addresses inside them are tied together. The table set sorts its
// own index entries when it is built, and each broken case starts from a new set, so the damage of
// one case does not reach the next.
void f_iwram() {}
void f_thumb() {}
void f_arm() {}
void b_arm0() {}
void b_arm1() {}
void b_thumb() {}
void t_ram() {}

// A mid of 0 marks the entry of a function and 1 an address inside it. The pair of zeros fills the
// field before the function pointer, which no case varies.
constexpr DispatchEntry entry(u32 address, u8 thumb, u8 mid, void (*fn)()) { return {address, thumb, mid, {0, 0}, fn}; }

const u8 kThumbPair[4] = {0x01, 0x30, 0x02, 0x30};  // adds r0,#1 / adds r0,#2
const u8 kThumbOne[2] = {0x01, 0x30};               // adds r0,#1
const u8 kArm[8] = {0x01, 0x00, 0xA0, 0xE3, 0x1E, 0xFF, 0x2F, 0xE1};  // mov r0,#1 (live immediate) / bx lr
// Read as little-endian words, the first mask is 0xFFFFF000, which clears the twelve immediate
// bits of the mov: 0xE3A00001 is matched as 0xE3A00000. The second word is compared whole.
const u8 kArmMask[8] = {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Tables {
    // Addresses rise, and inside a function they step by one instruction: 4 bytes in ARM, 2 in
    // THUMB. So 0x08000100, 0x08000102 and 0x08000104 form one function without a gap.
    std::vector<DispatchEntry> dispatch = {
        entry(0x03000100, 0, 0, &f_iwram), entry(0x03000104, 0, 1, &f_iwram), entry(0x08000100, 1, 0, &f_thumb),
        entry(0x08000102, 1, 1, &f_thumb), entry(0x08000104, 1, 1, &f_thumb), entry(0x08000200, 0, 0, &f_arm),
        entry(0x08000204, 0, 1, &f_arm),
    };
    // Address 0x0100 stands here twice, first as ARM and then as THUMB, and the set is still
    // well-formed.
    std::vector<DispatchEntry> bios = {
        entry(0x0000, 0, 0, &b_arm0), entry(0x0004, 0, 1, &b_arm0), entry(0x0100, 0, 0, &b_arm1),
        entry(0x0100, 1, 0, &b_thumb), entry(0x0102, 1, 1, &b_thumb),
    };
    // The last template equals the first two bytes of the first one, so both have an index entry
    // with the same key and the tie-break on length is put to use.
    std::vector<RuntimeNativeRamTemplate> templates = {
        {kThumbPair, 4, 1, &t_ram, nullptr, nullptr},
        {kArm, 8, 0, &t_ram, nullptr, kArmMask},
        {kThumbOne, 2, 1, &t_ram, nullptr, nullptr},
    };
    std::vector<RuntimeNativeRamEntry> entries;
    // One symbol for each dispatch record whose mid is 0, in address order. The BIOS entries pass
    // without symbols.
    std::vector<GbaSymbolEntry> symbols = {
        {0x03000100, 0, "gf_afunc_03000100"}, {0x08000100, 0, "gf_tfunc_08000100"}, {0x08000200, 0, "gf_afunc_08000200"}};

    // There is one entry for each instruction of each template: key, template index, byte offset.
    // The shift by 13 is the usual shift by one plus the twelve cleared immediate bits, so 0xE3A00
    // stands for 0xE3A00000. The keys are 64 bits wide because a shifted ARM word needs 33.
    Tables() {
        // Keys written out: (instruction << 1) | thumb, the live immediate's cleared.
        entries = {
            {(u64{0x3001} << 1) | 1, 0, 0}, {(u64{0x3002} << 1) | 1, 0, 2}, {u64{0xE3A00} << 13, 1, 0},
            {u64{0xE12FFF1E} << 1, 1, 4},   {(u64{0x3001} << 1) | 1, 2, 0},
        };
        // Order is by key, then longer template first, then template index, then offset. Key
        // 0x6003 belongs to template 0 (4 bytes) and template 2 (2 bytes); the negated lengths -4
        // and -2 put template 0 ahead. The cast makes the length signed before it is negated.
        std::sort(entries.begin(), entries.end(), [this](const RuntimeNativeRamEntry& a, const RuntimeNativeRamEntry& b) {
            const auto order = [this](const RuntimeNativeRamEntry& x) {
                return std::make_tuple(x.key, -static_cast<s64>(templates[x.template_index].length), x.template_index,
                                       x.offset);
            };
            return order(a) < order(b);
        });
    }
    std::string validate() const { return vantle::validate_generated_tables({dispatch, bios, templates, entries, symbols}); }
    // Sorting moves the entries, so the cases find theirs by template and offset. A pair that is
    // not there gives the size of the list, one past the last valid index, so a case must name a
    // pair that exists.
    std::size_t entry_of(u32 template_index, u32 offset) const {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].template_index == template_index && entries[i].offset == offset) return i;
        }
        return entries.size();
    }
};

TEST(TablesValidate, WellFormedTablesPass) {
    const Tables tables;
    EXPECT_EQ(tables.validate(), "");
    EXPECT_EQ(tables.entries[0].template_index, 0u) << "the longer template comes first under a shared key";
}

TEST(TablesValidate, BrokenTablesNameTheirFirstBadRecord) {
    struct Broken {
        const char* name;
        std::function<void(Tables&)> breaks;
        std::string message;
    };
    // The number in parentheses depends on the table: an address for dispatch and symbol records,
    // the length for templates (66 is 0x42), the key for index entries (0x3001 in THUMB is
    // 0x6003). Swapping records 4 and 5 is reported at 5, because that is where the lower address
    // 0x08000104 follows 0x08000200.
    const std::vector<Broken> cases = {
        {"unsorted", [](Tables& t) { std::swap(t.dispatch[4], t.dispatch[5]); },
         "dispatch table record 5 (0x08000104): not sorted"},
        {"a cartridge address twice", [](Tables& t) { t.dispatch[6].address = 0x08000200; },
         "dispatch table record 6 (0x08000200): address listed twice"},
        {"a gap inside a function", [](Tables& t) { t.dispatch[4].address = 0x08000106; },
         "dispatch table record 4 (0x08000106): gap in the function entered at 0x08000100"},
        {"a mid entry before its entry", [](Tables& t) { t.dispatch[2].mid = 1; },
         "dispatch table record 2 (0x08000100): mid-function entry before its function entry"},
        {"a BIOS mid entry before its entry", [](Tables& t) { t.bios[0].mid = 1; },
         "BIOS dispatch table record 0 (0x00000000): mid-function entry"},
        {"a 66-byte template", [](Tables& t) { t.templates[0].length = 66; },
         "templates record 0 (0x00000042): length 66 outside 2 to 64 bytes"},
        {"a ragged ARM template", [](Tables& t) { t.templates[1].length = 6; },
         "templates record 1 (0x00000006): length 6 is not a whole number of instructions"},
        {"misordered index entries", [](Tables& t) { std::swap(t.entries[0], t.entries[1]); },
         "template index record 1 (0x00006003): out of order"},
        {"a key not matching the bytes",
         [](Tables& t) { t.entries[t.entry_of(0, 2)].key = (u64{0x3003} << 1) | 1; },
         "key does not match the bytes at offset 2 of template 0"},
        {"a masked ARM key written unmasked",
         [](Tables& t) { t.entries[t.entry_of(1, 0)].key = u64{0xE3A00001} << 1; },
         "key does not match the bytes at offset 0 of template 1"},
        {"an instruction without an index entry", [](Tables& t) { t.entries.erase(t.entries.begin() + t.entry_of(0, 2)); },
         "templates record 0 (0x00000004): instruction at offset 2 has no index entry"},
        {"a symbol off a function entry", [](Tables& t) { t.symbols[1].address = 0x08000102; },
         "symbol map record 1 (0x08000102): not at a function entry"},
        {"a function entry without a symbol", [](Tables& t) { t.symbols.pop_back(); },
         "dispatch table record 5 (0x08000200): function entry without a symbol"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables;
        c.breaks(tables);
        const std::string message = tables.validate();
        // A substring is enough, since the key cases leave out the record number, which depends on
        // where sorting put the entry.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

}  // namespace
