/*
 * Whitespace trimming and splitting step through the text one decoded UTF-8 sequence at a time and
 * test each code point against the Unicode White_Space set. utf8_lossy copies valid sequences and
 * swaps each invalid one for a replacement character. Trimming and splitting return views into the
 * caller's text, so that buffer must outlive them.
 */
#include "platform/text.hpp"

#include "zlt_core/decimal.hpp"
#include "zlt_core/utf8.hpp"

namespace zlt_node {
namespace {

using zlt_core::decode_utf8_sequence;
using zlt_core::Utf8Sequence;

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the last UTF-8 sequence of valid, non-empty `text`.
std::size_t last_sequence_length(std::string_view text) {
    // Steps back from the last byte over continuation bytes (top bits 10). A three-byte final
    // character makes start back up two places, which gives a length of 3.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return text.size() - start;
}

}  // namespace

std::optional<std::uint64_t> parse_height(std::string_view text) {
    // A "+" and leading zeros are both accepted.
    return zlt_core::parse_decimal(text, {.plus_sign = true, .leading_zeros = true});
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence d = decode_utf8_sequence(text);
        if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
        text.remove_prefix(d.length);
    }
    while (!text.empty()) {
        const std::size_t length = last_sequence_length(text);
        const Utf8Sequence d = decode_utf8_sequence(text.substr(text.size() - length));
        if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t piece_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Sequence d = decode_utf8_sequence(text.substr(pos));
        if (d.valid && is_unicode_whitespace(d.code_point)) {
            // Example "a  b": the first space pushes "a" and moves piece_start to 2. The second
            // space finds pos equal to piece_start and pushes nothing, so a run of blanks never
            // yields an empty piece.
            if (pos > piece_start) pieces.push_back(text.substr(piece_start, pos - piece_start));
            piece_start = pos + d.length;
        }
        // Invalid bytes advance by d.length like any other sequence and stay inside the current
        // piece.
        pos += d.length;
    }
    if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
    return pieces;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Sequence d = decode_utf8_sequence(bytes);
        if (d.valid) {
            result.append(bytes.substr(0, d.length));
        } else {
            // The replacement is three bytes, so the result may grow beyond the reservation.
            result.append(kReplacement);
        }
        bytes.remove_prefix(d.length);
    }
    return result;
}

}  // namespace zlt_node
