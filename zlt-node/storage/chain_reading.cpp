#include "storage/chain_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <variant>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "storage/append_undo.hpp"
#include "storage/chain_file.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_node {
namespace {

using zlt_core::Chain;

constexpr std::string_view kChainFileName = "chain.json";
// A reader beside an appending node reads again when the file changed under
// it; a file that keeps failing while it changes this often is given up on.
constexpr int kMaxReadAttempts = 20;

// What a reader compares to tell whether the file changed while it read it.
bool same_version(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_size == other.st_size &&
           one.st_mtim.tv_sec == other.st_mtim.tv_sec && one.st_mtim.tv_nsec == other.st_mtim.tv_nsec;
}

// Reads bytes of a file out of the text read of it.
ReadAt reading_from(std::string_view text) {
    return [text](std::uint64_t size, std::uint64_t offset) -> std::expected<std::string, std::string> {
        if (offset > text.size() || size > text.size() - offset) return std::unexpected("the file ended early");
        return std::string(text.substr(offset, size));
    };
}

// The chain the file held before the append that its undo record describes,
// from the bytes read of it (which an append under way may have torn). Only
// an append cut short counts: a finished one reads whole, and a record that
// is not about this file says nothing of it.
std::optional<Chain> chain_before_append(const std::string& path, const FileFacts& read, std::string_view text) {
    const auto record = read_undo_record(chain_file_target(path));
    if (!record || !std::holds_alternative<AppendUndo>(*record)) return std::nullopt;
    const AppendUndo& undo = std::get<AppendUndo>(*record);
    FileFacts as_read = read;
    as_read.size = text.size();
    if (judge_undo(undo, as_read, reading_from(text)).kind != UndoVerdict::Kind::cut_short) return std::nullopt;
    std::string before(text.substr(0, undo.end_kept()));
    before += undo.overwritten;
    auto parsed = parse_chain_text(before);
    if (!parsed) return std::nullopt;
    return std::move(parsed->chain);
}

}  // namespace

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

std::string chain_file_path(std::string_view data_dir) { return path_in(std::string(data_dir), kChainFileName); }

std::optional<Chain> chain_read_across_appends(std::string_view text) {
    const auto closing = zlt_core::pretty_chain::kClosing;
    const std::size_t at = text.find(closing);
    if (at == std::string_view::npos || at + closing.size() == text.size()) return std::nullopt;
    auto parsed = parse_chain_text(text.substr(0, at + closing.size()));
    if (!parsed) return std::nullopt;
    return std::move(parsed->chain);
}

std::optional<Chain> linked_blocks_before_damage(std::string_view text) {
    Chain chain{zlt_core::whole_blocks_of_pretty_prefix(text)};
    std::size_t linked = 0;
    for (; linked < chain.blocks.size(); ++linked) {
        const zlt_core::Block& block = chain.blocks[linked];
        if (block.header.height != linked) break;
        if (linked > 0) {
            const zlt_core::BlockLink expected = zlt_core::link_after(chain.blocks[linked - 1].header);
            if (block.header.prev_block_hash != expected.prev_block_hash) break;
        }
        if (block.header.merkle_root != zlt_core::compute_merkle_root(block.transactions)) break;
    }
    if (linked == 0) return std::nullopt;
    chain.blocks.resize(linked);
    chain.blocks.shrink_to_fit();
    return chain;
}

std::expected<ChainOnDisk, std::string> load_chain_keeping_whole_blocks(const std::string& path) {
    std::string failure;
    for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
        struct stat status{};
        if (::stat(path.c_str(), &status) != 0) return ChainOnDisk{Chain::new_chain(), std::nullopt};
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) return last_os_error();
        struct stat read_version{};
        if (::fstat(file.fd(), &read_version) != 0) return last_os_error();
        const auto text = read_file_to_end(file);
        if (!text) return std::unexpected(text.error());
        auto parsed = parse_chain_text(*text);
        if (parsed) return ChainOnDisk{std::move(parsed->chain), std::nullopt};
        failure = std::move(parsed.error());

        // A node may be appending to the file: the bytes before its append
        // are a whole chain.
        if (auto earlier = chain_before_append(path, facts_from(read_version), *text)) {
            return ChainOnDisk{std::move(*earlier), std::nullopt};
        }
        struct stat now{};
        if (::stat(path.c_str(), &now) == 0 && same_version(now, read_version)) {
            // Nothing changed while it was read: the file itself is damaged,
            // and its whole blocks are what a start-up keeps.
            if (auto kept = linked_blocks_before_damage(*text)) return ChainOnDisk{std::move(*kept), failure};
            break;
        }
        // Appends went on while it was read, one after another.
        if (auto earlier = chain_read_across_appends(*text)) return ChainOnDisk{std::move(*earlier), std::nullopt};
    }
    return std::unexpected(std::move(failure));
}

std::expected<Chain, std::string> load_chain(const std::string& path) {
    auto read = load_chain_keeping_whole_blocks(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->damage) return std::unexpected(std::move(*read->damage));
    return std::move(read->chain);
}

}  // namespace zlt_node
