/*
 * Drives parse_decimal and parse_decimal_prefix through tables of inputs, with one DecimalRules
 * value per rule changed from its default: a leading plus allowed, leading zeros refused, and an
 * upper bound of 255. The whole-text parser must consume every byte and returns nullopt on any
 * refusal. The prefix parser stops at the first byte that is not a digit and reports the value
 * together with the number of bytes consumed. It fails outright when the digits it read break a
 * rule.
 */
#include "zlt_core/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zlt_core {
namespace {

// Judging by the cases below, default rules take digits only, allow leading zeros and accept
// values up to UINT64_MAX.
constexpr DecimalRules kPlainDigits{};
constexpr DecimalRules kPlusSign{.plus_sign = true};
constexpr DecimalRules kNoLeadingZero{.leading_zeros = false};
constexpr DecimalRules kAtMost255{.max = 255};

struct WholeCase {
    std::string_view text;
    DecimalRules rules;
    std::optional<std::uint64_t> expected;
};

TEST(Decimal, EachRuleAcceptsAndRefusesWhatItSays) {
    // Overflow is judged on the value, not the digit count: 24 bytes with four leading zeros still
    // give UINT64_MAX, while a value one larger fails.
    const std::vector<WholeCase> cases = {
        {"", kPlainDigits, std::nullopt},
        {"0", kPlainDigits, 0},
        {"007", kPlainDigits, 7},
        {"+7", kPlainDigits, std::nullopt},
        {"-7", kPlainDigits, std::nullopt},
        {"-0", kPlainDigits, std::nullopt},
        {" 7", kPlainDigits, std::nullopt},
        {"7 ", kPlainDigits, std::nullopt},
        {"18446744073709551615", kPlainDigits, UINT64_MAX},
        {"18446744073709551616", kPlainDigits, std::nullopt},
        {"000018446744073709551615", kPlainDigits, UINT64_MAX},
        {"", kPlusSign, std::nullopt},
        {"+", kPlusSign, std::nullopt},
        {"+7", kPlusSign, 7},
        {"+007", kPlusSign, 7},
        {"++7", kPlusSign, std::nullopt},
        {"-7", kPlusSign, std::nullopt},
        {"0", kNoLeadingZero, 0},
        {"10", kNoLeadingZero, 10},
        {"00", kNoLeadingZero, std::nullopt},
        {"07", kNoLeadingZero, std::nullopt},
        {"+7", kNoLeadingZero, std::nullopt},
        {"18446744073709551616", kNoLeadingZero, std::nullopt},
        {"255", kAtMost255, 255},
        {"256", kAtMost255, std::nullopt},
        {"0255", kAtMost255, 255},
    };
    for (const WholeCase& c : cases) {
        // All rows share this one assertion, so the message prints the text and every rule field
        // to identify the failing row.
        EXPECT_EQ(parse_decimal(c.text, c.rules), c.expected)
            << '"' << c.text << "\" plus " << c.rules.plus_sign << " zeros " << c.rules.leading_zeros << " max "
            << c.rules.max;
    }
}

TEST(Decimal, APrefixEndsAtTheFirstByteThatIsNoDigit) {
    const auto number = parse_decimal_prefix("123 rest", kPlainDigits);
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(number->value, 123u);
    EXPECT_EQ(number->length, 3u);
    // The sign counts toward the length: "+9" consumes two bytes before the comma.
    EXPECT_EQ(parse_decimal_prefix("+9,", kPlusSign)->length, 2u);
    // A single zero is not a leading zero, so "0," is accepted with length 1; "01," fails instead
    // of stopping after the zero.
    EXPECT_EQ(parse_decimal_prefix("0,", kNoLeadingZero)->length, 1u);
    EXPECT_FALSE(parse_decimal_prefix("01,", kNoLeadingZero).has_value());
    EXPECT_FALSE(parse_decimal_prefix(",1", kPlainDigits).has_value());
    // The bound applies to the prefix too: 256 read before the comma exceeds kAtMost255, so the
    // call fails.
    EXPECT_FALSE(parse_decimal_prefix("256,", kAtMost255).has_value());
}

}  // namespace
}  // namespace zlt_core
