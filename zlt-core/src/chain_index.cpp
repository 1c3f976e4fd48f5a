/*
 * Keeps running answers for a chain's block list that Chain otherwise finds by scanning: the
 * position of the first block of each height, each address's summed output value, and the output
 * total of blocks not at height 0. Positions whose block height equals the position are held as a
 * single count, the dense prefix, and any other height goes into a map. add must see the blocks in
 * list order, and remove_last must get the current last block, so that both the sums and the
 * prefix unwind exactly.
 */
#include "zlt_core/chain_index.hpp"

namespace zlt_core {

ChainIndex::ChainIndex(const Chain& chain) {
    for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
        add(chain.blocks[position], position);
    }
}

void ChainIndex::add(const Block& block, std::size_t position) {
    const std::uint64_t height = block.header.height;
    // The prefix grows only while height equals position. For heights 0, 1 and 2 the prefix is 3.
    // A block at position 3 with height 5 then goes into the map as 5→3, and the prefix never
    // grows again, because every later position lies past it.
    if (position == dense_prefix_ && height == position) {
        ++dense_prefix_;
    } else if (height >= dense_prefix_) {
        // emplace keeps an existing entry: the first block of a height wins.
        // A height below the prefix already has its first block in it.
        first_position_after_prefix_.emplace(height, position);
    }
    const bool counts_as_mined = block.header.height != 0;  // a genesis block, wherever it sits
    for (const Transaction& tx : block.transactions) {
        for (const TxOutput& output : tx.outputs) {
            auto found = balance_of_address_.find(std::string_view(output.address));
            if (found == balance_of_address_.end()) found = balance_of_address_.emplace(output.address, 0).first;
            found->second += output.value;
            if (counts_as_mined) total_mined_ += output.value;
        }
    }
}

void ChainIndex::remove_last(const Block& block, std::size_t position) {
    const std::uint64_t height = block.header.height;
    // This holds only for the block that last extended the prefix. A map entry is erased only when
    // it points at this position, so an earlier block of the same height keeps its entry.
    if (position + 1 == dense_prefix_) {
        --dense_prefix_;
    } else if (const auto found = first_position_after_prefix_.find(height);
               found != first_position_after_prefix_.end() && found->second == position) {
        first_position_after_prefix_.erase(found);
    }
    const bool counted_as_mined = height != 0;
    for (const Transaction& tx : block.transactions) {
        for (const TxOutput& output : tx.outputs) {
            // Every output paid was added when the block came; sums wrap back.
            balance_of_address_.find(std::string_view(output.address))->second -= output.value;
            if (counted_as_mined) total_mined_ -= output.value;
        }
    }
}

// Every height below the prefix sits at the position equal to it.
std::optional<std::size_t> ChainIndex::position_of_height(std::uint64_t height) const {
    if (height < dense_prefix_) return static_cast<std::size_t>(height);
    const auto found = first_position_after_prefix_.find(height);
    if (found == first_position_after_prefix_.end()) return std::nullopt;
    return found->second;
}

// Unknown addresses read as 0. Entries that fell back to 0 through remove_last stay in the map.
std::uint64_t ChainIndex::balance_of_address(std::string_view address) const {
    const auto found = balance_of_address_.find(address);
    return found == balance_of_address_.end() ? 0 : found->second;
}

}  // namespace zlt_core
