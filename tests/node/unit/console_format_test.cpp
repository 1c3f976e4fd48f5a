#include "platform/console_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zlt_node {
namespace {

TEST(FormatHashBytes, TwoLowerCaseHexDigitsPerByte) {
    zlt_core::Hash32 hash{};
    hash[0] = 0x00;
    hash[1] = 0x1f;
    hash[2] = 0xa0;
    hash[31] = 0xff;
    const std::string text = format_hash_bytes(hash);
    EXPECT_EQ(text.size(), 128u);
    EXPECT_TRUE(text.starts_with("[00, 1f, a0, 00, ")) << text;
    EXPECT_TRUE(text.ends_with(", 00, ff]")) << text;
}

TEST(QuoteText, EscapesWhatWouldNotShow) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.1:4000", R"("10.0.0.1:4000")"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\peer", R"("C:\\peer")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0x", 5), R"("nul\u{0}x")"},
        {"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},  // NEXT LINE, a C1 control
        {"a\xE2\x80\x8B"
         "b",
         R"("a\u{200b}b")"},                        // ZERO WIDTH SPACE
        {"\xEF\xBB\xBFpeer", R"("\u{feff}peer")"},  // BYTE ORDER MARK
        {"\xE2\x80\xAE"
         "abc",
         R"("\u{202e}abc")"},                             // RIGHT-TO-LEFT OVERRIDE
        {"\xC2\xAD", R"("\u{ad}")"},                      // SOFT HYPHEN
        {"\xC2\xA0\xE3\x80\x80", R"("\u{a0}\u{3000}")"},  // NO-BREAK and IDEOGRAPHIC SPACE
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
        {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},  // LANGUAGE TAG
        // Printable characters beyond ASCII stay as they are.
        {"h\xC3\xB4te:4000", "\"h\xC3\xB4te:4000\""},
        {"\xE2\x86\x92", "\"\xE2\x86\x92\""},
        {"e\xCC\x81", "\"e\xCC\x81\""},  // combining acute accent
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // Broken bytes (the command line refuses them) still never reach the console raw.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(quote_text(text), expected) << expected;
    }
}

// Text a peer or client sent: the same escapes as the peer list for what is
// not printable, printable text (quotes and backslashes among it) unchanged.
TEST(EscapeText, EscapesOnlyWhatIsNotPrintable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"STATUS", "STATUS"},
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {"a\rb\nc\td\x07", "a\\rb\\nc\\td\\u{7}"},
        {"say \"hi\" \\o/", "say \"hi\" \\o/"},
        {"zero\u200Bwidth \u00e9", "zero\\u{200b}width \u00e9"},
        {"\x7f\u0085", "\\u{7f}\\u{85}"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(escape_text(text), expected) << expected;
    }
}

TEST(FormatTextList, BracketsAndCommaBlankSeparators) {
    EXPECT_EQ(format_text_list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(format_text_list(std::vector<std::string>{"a:1"}), R"(["a:1"])");
    EXPECT_EQ(format_text_list(std::vector<std::string>{"a:1", "b\":2", "a:1"}), R"(["a:1", "b\":2", "a:1"])");
}

TEST(IsPrintable, RangeEdgesOfTheTable) {
    const std::vector<std::pair<char32_t, bool>> cases = {
        {0x1F, false},    {0x20, true},    {0x7E, true},    {0x7F, false},    {0x9F, false},    {0xA0, false},
        {0xA1, true},     {0x5FF, true},   {0x600, false},  {0x605, false},   {0x606, true},    {0x1FFF, true},
        {0x2000, false},  {0x200F, false}, {0x2010, true},  {0x2027, true},   {0x2028, false},  {0x202F, false},
        {0x2030, true},   {0x205E, true},  {0x205F, false}, {0x2064, false},  {0x2065, true},   {0x2066, false},
        {0x206F, false},  {0x2070, true},  {0xFEFF, false}, {0xFFFD, true},   {0x1343F, false}, {0x13440, true},
        {0xE007F, false}, {0xE0080, true}, {0xF0000, true}, {0x10FFFF, true},
    };
    for (const auto& [code_point, printable] : cases) {
        EXPECT_EQ(is_printable(code_point), printable) << std::hex << static_cast<unsigned>(code_point);
    }
}

}  // namespace
}  // namespace zlt_node
