#pragma once
// The chain file: the whole chain as one indented JSON text. Reading it, at
// start-up and beside a running node, and replacing it whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain_file.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/exit_status.hpp"

namespace zlt_node {

/// The chain file of a data directory: `data_dir` joined with "chain.json"
/// ("chain.json" alone for an empty `data_dir`).
std::string chain_file_path(std::string_view data_dir);

/// The chain stored at `path`; a new chain when no file is there; an error
/// (with the system's or the reader's reason) when the file cannot be read or
/// parsed, or holds no block. A node may be appending to the file meanwhile:
/// the chain read is the one before that append or the one after it.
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
/// (linked_blocks_before_damage); an error only when there are none.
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

/// Replaces the file at `path` by the indented text of `chain` (see
/// replace_chain_file): a crash never leaves half a chain.
std::expected<void, std::string> save_chain(const std::string& path, const zlt_core::Chain& chain);

/// What a starting node did about its chain file, and the chain it goes on
/// with. Its lines are for standard error, in the order given here.
struct StartupChain {
    /// The file held a chain, which the node goes on with.
    struct Loaded {
        zlt_core::Chain chain;
        /// Set when the file holds exactly the indented text of `chain`: saves may append.
        std::optional<ChainFileState> on_disk;
    };
    /// A new chain: no file was there, or something that is no regular file
    /// stands in the way (a directory, say), left where it is; saves fail on it.
    struct NewChain {
        zlt_core::Chain chain;
        /// Why the thing in the way cannot be used; nothing on a first start.
        std::optional<std::string> left_in_place;
    };
    /// The file could not be used and was renamed; a new chain takes its place.
    struct FileSetAside {
        zlt_core::Chain chain;
        std::string line;  // why, and where the file went
    };
    /// The file could not be read whole: it was set aside unchanged, and the
    /// node goes on with the blocks it kept of it, written as a fresh file.
    struct Salvaged {
        zlt_core::Chain chain;
        /// The fresh file; nothing when writing it failed (the next save replaces the file).
        std::optional<ChainFileState> on_disk;
        std::string line;  // how many blocks were kept, and where the damaged file went
    };
    /// The node must not start, for its first save would replace the only
    /// copy of what the file holds.
    struct Stop {
        zlt_core::ExitStatus status;
        std::string line;  // why
    };

    /// What earlier runs left and start-up put right before reading the file,
    /// a line each: an append's record (the append kept, rolled back, or the
    /// record set aside), then the temporary files that were removed.
    std::vector<std::string> repairs;
    using Outcome = std::variant<Loaded, NewChain, FileSetAside, Salvaged, Stop>;
    Outcome outcome;
};

/// Loads the chain for a starting node, which holds the locks on its files.
/// First it deals with an undo record left by a crash: an append written
/// whole stays, one cut short gets its old end back, and a record that is
/// not about the file's last append is renamed to
/// "<record>.unmatched-<now>" and changes nothing. Then it removes the
/// temporary files and records cut short that interrupted saves left beside
/// the chain file. A regular file that cannot be read whole is kept under
/// the name "<file>.corrupt-<now>", unchanged, so the next save cannot
/// destroy what may still be recovered by hand; the node goes on with the
/// blocks linked_blocks_before_damage keeps of it, written as a fresh file,
/// or with a new chain when there are none. When setting a file aside or the
/// undo fails, the outcome is to stop.
StartupChain load_chain_for_startup(const std::string& path, std::uint64_t now_unix_seconds);

}  // namespace zlt_node
