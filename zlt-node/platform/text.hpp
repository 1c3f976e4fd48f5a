#pragma once
// Small text rules shared by the command line, the console and both
// protocols, all built on zlt_core's one UTF-8 decoder and decimal reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlt_node {

/// A height received from the network: an optional "+", then one or more
/// ASCII digits, at most 18446744073709551615. Anything else is not a number.
std::optional<std::uint64_t> parse_height(std::string_view text);

/// Removes every leading and trailing character with the Unicode White_Space
/// property. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Splits valid UTF-8 at runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

/// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zlt_node
