// The decode corpus: real assembler output for every instruction class and addressing form in
// both states, checked against the record written beside each source line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/instr_expect.h"
#include "armv4t/thumb_decoder.h"
#include "support/test_files.h"

namespace armv4t {
namespace {

// Runs both decoders over assembled code and compares each instruction with the record in its
// source comment. read_corpus collects the lines that emit code, and check_corpus walks them and
// the binary in step. Only the running offset ties the two together, so a line wrongly kept or
// skipped shifts all that follow. This base is the address given to the first byte.
constexpr u32 kCorpusBase = 0x0800'0000;

// One source line that emits code: its text and the records it must decode to.
struct CorpusLine {
    int number = 0;
    std::string code;
    // One record per decoded unit, in order; a Thumb BL is two halfwords and needs two.
    std::vector<std::string> records;
};

// Text that is all blanks gives an empty string, which read_corpus uses to skip lines.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") + 1 - first);
}

// Instructions and .word/.hword lines emit code; labels, other directives and comments do not.
std::vector<CorpusLine> read_corpus(const std::filesystem::path& path) {
    std::vector<CorpusLine> lines;
    std::ifstream in(path);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        const auto at = text.find('@');
        const std::string code = trim(text.substr(0, at));
        if (code.empty() || code.back() == ':') continue;
        if (code[0] == '.' && !code.starts_with(".word") && !code.starts_with(".hword")) continue;
        CorpusLine line{number, code, {}};
        std::string comment = at == std::string::npos ? "" : text.substr(at + 1);
        // Splits at each bar, and the last piece is added after the loop. A line without '@' thus
        // gets one empty record, which check_corpus rejects.
        for (std::size_t bar; (bar = comment.find('|')) != std::string::npos;) {
            line.records.push_back(trim(comment.substr(0, bar)));
            comment.erase(0, bar + 1);
        }
        line.records.push_back(trim(comment));
        lines.push_back(std::move(line));
    }
    return lines;
}

void check_corpus(const std::string& name, bool thumb) {
    const auto source = std::filesystem::path(VANTLE_DECODE_CORPUS_SOURCE_DIR) / (name + ".s");
    const auto binary = std::filesystem::path(VANTLE_DECODE_CORPUS_DIR) / (name + ".bin");
    const std::vector<CorpusLine> lines = read_corpus(source);
    const std::vector<u8> bytes = testfiles::read_file(binary);
    ASSERT_FALSE(lines.empty()) << source;
    ASSERT_FALSE(bytes.empty()) << binary;

    const std::size_t unit = thumb ? 2 : 4;
    std::size_t offset = 0;
    for (const CorpusLine& line : lines) {
        SCOPED_TRACE(name + ".s:" + std::to_string(line.number) + ": " + line.code);
        for (const std::string& fields : line.records) {
            ASSERT_FALSE(fields.empty()) << "no expected record";
            // ASSERT leaves the function, so the byte loop below cannot read past the end.
            ASSERT_LE(offset + unit, bytes.size()) << "source has more code than the binary";
            u32 word = 0;
            // Lowest byte first: 01 00 A0 E3 becomes 0xE3A00001.
            for (std::size_t i = 0; i < unit; ++i) word |= u32{bytes[offset + i]} << (8 * i);
            const u32 pc = kCorpusBase + static_cast<u32>(offset);
            const Instr got = thumb ? ThumbDecoder::decode(static_cast<u16>(word), pc)
                                    : ArmDecoder::decode(word, pc);
            EXPECT_TRUE(decodes_as(got, fields));
            // Advances after a mismatch too, so one bad decode does not misalign the rest.
            offset += unit;
        }
    }
    EXPECT_EQ(offset, bytes.size()) << "binary has code that the source lines do not account for";
}

TEST(DecodeCorpus, ArmInstructionsDecodeAsWritten) { check_corpus("corpus_arm", false); }

TEST(DecodeCorpus, ThumbInstructionsDecodeAsWritten) { check_corpus("corpus_thumb", true); }

}  // namespace
}  // namespace armv4t
