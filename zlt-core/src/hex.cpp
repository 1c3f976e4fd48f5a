/*
 * Converts bytes to lower-case hex and back. Decoding takes pairs that hex_digit_value accepts,
 * refuses odd lengths, and for a hash needs exactly 64 digits.
 */
#include "zlt_core/hex.hpp"

#include <iterator>

namespace zlt_core {
namespace {

/// Decodes `hex` (an even number of lower-case digits) into `out`, one byte
/// per pair; false at the first pair that is not two digits.
template <class Out>
bool decode_pairs(std::string_view hex, Out out) {
    // A trailing odd digit would be skipped by this bound, so both callers check the length first.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        const int high = hex_digit_value(hex[at]);
        const int low = hex_digit_value(hex[at + 1]);
        if (high < 0 || low < 0) return false;
        *out++ = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        hex.push_back(kLowerHexDigits[byte >> 4]);
        hex.push_back(kLowerHexDigits[byte & 0xF]);
    }
    return hex;
}

std::string to_lower_hex(std::string_view bytes) {
    // Each char is read as its raw byte, so bytes at 0x80 and above are written as their unsigned
    // values.
    return to_lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> bytes_from_lower_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    if (!decode_pairs(hex, std::back_inserter(bytes))) return std::nullopt;
    return bytes;
}

std::optional<Hash32> hash_from_lower_hex(std::string_view hex) {
    Hash32 hash{};
    // The length is checked first, so decode_pairs never writes past the end of the 32-byte array.
    if (hex.size() != 2 * hash.size() || !decode_pairs(hex, hash.begin())) return std::nullopt;
    return hash;
}

}  // namespace zlt_core
