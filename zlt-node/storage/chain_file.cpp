#include "storage/chain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "storage/append_undo.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_node {
namespace {

using zlt_core::Chain;
namespace pretty_chain = zlt_core::pretty_chain;

constexpr mode_t kNewFileMode = 0666;  // less the file-creation mask, applied by open()
// A whole-file save hands the text to the kernel in pieces of about this
// size: the text of a long chain is never held in memory at once.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
constexpr std::string_view kTemporaryMarker = ".tmp-";

// Unique among the saves of this process and of other processes (the pid),
// so a stale leftover of a crashed run is never mistaken for our own file.
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned long> counter{0};
    return fmt::format("{}{}{}-{}", target, kTemporaryMarker, ::getpid(), ++counter);
}

// Writes the indented text of `chain` piece by piece; gives its length.
std::expected<std::uint64_t, std::string> write_chain_text(int fd, const Chain& chain) {
    if (chain.blocks.empty()) {
        if (auto written = write_all(fd, pretty_chain::kEmptyChain); !written) return std::unexpected(written.error());
        return pretty_chain::kEmptyChain.size();
    }
    std::uint64_t length = 0;
    std::string piece;
    piece.reserve(kWriteChunk + kWriteChunk / 4);
    const auto flush = [&]() -> std::expected<void, std::string> {
        if (auto written = write_all(fd, piece); !written) return written;
        length += piece.size();
        piece.clear();
        return {};
    };
    piece += pretty_chain::kOpening;
    for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
        pretty_chain::append_block(piece, chain.blocks[position], position);
        if (piece.size() >= kWriteChunk) {
            if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
        }
    }
    piece += pretty_chain::kClosing;
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    return length;
}

// The text from the separator of the block at `first` up to that of the
// block at `end`, then the closing: what ends a file holding the chain's
// first `end` blocks, or what an append of the blocks from `first` on writes
// in place of the old closing.
std::string text_from(const Chain& chain, std::size_t first, std::size_t end) {
    std::string text;
    for (std::size_t position = first; position < end; ++position) {
        pretty_chain::append_block(text, chain.blocks[position], position);
    }
    text += pretty_chain::kClosing;
    return text;
}

// True when the open file is still the one the node last wrote, as long as
// it was, and ending as it left it. A file with more than one name is never
// appended to: that would change it under its other names too.
bool file_is_as_left(const UniqueFd& file, const ChainFileState& state, const Chain& chain) {
    const auto facts = facts_of(file);
    if (!facts || !facts->regular || facts->links != 1 || facts->identity != state.identity ||
        facts->size != state.length) {
        return false;
    }
    const std::string end = text_from(chain, state.blocks - 1, state.blocks);
    if (end.size() > state.length) return false;
    const auto on_file = read_exactly_at(file.fd(), end.size(), state.length - end.size());
    return on_file && *on_file == end;
}

}  // namespace

std::string chain_file_target(const std::string& path) { return link_target(path); }

bool is_save_temporary(std::string_view name, std::string_view target_name) {
    if (!name.starts_with(target_name)) return false;
    name.remove_prefix(target_name.size());
    if (!name.starts_with(kTemporaryMarker)) return false;
    name.remove_prefix(kTemporaryMarker.size());
    const std::size_t dash = name.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

std::expected<ChainFileState, std::string> replace_chain_file(const std::string& path, const Chain& chain) {
    const std::string target = chain_file_target(path);
    const std::string temporary = temporary_name(target);

    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
    if (!file.valid()) return last_os_error();
    RemoveUnlessReleased cleanup(temporary);

    // An existing chain file keeps its permissions; a new one gets the
    // creation mode above.
    struct stat old_status{};
    if (::stat(target.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode)) {
        if (::fchmod(file.fd(), old_status.st_mode & 07777) != 0) return last_os_error();
    }
    const auto length = write_chain_text(file.fd(), chain);
    if (!length) return std::unexpected(length.error());
    if (::fsync(file.fd()) != 0) return last_os_error();
    const auto facts = facts_of(file);
    if (!facts) return std::unexpected(facts.error());
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return last_os_error();
    cleanup.release();
    if (auto synced = sync_directory(directory_of(target)); !synced) return std::unexpected(synced.error());
    // A record left by an append whose roll-back failed was about the file
    // just replaced.
    if (auto removed = remove_undo_record(target); !removed) return std::unexpected(removed.error());
    return ChainFileState{.identity = facts->identity, .length = *length, .blocks = chain.blocks.size()};
}

std::expected<void, std::string> save_chain(const std::string& path, const Chain& chain) {
    auto replaced = replace_chain_file(path, chain);
    if (!replaced) return std::unexpected(replaced.error());
    return {};
}

std::expected<void, std::string> ChainFile::save(const Chain& chain) {
    if (on_disk_ && on_disk_->blocks > 0 && on_disk_->blocks <= chain.blocks.size()) {
        const auto appended = append(chain, *on_disk_);
        if (!appended) return std::unexpected(appended.error());
        if (*appended == AppendOutcome::appended) return {};
    }
    auto replaced = replace_chain_file(path_, chain);
    if (!replaced) {
        on_disk_.reset();
        return std::unexpected(replaced.error());
    }
    on_disk_ = *replaced;
    return {};
}

std::expected<ChainFile::AppendOutcome, std::string> ChainFile::append(const Chain& chain,
                                                                       const ChainFileState& state) {
    UniqueFd file(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.valid() || !file_is_as_left(file, state, chain)) return AppendOutcome::not_possible;
    if (state.blocks == chain.blocks.size()) return AppendOutcome::appended;  // nothing new to write

    const std::string text = text_from(chain, state.blocks, chain.blocks.size());
    const std::string target = chain_file_target(path_);
    const FileFacts as_left{.identity = state.identity, .size = state.length, .links = 1, .regular = true};
    const auto made = undo_for_append(file, as_left, pretty_chain::kClosing, text);
    if (!made) return std::unexpected(made.error());
    const AppendUndo& undo = *made;
    if (auto recorded = write_undo_record(target, undo); !recorded) {
        (void)remove_undo_record(target);  // the file is untouched: a record cut short means nothing
        return std::unexpected(recorded.error());
    }
    step(AppendStep::undo_recorded);

    // In two halves, so that a crash test can end the process between them.
    const std::uint64_t offset = state.length - pretty_chain::kClosing.size();
    const std::string_view bytes(text);
    const std::size_t half = bytes.size() / 2;
    auto written = write_all_at(file.fd(), bytes.substr(0, half), offset);
    if (written) {
        step(AppendStep::half_written);
        written = write_all_at(file.fd(), bytes.substr(half), offset + half);
    }
    if (written) {
        step(AppendStep::written);
        if (::fdatasync(file.fd()) != 0) written = last_os_error();
    }
    if (!written) {
        // The file goes back to its old end now; when that fails too, the
        // record stays for the next start-up and the next save replaces the
        // whole file.
        if (!apply_undo(file, undo) || !remove_undo_record(target)) on_disk_.reset();
        return std::unexpected(written.error());
    }
    step(AppendStep::synced);
    if (auto removed = remove_undo_record(target); !removed) {
        // The blocks are in the file, but a crash now would take them out
        // again: the save failed, and the next one replaces the whole file.
        on_disk_.reset();
        return std::unexpected(removed.error());
    }
    on_disk_ =
        ChainFileState{.identity = state.identity, .length = offset + text.size(), .blocks = chain.blocks.size()};
    return AppendOutcome::appended;
}

void ChainFile::step(AppendStep reached) const {
    if (step_hook_) step_hook_(reached);
}

}  // namespace zlt_node
