#pragma once
// The start-up's chain: what earlier runs left beside the chain file is put
// right (an append's undo record, temporary files), the file is read, and a
// file that cannot be used is set aside or salvaged. One value says what was
// done and what the node goes on with.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/chain_file.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/exit_status.hpp"

namespace zlt_node {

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
    /// record set aside), then the temporary files (a record cut short among
    /// them) that were removed.
    std::vector<std::string> repairs;
    using Outcome = std::variant<Loaded, NewChain, FileSetAside, Salvaged, Stop>;
    Outcome outcome;
};

/// Opens the chain file for a starting node, which holds the locks on its
/// files; the node's one way to its chain (readers use load_chain).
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
StartupChain open_chain_at_startup(const std::string& path, std::uint64_t now_unix_seconds);

}  // namespace zlt_node
