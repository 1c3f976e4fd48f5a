/*
 * Finds blocks of a chain's list by header hash and by paying address, for lookups that would
 * otherwise rehash or scan every block. Hashes are keyed by their first eight bytes, and entries
 * sharing a key are told apart by position and by rehashing the chain's header at lookup. Each
 * address maps to the ascending positions of the blocks that pay it. Positions are stored in 32
 * bits. add must run in list order and remove_last on the current last block, so that each
 * position list stays sorted and its last entry is the block being removed.
 */
#include "zlt_core/explorer_index.hpp"

#include <cassert>
#include <cstring>
#include <limits>

#include "zlt_core/hashing.hpp"

namespace zlt_core {
namespace {

// memcpy reads the eight bytes whatever the alignment, in host byte order. The value only ever
// serves as a key, so the order just has to be the same for adding and for lookup.
std::uint64_t prefix_of(const Hash32& hash) {
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, hash.data(), sizeof prefix);
    return prefix;
}

// The assert disappears under NDEBUG, and the cast then keeps only the low 32 bits.
std::uint32_t narrow_position(std::size_t position) {
    // Four billion blocks are far beyond what the node holds in memory.
    assert(position <= std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(position);
}

}  // namespace

ExplorerIndex::ExplorerIndex(const Chain& chain) {
    position_of_hash_prefix_.reserve(chain.blocks.size());
    for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
        add(chain.blocks[position], position);
    }
}

void ExplorerIndex::add(const Block& block, std::size_t position) {
    const std::uint32_t at = narrow_position(position);
    position_of_hash_prefix_.emplace(prefix_of(hash_block_header(block.header)), at);
    for (const Transaction& tx : block.transactions) {
        for (const TxOutput& output : tx.outputs) {
            auto found = positions_paying_.find(std::string_view(output.address));
            if (found == positions_paying_.end()) found = positions_paying_.emplace(output.address, 0).first;
            // A block that pays an address twice is one block of its history.
            if (found->second.empty() || found->second.back() != at) found->second.push_back(at);
        }
    }
}

void ExplorerIndex::remove_last(const Block& block, std::size_t position) {
    const std::uint32_t at = narrow_position(position);
    // Several blocks can share a prefix. Only the entry for this position is erased, and only one
    // of them.
    auto [first, last] = position_of_hash_prefix_.equal_range(prefix_of(hash_block_header(block.header)));
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second == at) {
            position_of_hash_prefix_.erase(entry);
            break;
        }
    }
    for (const Transaction& tx : block.transactions) {
        for (const TxOutput& output : tx.outputs) {
            const auto found = positions_paying_.find(std::string_view(output.address));
            if (found == positions_paying_.end()) continue;  // a second output to an address already forgotten
            // The second output to the same address finds the list already popped, or the entry
            // already erased, and changes nothing.
            if (!found->second.empty() && found->second.back() == at) found->second.pop_back();
            if (found->second.empty()) positions_paying_.erase(found);
        }
    }
}

// Each candidate is checked by rehashing the header in the given chain, which must be the one
// indexed. Positions past its end are skipped. The lowest matching position is returned, as a scan
// from genesis would find it.
std::optional<std::size_t> ExplorerIndex::position_of_hash(const Hash32& hash, const Chain& chain) const {
    std::optional<std::size_t> first_match;
    auto [first, last] = position_of_hash_prefix_.equal_range(prefix_of(hash));
    for (auto entry = first; entry != last; ++entry) {
        const std::size_t position = entry->second;
        if (position >= chain.blocks.size() || hash_block_header(chain.blocks[position].header) != hash) continue;
        if (!first_match || position < *first_match) first_match = position;
    }
    return first_match;
}

// The span views the vector stored in the map, so any later add or remove_last that touches this
// address can invalidate it. An unknown address gives an empty span.
std::span<const std::uint32_t> ExplorerIndex::positions_paying(std::string_view address) const {
    const auto found = positions_paying_.find(address);
    if (found == positions_paying_.end()) return {};
    return found->second;
}

}  // namespace zlt_core
