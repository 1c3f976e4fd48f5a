/*
 * Decodes one UTF-8 sequence at a time from its lead byte, checking each continuation byte against
 * a range that the lead byte may narrow, and validates whole text by stepping through it one
 * sequence at a time.
 */
#include "zlt_core/utf8.hpp"

namespace zlt_core {

Utf8Sequence decode_utf8_sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The input must hold at least one byte; is_valid_utf8 only calls this with non-empty text.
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
        // A cut-off or bad sequence reports length `i`, the bytes already looked at, so a caller
        // can skip past them; "\xE2\x82" alone gives length 2.
        if (i >= bytes.size()) return {0, i, false};
        const unsigned char next = byte(i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) return {0, i, false};
        // For "\xC3\xA9": lead 0xC3 sets code_point 0x03, then (0x03 << 6) | 0x29 gives 0xE9, with
        // length 2.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, needed + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence d = decode_utf8_sequence(text);
        if (!d.valid) return false;
        text.remove_prefix(d.length);
    }
    return true;
}

}  // namespace zlt_core
