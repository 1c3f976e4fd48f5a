#include "program/genesis_file.hpp"

#include <string_view>

#include "platform/files.hpp"
#include "zlt_core/block_rules.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node {

std::expected<zlt_core::Block, std::string> read_genesis_file(const std::string& path, bool strict) {
    auto text = read_whole_file(path);
    if (!text) return std::unexpected("cannot read it: " + text.error());
    std::string_view json = *text;
    // Saved from `curl`, or by an editor, the line may end with a line break.
    if (json.ends_with('\n')) json.remove_suffix(1);
    auto block = zlt_core::from_json<zlt_core::Block>(json);
    if (!block) return std::unexpected("not a block: " + block.error());

    const zlt_core::BlockHeader& header = block->header;
    if (header.height != 0) return std::unexpected("height " + std::to_string(header.height) + ", expected 0");
    if (header.prev_block_hash != zlt_core::Hash32{}) return std::unexpected("prev_block_hash is not zero");
    if (zlt_core::compute_merkle_root(block->transactions) != header.merkle_root) {
        return std::unexpected("invalid merkle root");
    }
    if (strict) {
        // A genesis block has nothing before it; the clock is not its judge,
        // as for a loaded chain.
        if (auto checked = zlt_core::check_block_rules(*block, {}, std::nullopt); !checked) {
            return std::unexpected(checked.error().text());
        }
    }
    return std::move(*block);
}

}  // namespace zlt_node
