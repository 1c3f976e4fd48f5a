#pragma once
// The one reader of unsigned decimal numbers. Each text that holds one has
// its own rules (a height from a peer may carry a "+", the chain file writes
// no leading zero, ...); the rules are parameters here so that the digits are
// read, and an overflow found, in one way only.
//
// Inline: the chain file's exact reader reads every byte of every hash with
// it, and a call per byte would show in its speed.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zlt_core {

struct DecimalRules {
    bool plus_sign = false;                                         // one "+" may come before the digits
    bool leading_zeros = true;                                      // "007"; when false, a "0" is the whole number
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();  // larger values are refused
};

/// A number read from the start of a text, and how many bytes it took.
struct DecimalPrefix {
    std::uint64_t value;
    std::size_t length;
};

/// The number at the start of `text`: the digits up to the first byte that
/// is not one. Nothing when there is no digit, when a digit follows a leading
/// "0" the rules refuse, or when the value is above `rules.max`.
constexpr std::optional<DecimalPrefix> parse_decimal_prefix(std::string_view text, DecimalRules rules) {
    constexpr auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t at = 0;
    if (rules.plus_sign && at < text.size() && text[at] == '+') ++at;
    if (at == text.size() || !is_digit(text[at])) return std::nullopt;
    std::uint64_t value = static_cast<std::uint64_t>(text[at++] - '0');
    if (value == 0 && !rules.leading_zeros) {
        if (at < text.size() && is_digit(text[at])) return std::nullopt;
    } else {
        constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
        while (at < text.size() && is_digit(text[at])) {
            const auto digit = static_cast<std::uint64_t>(text[at] - '0');
            if (value > (kLargest - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            ++at;
        }
    }
    if (value > rules.max) return std::nullopt;
    return DecimalPrefix{value, at};
}

/// The number that is the whole of `text`, under `rules`.
constexpr std::optional<std::uint64_t> parse_decimal(std::string_view text, DecimalRules rules) {
    const auto number = parse_decimal_prefix(text, rules);
    if (!number || number->length != text.size()) return std::nullopt;
    return number->value;
}

}  // namespace zlt_core
