#include "platform/console_format.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "zlt_core/utf8.hpp"

namespace zlt_node {
namespace {

// Unicode 15 code points that are not printable besides the control
// characters: the format characters (Cf), the line and paragraph separators
// (Zl, Zp) and the space separators (Zs) other than the plain blank. A blank
// that is not U+0020 would pass for one in a console line, hence its escape.
// Unassigned and private-use code points count as printable: they show up as
// a visible replacement glyph and no table here has to follow new Unicode
// versions. Surrogates cannot occur in valid UTF-8.
constexpr std::pair<char32_t, char32_t> kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool is_printable(char32_t code_point) {
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return false;
    const auto after = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), code_point,
                                        [](char32_t value, const auto& range) { return value < range.first; });
    return after == std::begin(kNotPrintable) || code_point > std::prev(after)->second;
}

std::string format_hash_bytes(const zlt_core::Hash32& hash) { return fmt::format("[{:02x}]", fmt::join(hash, ", ")); }

namespace {

// Appends `text` with every character that is not printable escaped; with
// `quoting`, also a double quote and a backslash, so the text can stand
// between double quotes without ambiguity.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
    while (!text.empty()) {
        // Callers pass valid UTF-8; anything else still never puts a stray
        // byte into a console line.
        const zlt_core::Utf8Sequence sequence = zlt_core::decode_utf8_sequence(text);
        const char32_t c = sequence.valid ? sequence.code_point : kReplacement;
        switch (c) {
            case '"': out += quoting ? "\\\"" : "\""; break;
            case '\\': out += quoting ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == kReplacement) {
                    out += "\xEF\xBF\xBD";
                } else if (is_printable(c)) {
                    out.append(text.substr(0, sequence.length));
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                }
        }
        text.remove_prefix(sequence.length);
    }
}

}  // namespace

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, /*quoting=*/true);
    out += '"';
    return out;
}

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, /*quoting=*/false);
    return out;
}

std::string format_text_list(std::span<const std::string> texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote_text(texts[i]);
    }
    out += ']';
    return out;
}

}  // namespace zlt_node
