#pragma once
// Reading the chain file, the whole chain as one indented JSON text: for the
// commands and other readers, also beside a running node that appends to it
// (start-up's own reading, with its repairs, is startup_chain.hpp's).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zlt_core/chain.hpp"

namespace zlt_node {

/// The chain file of a data directory: `data_dir` joined with "chain.json"
/// ("chain.json" alone for an empty `data_dir`).
std::string chain_file_path(std::string_view data_dir);

/// The chain in a chain file's text, and whether the text is exactly the
/// chain's indented text (in the node's own layout, so saves may append).
struct ParsedChain {
    zlt_core::Chain chain;
    bool exact = false;
};

/// The chain in `text`, read fast when it is in the node's own layout and by
/// the general reader (with its messages) otherwise; an error also for a
/// chain without a block, for everything else in the node relies on a tip.
std::expected<ParsedChain, std::string> parse_chain_text(std::string_view text);

/// The chain stored at `path`, for the commands and other readers; a new
/// chain when no file is there; an error (with the system's or the reader's
/// reason) when the file cannot be read or parsed, or holds no block. A node
/// may be appending to the file meanwhile: the chain read is the one before
/// that append or the one after it.
std::expected<zlt_core::Chain, std::string> load_chain(const std::string& path);

/// A chain file as a reader sees it: its chain or, when it cannot be read
/// whole, the blocks that a start-up keeps of it.
struct ChainOnDisk {
    zlt_core::Chain chain;
    /// Why the file cannot be read whole, when `chain` is what is kept of it.
    std::optional<std::string> damage;
};

/// load_chain, except that a file that cannot be read whole (and is not
/// being appended to) gives the blocks a start-up would keep of it
/// (linked_blocks_before_damage); an error only when there are none. For
/// `info`, which shows the chain the next start goes on with.
std::expected<ChainOnDisk, std::string> load_chain_keeping_whole_blocks(const std::string& path);

/// The longest run of blocks from the start of a damaged chain file's text
/// that are whole (in the node's own layout) and follow one another: each at
/// its height, linked to the block before it, with the merkle root of its
/// transactions. Proof of work is not recomputed: the node wrote these blocks
/// after checking them. Nothing when not even the first block is whole.
std::optional<zlt_core::Chain> linked_blocks_before_damage(std::string_view text);

/// The chain in the bytes of a chain file read while blocks were appended to
/// it: the text up to the first closing of the node's layout, which was the
/// whole file at the instant it was read (each append puts its block in place
/// of the old closing, and block text holds none). Nothing when there is no
/// closing before the end, or the text up to it is not a chain.
std::optional<zlt_core::Chain> chain_read_across_appends(std::string_view text);

}  // namespace zlt_node
