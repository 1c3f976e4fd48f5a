#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "append_undo.hpp"
#include "fd.hpp"
#include "files.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_node {
namespace {

using zlt_core::Chain;

constexpr std::string_view kChainFileName = "chain.json";
// A reader beside an appending node reads again when the file changed under
// it; a file that keeps failing while it changes this often is given up on.
constexpr int kMaxReadAttempts = 20;

struct ParsedChain {
    Chain chain;
    bool exact = false;  // the text is exactly the chain's indented text
};

// Nearly every chain file is in the node's own layout, which is read fast;
// anything else takes the general reader and its messages.
std::expected<ParsedChain, std::string> parse_chain_text(std::string_view text) {
    ParsedChain parsed;
    if (auto exact = zlt_core::from_json_pretty_exact(text)) {
        parsed = {std::move(*exact), true};
    } else {
        auto chain = zlt_core::from_json<Chain>(text);
        if (!chain) return std::unexpected(std::move(chain.error()));
        parsed = {std::move(*chain), false};
    }
    // Everything else in the node relies on a chain having a tip.
    if (parsed.chain.blocks.empty()) return std::unexpected("chain file holds no block");
    // Reading grew the list by doubling; a long chain keeps what it needs.
    parsed.chain.blocks.shrink_to_fit();
    return parsed;
}

// What a reader compares to tell whether the file changed while it read it.
bool same_version(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_size == other.st_size &&
           one.st_mtim.tv_sec == other.st_mtim.tv_sec && one.st_mtim.tv_nsec == other.st_mtim.tv_nsec;
}

// The chain the file held before the append that its undo record describes,
// from the bytes read of it (which an append under way may have torn).
std::optional<Chain> chain_before_append(const std::string& path, const FileFacts& read, std::string_view text) {
    const auto record = read_undo_record(chain_file_target(path));
    if (!record || !*record) return std::nullopt;
    const AppendUndo& undo = **record;
    FileFacts as_read = read;
    as_read.size = text.size();
    if (!undo_applies_to(undo, as_read)) return std::nullopt;
    std::string before(text.substr(0, undo.length - undo.overwritten.size()));
    before += undo.overwritten;
    auto parsed = parse_chain_text(before);
    if (!parsed) return std::nullopt;
    return std::move(parsed->chain);
}

// A starting node's chain file, read through a mapping: nothing (a first
// start) when there is no file to see.
struct LoadedFile {
    ParsedChain parsed;
    FileFacts facts;
};

std::expected<std::optional<LoadedFile>, std::string> load_for_startup(const std::string& path) {
    // Whatever keeps us from seeing the file (none there, a dangling link, a
    // directory on the way that may not be searched) means a first start.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return std::optional<LoadedFile>();
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return last_os_error();
    const auto facts = facts_of(file);
    if (!facts) return std::unexpected(facts.error());
    std::expected<ParsedChain, std::string> parsed;
    if (facts->regular) {
        const auto mapped = MappedFile::map(file, facts->size);
        if (!mapped) return std::unexpected(mapped.error());
        parsed = parse_chain_text(mapped->bytes());
    } else {
        // A directory fails here with the system's reason.
        const auto text = read_file_to_end(file);
        if (!text) return std::unexpected(text.error());
        parsed = parse_chain_text(*text);
    }
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return LoadedFile{std::move(*parsed), *facts};
}

enum class Recovery { nothing_found, rolled_back, record_removed };

// Puts back the old end of a file whose append a crash cut short, and
// removes the record; a record that does not apply (cut short itself, or
// about a file that was replaced since) is only removed.
std::expected<Recovery, std::string> recover_cut_append(const std::string& target) {
    struct stat status{};
    if (::lstat(undo_record_path(target).c_str(), &status) != 0) return Recovery::nothing_found;
    const auto record = read_undo_record(target);
    if (!record) return std::unexpected(record.error());
    if (*record) {
        UniqueFd file(::open(target.c_str(), O_RDWR | O_CLOEXEC));
        const auto facts = facts_of(file);  // fails for a file that is not there
        if (file.valid() && facts && undo_applies_to(**record, *facts)) {
            if (auto undone = apply_undo(file, **record); !undone) return std::unexpected(undone.error());
            if (auto removed = remove_undo_record(target); !removed) return std::unexpected(removed.error());
            return Recovery::rolled_back;
        }
    }
    if (auto removed = remove_undo_record(target); !removed) return std::unexpected(removed.error());
    return Recovery::record_removed;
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

// What a starting node goes on with after reading the file at `path`.
StartupChain::Outcome read_for_startup(const std::string& path, std::uint64_t now_unix_seconds) {
    auto loaded = load_for_startup(path);
    if (!loaded) return set_aside_unusable_file(path, loaded.error(), now_unix_seconds);
    if (!loaded->has_value()) return StartupChain::NewChain{Chain::new_chain(), std::nullopt};
    LoadedFile& file = **loaded;
    std::optional<ChainFileState> on_disk;
    if (file.parsed.exact) {
        on_disk = ChainFileState{
            .identity = file.facts.identity, .length = file.facts.size, .blocks = file.parsed.chain.blocks.size()};
    }
    return StartupChain::Loaded{std::move(file.parsed.chain), on_disk};
}

// Puts right what earlier runs left, an append cut short and temporary
// files: the lines that say what was done, or the stop when an append
// cannot be undone.
std::expected<std::vector<std::string>, StartupChain::Stop> repair_leftovers(const std::string& path) {
    const std::string target = chain_file_target(path);
    const auto recovered = recover_cut_append(target);
    if (!recovered) {
        return std::unexpected(StartupChain::Stop{
            zlt_core::ExitStatus::cannot_start,
            fmt::format("Chain file {} has an unfinished append that could not be rolled back ({}); not starting, "
                        "so that it is not overwritten",
                        path, recovered.error())});
    }
    std::vector<std::string> repairs;
    if (*recovered == Recovery::rolled_back) {
        repairs.push_back(fmt::format("Rolled back an unfinished append to {} left by an interrupted save", path));
    }
    std::size_t removed = *recovered == Recovery::record_removed ? 1 : 0;
    removed += remove_stale_temporaries(target);
    if (removed > 0) {
        repairs.push_back(fmt::format("Removed {} temporary file{} left by interrupted saves of {}", removed,
                                      removed == 1 ? "" : "s", path));
    }
    return repairs;
}

}  // namespace

std::string chain_file_path(std::string_view data_dir) { return path_in(std::string(data_dir), kChainFileName); }

std::optional<Chain> chain_read_across_appends(std::string_view text) {
    const auto closing = zlt_core::pretty_chain::closing;
    const std::size_t at = text.find(closing);
    if (at == std::string_view::npos || at + closing.size() == text.size()) return std::nullopt;
    auto parsed = parse_chain_text(text.substr(0, at + closing.size()));
    if (!parsed) return std::nullopt;
    return std::move(parsed->chain);
}

std::expected<Chain, std::string> load_chain(const std::string& path) {
    std::string failure;
    for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
        struct stat status{};
        if (::stat(path.c_str(), &status) != 0) return Chain::new_chain();
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) return last_os_error();
        struct stat read_version{};
        if (::fstat(file.fd(), &read_version) != 0) return last_os_error();
        const auto text = read_file_to_end(file);
        if (!text) return std::unexpected(text.error());
        auto parsed = parse_chain_text(*text);
        if (parsed) return std::move(parsed->chain);
        failure = std::move(parsed.error());

        // A node may be appending to the file: the bytes before its append
        // are a whole chain.
        if (auto earlier = chain_before_append(path, facts_from(read_version), *text)) return std::move(*earlier);
        struct stat now{};
        if (::stat(path.c_str(), &now) == 0 && same_version(now, read_version)) {
            break;  // nothing changed while it was read: the file itself is bad
        }
        // Appends went on while it was read, one after another.
        if (auto earlier = chain_read_across_appends(*text)) return std::move(*earlier);
    }
    return std::unexpected(std::move(failure));
}

std::expected<void, std::string> save_chain(const std::string& path, const Chain& chain) {
    auto replaced = replace_chain_file(path, chain);
    if (!replaced) return std::unexpected(replaced.error());
    return {};
}

StartupChain load_chain_for_startup(const std::string& path, std::uint64_t now_unix_seconds) {
    auto repairs = repair_leftovers(path);
    if (!repairs) return {{}, std::move(repairs.error())};
    return {std::move(*repairs), read_for_startup(path, now_unix_seconds)};
}

}  // namespace zlt_node
