#pragma once
// The chain file: the whole chain as one indented JSON text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zlt_core/chain.hpp"

namespace zlt_node {

/// The chain file of a data directory: `data_dir` joined with "chain.json"
/// ("chain.json" alone for an empty `data_dir`).
std::string chain_file_path(std::string_view data_dir);

/// The chain stored at `path`; a new chain when no file is there; an error
/// (with the system's or the reader's reason) when the file cannot be read or
/// parsed, or holds no block.
std::expected<zlt_core::Chain, std::string> load_chain(const std::string& path);

/// Replaces the file at `path` by the indented text of `chain`. The new text
/// goes to a temporary file in the same directory, is flushed to the device
/// and renamed over the old file, so a crash never leaves half a chain.
std::expected<void, std::string> save_chain(const std::string& path, const zlt_core::Chain& chain);

/// save_chain with the chain's indented text given as pieces written one
/// after another (the node keeps its chain's text and never re-serialises it).
std::expected<void, std::string> save_chain_text(const std::string& path, std::span<const std::string_view> pieces);

/// The chain a starting node continues with, and the lines it prints about
/// the chain file (on standard error).
struct StartupChain {
    zlt_core::Chain chain;
    std::optional<std::string> problem;   // the file at the path could not be used
    std::optional<std::string> cleanup;   // temporary files of earlier saves were removed
    bool stop = false;                    // see load_chain_for_startup
};

/// Loads the chain for a starting node. First it removes the temporary files
/// that saves interrupted by a crash left next to the chain file. A regular
/// file that cannot be read or parsed, or holds no block, is renamed to
/// "<path>.corrupt-<now>" so the next save cannot destroy what may still be
/// recovered by hand; the node then starts a new chain. When that rename
/// fails, `stop` is set and `problem` says why: the node must not start, for
/// its first save would replace the only copy. Anything else in the way (a
/// directory, say) is left where it is, and saves fail on it.
StartupChain load_chain_for_startup(const std::string& path, std::uint64_t now_unix_seconds);

}  // namespace zlt_node
