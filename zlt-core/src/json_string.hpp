#pragma once
// The one string escaping of the ledger's JSON, shared by the writer, the
// public append_json_string and the reader's error messages (which quote the
// string they refused).

#include <cstddef>
#include <string>
#include <string_view>

namespace zlt_core::json_detail {

/// Most bytes one text byte can take once escaped ("\u00xx").
inline constexpr std::size_t max_escaped_bytes_per_byte = 6;

/// Writes `text` as a JSON string, quotes included, starting at `out`, which
/// must have room for 2 + 6 * text.size() bytes. Returns the end of what was
/// written.
char* put_json_string(char* out, std::string_view text);

}  // namespace zlt_core::json_detail
