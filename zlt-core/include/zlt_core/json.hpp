#pragma once
// The one textual form of the ledger records.
//  - compact: no whitespace at all (a block on the wire and in RPC bodies);
//  - pretty: two blanks per level, one member or element per line, no final
//    line break (the chain file).
// Writing cannot fail. Reading accepts both forms and more (any member order,
// unknown keys skipped, records as arrays) and reports the first error with
// its position.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zlt_core/chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core {

std::string to_json_compact(const Chain& value);
std::string to_json_compact(const Block& value);
std::string to_json_compact(const BlockHeader& value);
std::string to_json_compact(const Transaction& value);
std::string to_json_compact(const TxInput& value);
std::string to_json_compact(const TxOutput& value);

std::string to_json_pretty(const Chain& value);
std::string to_json_pretty(const Block& value);
std::string to_json_pretty(const BlockHeader& value);
std::string to_json_pretty(const Transaction& value);
std::string to_json_pretty(const TxInput& value);
std::string to_json_pretty(const TxOutput& value);

/// Appends the compact text to `out` (lets callers build a whole reply line
/// in one buffer).
void append_json_compact(std::string& out, const Block& value);

/// Appends the indented text of `value` as it stands at indentation `level`
/// inside an enclosing record (its first line unindented, the rest deeper).
void append_json_pretty(std::string& out, const Block& value, unsigned level);

/// Appends `text` as a JSON string, quotes included, escaped exactly as the
/// writers escape texts (for bodies that carry a text outside a record).
void append_json_string(std::string& out, std::string_view text);

/// Reads one record of kind T from `text`. On failure the message ends with
/// " at line {} column {}".
/// T is one of Chain, Block, BlockHeader, Transaction, TxInput, TxOutput.
template <class T>
std::expected<T, std::string> from_json(std::string_view text);

/// Reads a chain from text laid out exactly as to_json_pretty writes it, and
/// so much faster than from_json; nothing as soon as one byte differs from
/// that layout (from_json then reads the text, and says what is wrong with it,
/// if anything). Whatever it reads, to_json_pretty writes back to the very
/// same bytes, and from_json reads from them the same chain.
std::optional<Chain> from_json_pretty_exact(std::string_view text);

/// The blocks at the start of a text laid out exactly as to_json_pretty
/// writes a chain, each of them read whole, up to the first byte that
/// differs from that layout: what is left of a chain file damaged further on.
std::vector<Block> whole_blocks_of_pretty_prefix(std::string_view text);

}  // namespace zlt_core
