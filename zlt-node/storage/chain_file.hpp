#pragma once
// The chain file as a running node keeps it: after every change it holds the
// indented text of the whole chain, byte for byte, and a save writes only
// what changed.
//
//  - A chain that grew by blocks at its end gets their text appended in
//    place of the file's closing bytes (append_undo.hpp says how a crash at
//    any instant leaves the chain as it was before or after). Nothing before
//    the old closing bytes is written again, so a save costs the same at any
//    height.
//  - Anything else is a whole-file replacement (a temporary file, synced and
//    renamed over the old one): the first save of a chain the node did not
//    read from this file in exactly its own layout, a chain changed in other
//    ways than at its end, and a file whose end is no longer what the node
//    last wrote there (it was edited or replaced).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "zlt_core/chain.hpp"

namespace zlt_node {

/// The chain file as the node last left it: which file, how long, and how
/// many of the chain's blocks its text holds.
struct ChainFileState {
    FileIdentity identity;
    std::uint64_t length = 0;
    std::size_t blocks = 0;

    bool operator==(const ChainFileState&) const = default;
};

/// The moments of an append at which a crash test ends the process.
enum class AppendStep {
    undo_recorded,  // the record is durable; the file is untouched
    half_written,   // half the new bytes are in the file
    written,        // all of them, not yet synced
    synced,         // the file is synced; the record is still there
};

/// The file a save really writes: for a chain file that is a symbolic link,
/// the file it leads to, so that the link stays a link; `path` otherwise
/// (also for a link that leads nowhere yet).
std::string chain_file_target(const std::string& path);

/// True for a name that a whole-file save gives its temporary file, beside
/// the chain file named `target_name`.
bool is_save_temporary(std::string_view name, std::string_view target_name);

/// Replaces the file at `path` (through a symbolic link: the file it leads
/// to) by the indented text of `chain`: written to a temporary file in the
/// same directory block by block, synced, renamed over the old file, and the
/// directory synced; an undo record left there is removed. A crash leaves the
/// old file or the new one, never half a file.
std::expected<ChainFileState, std::string> replace_chain_file(const std::string& path, const zlt_core::Chain& chain);

/// Replaces the file at `path` by the indented text of `chain` (see
/// replace_chain_file): a crash never leaves half a chain. For writing a
/// chain whole where no ChainFile keeps it (tools, tests, benchmarks).
std::expected<void, std::string> save_chain(const std::string& path, const zlt_core::Chain& chain);

class ChainFile {
public:
    /// The chain file at `path`; `on_disk` when the file is known to hold the
    /// indented text of the chain's first `on_disk->blocks` blocks.
    explicit ChainFile(std::string path, std::optional<ChainFileState> on_disk = std::nullopt)
        : path_(std::move(path)), on_disk_(on_disk) {}

    const std::string& path() const { return path_; }

    /// Brings the file up to `chain`, every block it lacks included. On
    /// failure the file holds what it held before (or the next start-up puts
    /// that back), and the next save tries again from there.
    std::expected<void, std::string> save(const zlt_core::Chain& chain);

    /// The chain changed other than at its end: the next save replaces the file.
    void chain_replaced() { on_disk_.reset(); }

    /// What the node knows of the file now (nothing: the next save replaces it).
    const std::optional<ChainFileState>& on_disk() const { return on_disk_; }

    /// Calls `hook` at each step of every append (crash tests end the process there).
    void set_append_step_hook(std::function<void(AppendStep)> hook) { step_hook_ = std::move(hook); }

private:
    enum class AppendOutcome { appended, not_possible };

    std::expected<AppendOutcome, std::string> append(const zlt_core::Chain& chain, const ChainFileState& state);
    void step(AppendStep reached) const;

    std::string path_;
    std::optional<ChainFileState> on_disk_;
    std::function<void(AppendStep)> step_hook_;
};

}  // namespace zlt_node
