#pragma once
// The chain file: the whole chain as one indented JSON text. Reading it, at
// start-up and beside a running node, and replacing it whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chain_file.hpp"
#include "zlt_core/chain.hpp"

namespace zlt_node {

/// The chain file of a data directory: `data_dir` joined with "chain.json"
/// ("chain.json" alone for an empty `data_dir`).
std::string chain_file_path(std::string_view data_dir);

/// The chain stored at `path`; a new chain when no file is there; an error
/// (with the system's or the reader's reason) when the file cannot be read or
/// parsed, or holds no block. A node may be appending to the file meanwhile:
/// the chain read is the one before that append or the one after it.
std::expected<zlt_core::Chain, std::string> load_chain(const std::string& path);

/// Replaces the file at `path` by the indented text of `chain` (see
/// replace_chain_file): a crash never leaves half a chain.
std::expected<void, std::string> save_chain(const std::string& path, const zlt_core::Chain& chain);

/// The chain a starting node continues with, and the lines it prints about
/// the chain file (on standard error).
struct StartupChain {
    zlt_core::Chain chain;
    /// The file holds exactly the indented text of `chain`: saves may append.
    std::optional<ChainFileState> on_disk;
    std::optional<std::string> problem;   // the file at the path could not be used
    std::optional<std::string> rollback;  // an append cut short by a crash was undone
    std::optional<std::string> cleanup;   // what interrupted saves left behind was removed
    bool stop = false;                    // see load_chain_for_startup
};

/// Loads the chain for a starting node, which holds the locks on its files.
/// First it puts back the old end of the file when an append was cut short
/// by a crash (its undo record says how), and removes the temporary files
/// and records that interrupted saves left beside the chain file. A regular
/// file that cannot be read or parsed, or holds no block, is renamed to
/// "<path>.corrupt-<now>" so the next save cannot destroy what may still be
/// recovered by hand; the node then starts a new chain. When that rename or
/// the undo fails, `stop` is set and `problem` says why: the node must not
/// start, for its first save would replace the only copy. Anything else in
/// the way (a directory, say) is left where it is, and saves fail on it.
StartupChain load_chain_for_startup(const std::string& path, std::uint64_t now_unix_seconds);

}  // namespace zlt_node
