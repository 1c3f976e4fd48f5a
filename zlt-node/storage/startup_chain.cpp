#include "storage/startup_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "storage/append_undo.hpp"
#include "storage/chain_reading.hpp"

namespace zlt_node {
namespace {

using zlt_core::Chain;

// What a starting node finds at its chain file's path.
struct NoFileSeen {};  // a first start
struct ReadableFile {
    ParsedChain parsed;
    FileFacts facts;
};
// A file that cannot be read whole: why, and the blocks kept of it.
struct UnreadableFile {
    std::string reason;
    std::optional<Chain> kept;
};
using FileAtStartup = std::variant<NoFileSeen, ReadableFile, UnreadableFile>;

// Reads the chain file of a starting node, a regular file through a mapping.
FileAtStartup read_file_at_startup(const std::string& path) {
    const auto unreadable = [](std::string reason) { return UnreadableFile{std::move(reason), {}}; };
    // Whatever keeps us from seeing the file (none there, a dangling link, a
    // directory on the way that may not be searched) means a first start.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return NoFileSeen{};
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return unreadable(last_os_error().error());
    const auto facts = facts_of(file);
    if (!facts) return unreadable(facts.error());
    if (!facts->regular) {
        // A directory fails here with the system's reason.
        const auto text = read_file_to_end(file);
        if (!text) return unreadable(text.error());
        auto parsed = parse_chain_text(*text);
        if (!parsed) return unreadable(std::move(parsed.error()));
        return ReadableFile{std::move(*parsed), *facts};
    }
    const auto mapped = MappedFile::map(file, facts->size);
    if (!mapped) return unreadable(mapped.error());
    auto parsed = parse_chain_text(mapped->bytes());
    if (!parsed) return UnreadableFile{std::move(parsed.error()), linked_blocks_before_damage(mapped->bytes())};
    return ReadableFile{std::move(*parsed), *facts};
}

enum class Recovery { nothing_found, completed, rolled_back, record_removed, set_aside };

struct RecordOutcome {
    Recovery recovery = Recovery::nothing_found;
    std::string why;    // for set_aside: why the record is not about the file's last append
    std::string aside;  // for set_aside: where it went
};

// Why a record could not be dealt with: the system's reason, and for a
// record that was to be set aside, why it was.
struct RecordFailure {
    std::string reason;
    std::optional<std::string> not_applied_because;

    // Not explicit: the system's failures pass through as they are.
    RecordFailure(std::string system_reason) : reason(std::move(system_reason)) {}
    RecordFailure(std::string system_reason, std::string why)
        : reason(std::move(system_reason)), not_applied_because(std::move(why)) {}
};

// Renames a record that must not be applied, so that it is kept for a look
// by hand but never found again.
std::expected<RecordOutcome, RecordFailure> set_record_aside(const std::string& target, std::string why,
                                                             std::uint64_t now_unix_seconds) {
    const std::string record = undo_record_path(target);
    auto aside = rename_without_replacing(record, fmt::format("{}.unmatched-{}", record, now_unix_seconds));
    if (!aside) return std::unexpected(RecordFailure(aside.error(), std::move(why)));
    if (auto synced = sync_directory(directory_of(record)); !synced) {
        return std::unexpected(RecordFailure(synced.error(), std::move(why)));
    }
    return RecordOutcome{Recovery::set_aside, std::move(why), std::move(*aside)};
}

// Deals with the undo record a crash left beside the chain file: an append
// written whole stays, one cut short gets its old end back, a record cut
// short itself (the file untouched) is removed, and any other record is set
// aside with the file left as it is.
std::expected<RecordOutcome, RecordFailure> recover_cut_append(const std::string& target,
                                                               std::uint64_t now_unix_seconds) {
    struct stat status{};
    if (::lstat(undo_record_path(target).c_str(), &status) != 0) return RecordOutcome{};
    const auto record = read_undo_record(target);
    if (!record) return std::unexpected(record.error());
    if (std::holds_alternative<NoUndoRecord>(*record)) return RecordOutcome{};
    if (std::holds_alternative<UndoRecordCutShort>(*record)) {
        if (auto removed = remove_undo_record(target); !removed) return std::unexpected(removed.error());
        return RecordOutcome{Recovery::record_removed, {}, {}};
    }
    if (std::holds_alternative<NotAnUndoRecord>(*record)) {
        return set_record_aside(target, "it is not a whole record", now_unix_seconds);
    }
    const AppendUndo& undo = std::get<AppendUndo>(*record);
    UniqueFd file(::open(target.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.valid()) return set_record_aside(target, "the chain file cannot be opened", now_unix_seconds);
    const auto facts = facts_of(file);
    if (!facts) return std::unexpected(facts.error());
    const ReadAt read_at = [&file](std::uint64_t size, std::uint64_t offset) {
        return read_exactly_at(file.fd(), size, offset);
    };
    const UndoVerdict verdict = judge_undo(undo, *facts, read_at);
    switch (verdict.kind) {
        case UndoVerdict::Kind::not_this_file: return set_record_aside(target, verdict.why, now_unix_seconds);
        case UndoVerdict::Kind::cut_short:
            if (auto undone = apply_undo(file, undo); !undone) return std::unexpected(undone.error());
            if (auto removed = remove_undo_record(target); !removed) return std::unexpected(removed.error());
            return RecordOutcome{Recovery::rolled_back, {}, {}};
        case UndoVerdict::Kind::finished: break;
    }
    // The blocks are in the file, synced or not: a sync now makes them
    // durable before the record that could take them out goes.
    if (::fdatasync(file.fd()) != 0) return std::unexpected(last_os_error().error());
    if (auto removed = remove_undo_record(target); !removed) return std::unexpected(removed.error());
    return RecordOutcome{Recovery::completed, {}, {}};
}

// Removes what saves interrupted by a crash (or a kill) left behind: they are
// never renamed over the chain file, and no one else would ever remove them.
// Gives how many were removed.
std::size_t remove_stale_temporaries(const std::string& target) {
    const std::string directory = directory_of(target);
    const std::string target_name = file_name_of(target);
    const auto names = names_in_directory(directory);
    if (!names) return 0;
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        if (!is_save_temporary(name, target_name)) continue;
        if (::unlink(path_in(directory, name).c_str()) == 0) ++removed;
    }
    return removed;
}

// The start-up's answer to a file that cannot be used: set it aside and
// start a new chain, or stop when it cannot be set aside.
StartupChain::Outcome set_aside_unusable_file(const std::string& path, const std::string& reason,
                                              std::uint64_t now_unix_seconds) {
    if (!is_regular_file(path)) {
        return StartupChain::NewChain{
            Chain::new_chain(),
            fmt::format("Chain file {} cannot be used ({}); left in place, starting a new chain", path, reason)};
    }
    auto aside = rename_without_replacing(path, fmt::format("{}.corrupt-{}", path, now_unix_seconds));
    if (aside) {
        return StartupChain::FileSetAside{
            Chain::new_chain(),
            fmt::format("Chain file {} cannot be used ({}); moved it to {} and starting a new chain", path, reason,
                        *aside)};
    }
    // Starting a new chain here would make its first save replace the only
    // copy of whatever the file still holds.
    return StartupChain::Stop{
        zlt_core::ExitStatus::cannot_start,
        fmt::format("Chain file {} cannot be used ({}) and could not be moved aside ({}); not starting, so that it "
                    "is not overwritten",
                    path, reason, aside.error())};
}

// The start-up's answer to a file that cannot be read whole but begins
// with whole blocks: the file stays, unchanged, under a second name (so that
// a crash at any instant leaves the damaged file or the fresh one under its
// own name), and the kept blocks replace it as a fresh file.
StartupChain::Outcome salvage_damaged_file(const std::string& path, const std::string& reason, Chain kept,
                                           std::uint64_t now_unix_seconds) {
    const std::string target = chain_file_target(path);
    const std::string aside_name = fmt::format("{}.corrupt-{}", target, now_unix_seconds);
    auto aside = link_without_replacing(target, aside_name);
    if (aside) {
        if (auto synced = sync_directory(directory_of(target)); !synced) aside = std::unexpected(synced.error());
    } else if (aside.error() != os_error_text(EEXIST)) {
        // A file system without second names: the file is renamed, and the
        // fresh file takes its name a moment later.
        aside = rename_without_replacing(target, aside_name);
    }
    if (!aside) {
        return StartupChain::Stop{
            zlt_core::ExitStatus::cannot_start,
            fmt::format("Chain file {} cannot be read whole ({}) and could not be moved aside ({}); not starting, "
                        "so that it is not overwritten",
                        path, reason, aside.error())};
    }
    const std::size_t blocks = kept.blocks.size();
    std::string line = fmt::format(
        "Chain file {} cannot be read whole ({}); moved it to {} and kept its first {} "
        "block{}, up to height {}",
        path, reason, *aside, blocks, blocks == 1 ? "" : "s", blocks - 1);
    auto fresh = replace_chain_file(path, kept);
    if (!fresh) line += fmt::format("; writing them to a fresh file failed ({})", fresh.error());
    std::optional<ChainFileState> on_disk;
    if (fresh) on_disk = *fresh;
    return StartupChain::Salvaged{std::move(kept), on_disk, std::move(line)};
}

// What a starting node goes on with after reading the file at `path`.
StartupChain::Outcome go_on_from_file(const std::string& path, std::uint64_t now_unix_seconds) {
    FileAtStartup found = read_file_at_startup(path);
    if (std::holds_alternative<NoFileSeen>(found)) return StartupChain::NewChain{Chain::new_chain(), std::nullopt};
    if (auto* unreadable = std::get_if<UnreadableFile>(&found)) {
        if (unreadable->kept) {
            return salvage_damaged_file(path, unreadable->reason, std::move(*unreadable->kept), now_unix_seconds);
        }
        return set_aside_unusable_file(path, unreadable->reason, now_unix_seconds);
    }
    ReadableFile& file = std::get<ReadableFile>(found);
    std::optional<ChainFileState> on_disk;
    if (file.parsed.exact) {
        on_disk = ChainFileState{
            .identity = file.facts.identity, .length = file.facts.size, .blocks = file.parsed.chain.blocks.size()};
    }
    return StartupChain::Loaded{std::move(file.parsed.chain), on_disk};
}

// Puts right what earlier runs left, an append's record and temporary
// files: the lines that say what was done, or the stop when an append
// cannot be undone or its record cannot be set aside.
std::expected<std::vector<std::string>, StartupChain::Stop> repair_leftovers(const std::string& path,
                                                                             std::uint64_t now_unix_seconds) {
    const std::string target = chain_file_target(path);
    const auto recovered = recover_cut_append(target, now_unix_seconds);
    if (!recovered && recovered.error().not_applied_because) {
        // Left in place, the record would be removed by the next whole-file save.
        return std::unexpected(StartupChain::Stop{
            zlt_core::ExitStatus::cannot_start,
            fmt::format("Undo record {} does not match chain file {} ({}) and could not be moved aside ({}); not "
                        "starting, so that it is not lost",
                        undo_record_path(target), path, *recovered.error().not_applied_because,
                        recovered.error().reason)});
    }
    if (!recovered) {
        return std::unexpected(StartupChain::Stop{
            zlt_core::ExitStatus::cannot_start,
            fmt::format("Chain file {} has an unfinished append that could not be rolled back ({}); not starting, "
                        "so that it is not overwritten",
                        path, recovered.error().reason)});
    }
    std::vector<std::string> repairs;
    switch (recovered->recovery) {
        case Recovery::completed:
            repairs.push_back(fmt::format("Kept a completed append to {} left by an interrupted save", path));
            break;
        case Recovery::rolled_back:
            repairs.push_back(fmt::format("Rolled back an unfinished append to {} left by an interrupted save", path));
            break;
        case Recovery::set_aside:
            repairs.push_back(
                fmt::format("Undo record {} does not match chain file {} ({}); moved it to {} and left "
                            "the chain file as it is",
                            undo_record_path(target), path, recovered->why, recovered->aside));
            break;
        case Recovery::nothing_found:
        case Recovery::record_removed: break;
    }
    std::size_t removed = recovered->recovery == Recovery::record_removed ? 1 : 0;
    removed += remove_stale_temporaries(target);
    if (removed > 0) {
        repairs.push_back(fmt::format("Removed {} temporary file{} left by interrupted saves of {}", removed,
                                      removed == 1 ? "" : "s", path));
    }
    return repairs;
}

}  // namespace

StartupChain open_chain_at_startup(const std::string& path, std::uint64_t now_unix_seconds) {
    auto repairs = repair_leftovers(path, now_unix_seconds);
    if (!repairs) return {{}, std::move(repairs.error())};
    return {std::move(*repairs), go_on_from_file(path, now_unix_seconds)};
}

}  // namespace zlt_node
