#pragma once
// The network's genesis block pinned by a file (--genesis): one line of
// compact JSON, the body that GET /block/0 answers, checked before the node
// touches its data directory.

#include <expected>
#include <string>

#include "zlt_core/types.hpp"

namespace zlt_node {

/// The block the file at `path` holds, checked as a genesis block (height 0,
/// a zero previous hash, its merkle root, and with `strict` the block rules
/// but the clock's); or why it cannot be used, for the start-up line.
std::expected<zlt_core::Block, std::string> read_genesis_file(const std::string& path, bool strict);

}  // namespace zlt_node
