#pragma once
// The one hex spelling of bytes: two lower-case digits per byte, high half
// first. Files and replies write hashes and bytes this way, and read back
// only this spelling, so that one value has one text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zlt_core/types.hpp"

namespace zlt_core {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

/// Which digits above 9 a reader takes: only "a" to "f", or "A" to "F" too
/// (where a standard allows both, as in percent-encoded URLs).
enum class HexCase : std::uint8_t { lower, either };

/// The value of one hex digit, or -1 when `c` is not one under `accepted`.
constexpr int hex_digit_value(char c, HexCase accepted = HexCase::lower) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (accepted == HexCase::either && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes);
std::string to_lower_hex(std::string_view bytes);

/// The bytes spelled by an even number of lower-case hex digits.
std::optional<std::string> bytes_from_lower_hex(std::string_view hex);

/// The hash spelled by exactly 64 lower-case hex digits.
std::optional<Hash32> hash_from_lower_hex(std::string_view hex);

}  // namespace zlt_core
