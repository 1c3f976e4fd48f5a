/*
 * Checks the node's text helpers against fixed inputs: parsing of a block height, trimming and
 * splitting at Unicode white space, and UTF-8 validation with lossy repair. Each expectation
 * compares exact strings or values, so a change in what counts as a digit, a space or an invalid
 * sequence shows up as a failed case.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zlt_core/utf8.hpp"

namespace zlt_node {
namespace {

TEST(ParseHeight, AcceptsOptionalPlusDigitsAndLeadingZeros) {
    // One plus sign and any number of leading zeros are accepted, even past 20 digits, while one
    // more than UINT64_MAX, any sign but plus, and any space or letter give nothing.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0},
        {"+0", 0},
        {"+5", 5},
        {"005", 5},
        {"18446744073709551615", UINT64_MAX},
        {"0018446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 2", std::nullopt},
        {"1a", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The input is printed in quotes so that the empty and space-led cases can be told apart
        // in a failure.
        EXPECT_EQ(parse_height(text), expected) << '"' << text << '"';
    }
}

TEST(UnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
    EXPECT_EQ(trim_unicode_whitespace(" \t STATUS? \r\n"), "STATUS?");
    // U+3000 IDEOGRAPHIC SPACE, U+0085 NEXT LINE, U+00A0 NO-BREAK SPACE
    EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80STATUS?\xC2\x85\xC2\xA0"), "STATUS?");
    EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
    // Text made only of white space trims down to the empty string.
    EXPECT_EQ(trim_unicode_whitespace(" \r\n "), "");
    // U+200B ZERO WIDTH SPACE is not White_Space
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

TEST(UnicodeWhitespace, SplitsAtRunsWithoutEmptyPieces) {
    // Tabs, runs of spaces and a multibyte separator all split alike, and the leading and trailing
    // runs add no pieces.
    const auto pieces = split_unicode_whitespace("  GET\t\t/status\xE2\x80\x83HTTP/1.1  ");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "GET");
    EXPECT_EQ(pieces[1], "/status");
    EXPECT_EQ(pieces[2], "HTTP/1.1");
    // Only white space yields no pieces at all, not one empty piece.
    EXPECT_TRUE(split_unicode_whitespace(" \n ").empty());
}

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSubparts) {
    EXPECT_TRUE(zlt_core::is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    EXPECT_FALSE(zlt_core::is_valid_utf8("\xFF"));
    EXPECT_FALSE(zlt_core::is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(zlt_core::is_valid_utf8("\xED\xA0\x80"));      // encoded surrogate
    EXPECT_FALSE(zlt_core::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(zlt_core::is_valid_utf8("\xE2\x86"));          // truncated
    // A single invalid byte becomes one replacement character, and the valid bytes around it are
    // kept.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one maximal subpart: one replacement.
    EXPECT_EQ(utf8_lossy("\xE2\x86z"), "\xEF\xBF\xBDz");
    // The overlong pair is not one subpart: each of its two bytes gets its own replacement.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zlt_node
