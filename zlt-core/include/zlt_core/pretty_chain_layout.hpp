#pragma once
// How the indented text of a chain (the chain file) is laid out around its
// blocks: an opening, each block after its separator, and a closing. A chain
// that grows by one block grows its text by that block's separator and text,
// put in place of the old closing; nothing before it changes. So the file can
// be brought up to a longer chain by rewriting only its end.

#include <cstddef>
#include <string>
#include <string_view>

#include "zlt_core/types.hpp"

namespace zlt_core::pretty_chain {

/// The text up to the first block's separator.
inline constexpr std::string_view kOpening = "{\n  \"blocks\": [";
/// The whole text of a chain without blocks.
inline constexpr std::string_view kEmptyChain = "{\n  \"blocks\": []\n}";
/// Before the first block, and before every other one.
inline constexpr std::string_view kFirstSeparator = "\n    ";
inline constexpr std::string_view kSeparator = ",\n    ";
/// After the last block: the end of the text.
inline constexpr std::string_view kClosing = "\n  ]\n}";
/// The indentation level of the line on which a block begins.
inline constexpr unsigned kBlockLevel = 2;
/// Deeper than any line of the text (a chain's deepest lines, the bytes of
/// an input's hash or an output's script, are at level 8): the writer and the
/// exact reader keep the blanks of this level at hand.
inline constexpr unsigned kDeepestLevel = 16;

/// Appends the separator of the block at `position` in the chain's list and
/// then the block's indented text.
void append_block(std::string& out, const Block& block, std::size_t position);

}  // namespace zlt_core::pretty_chain
