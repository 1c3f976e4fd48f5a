#pragma once
// One turn of the mining loop: a candidate read from the tip under the chain
// lock, the nonce search with no lock held, and the append, line and save
// only if the tip is still the one the candidate was built on.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "storage/shared_chain.hpp"
#include "zlt_core/nonce_search.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node {

/// The smallest nonce for a header, or nothing once the stop is requested
/// (zlt_core::search_smallest_nonce; tests hold a search open with their own).
using NonceSearch = std::function<std::optional<std::uint64_t>(zlt_core::BlockHeader, std::stop_token)>;

/// zlt_core::search_smallest_nonce on the threads configured at start-up.
inline NonceSearch default_nonce_search() {
    return [](zlt_core::BlockHeader header, std::stop_token stop) {
        return zlt_core::search_smallest_nonce(header, std::move(stop));
    };
}

/// Prints the line of a block just mined, given the new total mined.
using MinedAnnouncement = std::function<void(const zlt_core::Block&, std::uint64_t total_mined)>;

enum class MiningTurn {
    mined,      // appended, saved and announced (its save failure printed after the line)
    tip_moved,  // another block took the tip meanwhile: the work was dropped without a line
};

MiningTurn mine_one_block(SharedChain& chain, std::string_view coinbase_address, const MinedAnnouncement& announce,
                          const NonceSearch& search = default_nonce_search())
    ZLT_EXCLUDES(chain.writers_lock(), chain.chain_lock());

}  // namespace zlt_node
