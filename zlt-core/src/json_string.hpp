#pragma once
// The one string escaping of the ledger's JSON, shared by the writer, the
// public append_json_string, the reader's error messages (which quote the
// string they refused) and the exact reader, which takes only this escaping.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zlt_core::json_detail {

/// For each byte: 0 when it is written unchanged inside a string, otherwise
/// the character after the reverse solidus ('u' for the \u00xx form).
inline constexpr std::array<char, 256> kStringEscapes = [] {
    std::array<char, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) {
        table[byte] = 'u';
    }
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

/// Most bytes one text byte can take once escaped ("\u00xx").
inline constexpr std::size_t kMaxEscapedBytesPerByte = 6;

/// Writes `text` as a JSON string, quotes included, starting at `out`, which
/// must have room for 2 + 6 * text.size() bytes. Returns the end of what was
/// written.
char* put_json_string(char* out, std::string_view text);

}  // namespace zlt_core::json_detail
