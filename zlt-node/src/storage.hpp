#pragma once
// The chain file: the whole chain as one indented JSON text.

#include <expected>
#include <string>

#include "zlt_core/chain.hpp"

namespace zlt_node {

/// The chain stored at `path`; a new chain when no file is there; an error
/// (with the system's or the reader's reason) when the file cannot be read or
/// parsed, or holds no block.
std::expected<zlt_core::Chain, std::string> load_chain(const std::string& path);

/// Replaces the file at `path` by the indented text of `chain`. The new text
/// goes to a temporary file in the same directory, is flushed to the device
/// and renamed over the old file, so a crash never leaves half a chain.
std::expected<void, std::string> save_chain(const std::string& path, const zlt_core::Chain& chain);

}  // namespace zlt_node
