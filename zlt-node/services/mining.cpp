#include "services/mining.hpp"

#include <utility>

#include "platform/console.hpp"
#include "services/metrics.hpp"

namespace zlt_node {

MiningTurn mine_one_block(SharedChain& chain, std::string_view coinbase_address, const MinedAnnouncement& announce,
                          const NonceSearch& search) {
    MiningCandidate candidate = chain.mining_candidate(coinbase_address);
    // No lock is held here: servers answer and peers' blocks are imported
    // while the search runs, and an import stops it.
    const std::optional<std::uint64_t> nonce = search(candidate.block.header, candidate.tip_moved);
    if (!nonce) return MiningTurn::tip_moved;
    candidate.block.header.nonce = *nonce;

    const WriteOutcome appended =
        chain.append_mined(std::move(candidate.block), candidate.tip_moved,
                           [&announce](const SavedBlock& saved) { announce(saved.block, saved.total_mined); });
    if (!appended.written()) return MiningTurn::tip_moved;
    metrics::block_mined();
    if (!appended.saved) console::err("Error saving chain: {}", appended.saved.error());
    return MiningTurn::mined;
}

}  // namespace zlt_node
