#include "text.hpp"

#include <limits>

namespace zlt_node {
namespace {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the last UTF-8 sequence of valid, non-empty `text`.
std::size_t last_sequence_length(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return text.size() - start;
}

}  // namespace

Utf8Sequence decode_utf8_sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }

    for (std::size_t i = 1; i <= needed; ++i) {
        if (i >= bytes.size()) return {0, i, false};
        const unsigned char next = byte(i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) return {0, i, false};
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, needed + 1, true};
}

std::optional<std::uint64_t> parse_height(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence d = decode_utf8_sequence(text);
        if (!d.valid) return false;
        text.remove_prefix(d.length);
    }
    return true;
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
            if (pos > piece_start) pieces.push_back(text.substr(piece_start, pos - piece_start));
            piece_start = pos + d.length;
        }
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
            result.append(kReplacement);
        }
        bytes.remove_prefix(d.length);
    }
    return result;
}

}  // namespace zlt_node
