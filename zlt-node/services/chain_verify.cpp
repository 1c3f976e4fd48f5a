#include "services/chain_verify.hpp"

#include <algorithm>
#include <deque>
#include <future>

#include "services/vouched_pow.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/parallel_pow.hpp"

namespace zlt_node {
namespace {

// Headers handed to the hashing threads ahead of the block being checked: a
// few per thread keeps every thread busy without holding many futures.
constexpr std::size_t kHashedAheadPerThread = 8;

// The genesis links to nothing and is not mined: its height and merkle root are all there is to check.
std::optional<VerifyFault> check_genesis(const zlt_core::Block& genesis) {
    if (genesis.header.height != 0) {
        return VerifyFault{
            0, zlt_core::BlockRefusal{zlt_core::BlockRefusal::Kind::height, genesis.header.height, 0}.text()};
    }
    if (zlt_core::compute_merkle_root(genesis.transactions) != genesis.header.merkle_root) {
        return VerifyFault{0, zlt_core::BlockRefusal{zlt_core::BlockRefusal::Kind::merkle_root}.text()};
    }
    return std::nullopt;
}

}  // namespace

std::expected<VerifyCount, VerifyFault> verify_chain(const zlt_core::Chain& chain, const VerifySettings& settings) {
    VerifyCount count;
    if (chain.blocks.empty()) return count;
    if (auto fault = check_genesis(chain.blocks.front())) return std::unexpected(std::move(*fault));
    if (settings.block_rules) {
        if (auto broken = settings.block_rules(chain, 0)) return std::unexpected(VerifyFault{0, *broken});
    }
    count.blocks = 1;
    if (settings.progress) settings.progress(count.blocks);

    zlt_core::ParallelPow verifier(settings.threads);
    const std::size_t ahead = std::max<std::size_t>(1, settings.threads) * kHashedAheadPerThread;
    std::deque<std::future<zlt_core::Hash32>> hashes;
    std::size_t next_to_hash = 1;
    for (std::size_t position = 1; position < chain.blocks.size(); ++position) {
        while (next_to_hash < chain.blocks.size() && next_to_hash < position + ahead) {
            hashes.push_back(proof_of_work_for(chain.blocks[next_to_hash].header, settings.assume_valid, verifier));
            ++next_to_hash;
        }
        const zlt_core::Block& block = chain.blocks[position];
        const zlt_core::Hash32 pow = hashes.front().get();
        hashes.pop_front();
        // The block below passed, so it sits at its height and this one must follow it.
        const zlt_core::BlockLink expected = zlt_core::link_after(chain.blocks[position - 1].header);
        if (auto checked = zlt_core::check_block(block, expected, pow); !checked) {
            return std::unexpected(VerifyFault{position, checked.error().text()});
        }
        if (settings.block_rules) {
            if (auto broken = settings.block_rules(chain, position))
                return std::unexpected(VerifyFault{position, *broken});
        }
        // No RandomX hash is all zeros: this value came from the list.
        if (pow == kVouchedProofOfWork) ++count.vouched;
        ++count.blocks;
        if (settings.progress) settings.progress(count.blocks);
    }
    return count;
}

}  // namespace zlt_node
