#pragma once
// How values appear in console lines: a hash as a list of hex bytes, and a
// list of texts quoted so that every character of a peer address is visible,
// even ones that would otherwise vanish or move the cursor.

#include <span>
#include <string>
#include <string_view>

#include "zlt_core/types.hpp"

namespace zlt_node {

/// "[00, 1f, a0, ...]": each byte as two lower-case hex digits.
std::string format_hash_bytes(const zlt_core::Hash32& hash);

/// `text` (valid UTF-8) in double quotes, with \" \\ \n \r \t escapes and
/// \u{hex} for every other character that is not printable.
std::string quote_text(std::string_view text);

/// `text` (valid UTF-8) as it goes into a console line when someone else
/// sent it: line feed, carriage return and tab as \n \r \t, every other
/// character that is not printable as \u{hex}; printable text unchanged. A
/// peer can thus neither split a line nor send escape sequences to a terminal.
std::string escape_text(std::string_view text);

/// ["a", "b"]: each text quoted as by quote_text, separated by ", ".
std::string format_text_list(std::span<const std::string> texts);

/// False for control characters, format characters (Cf), line and paragraph
/// separators, and every space separator other than U+0020.
bool is_printable(char32_t code_point);

}  // namespace zlt_node
