#include "services/branch_switch.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <utility>
#include <vector>

#include "platform/console.hpp"
#include "services/metrics.hpp"
#include "zlt_core/block_rules.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/parallel_pow.hpp"

namespace zlt_node::p2p {
namespace {

// The peer's blocks from just above the last block that both chains may
// share up to the block above the local tip, gathered from the top down.
class PeerBranch {
public:
    PeerBranch(std::uint64_t height, zlt_core::Block block) : lowest_height_(height) {
        blocks_.push_back(std::move(block));
    }

    std::uint64_t lowest_height() const { return lowest_height_; }

    /// The header hash that the block below the lowest must have.
    const zlt_core::Hash32& wanted_below() const { return blocks_.front().header.prev_block_hash; }

    /// Adds the block at lowest_height() - 1.
    void add_below(zlt_core::Block block) {
        blocks_.push_front(std::move(block));
        --lowest_height_;
    }

    /// Every block checked as following the one before, the lowest as
    /// following `fork`, the shared block's header; the first refusal. With
    /// a strict `policy`, the block rules too, the median rule reading
    /// `recent` (the timestamps of the blocks up to the shared one) onwards.
    std::expected<void, zlt_core::BlockRefusal> check(const zlt_core::BlockHeader& fork,
                                                      const zlt_core::BlockPolicy& policy,
                                                      zlt_core::RecentTimestamps recent) const {
        zlt_core::ParallelPow verifier;  // starts no more threads than headers come
        std::vector<std::future<zlt_core::Hash32>> pows;
        pows.reserve(blocks_.size());
        for (const zlt_core::Block& block : blocks_) pows.push_back(verifier.hash(block.header));
        const zlt_core::BlockHeader* parent = &fork;
        for (std::size_t index = 0; index < blocks_.size(); ++index) {
            const zlt_core::Block& block = blocks_[index];
            std::optional<zlt_core::RulesInput> rules;
            if (policy.strict) rules = zlt_core::RulesInput{recent.values(), policy.clock()};
            if (auto checked = zlt_core::check_block(block, zlt_core::link_after(*parent), pows[index].get(), rules);
                !checked) {
                return checked;
            }
            recent.add(block.header.timestamp);
            parent = &block.header;
        }
        return {};
    }

    std::vector<zlt_core::Block> take() {
        return {std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end())};
    }

private:
    std::uint64_t lowest_height_;
    std::deque<zlt_core::Block> blocks_;
};

// The header of the local block at `height`, if there is one.
std::optional<zlt_core::BlockHeader> local_header(SharedChain& chain, std::uint64_t height) {
    const auto reading = chain.read();
    const zlt_core::Block* block = reading.block_by_height(height);
    if (block == nullptr) return std::nullopt;
    return block->header;
}

// The timestamps of the local blocks up to the one at `height`, for the
// median rule of the block above it.
zlt_core::RecentTimestamps recent_timestamps_through(SharedChain& chain, std::uint64_t height) {
    const auto reading = chain.read();
    zlt_core::RecentTimestamps recent;
    const std::uint64_t count = std::min<std::uint64_t>(height + 1, zlt_core::kMedianTimeBlocks);
    for (std::uint64_t below = height + 1 - count; below <= height; ++below) {
        if (const zlt_core::Block* block = reading.block_by_height(below)) recent.add(block->header.timestamp);
    }
    return recent;
}

}  // namespace

bool links_to_local_block(SharedChain& chain, const zlt_core::Block& block, std::uint64_t height) {
    const auto local = local_header(chain, height);
    return local && block.header.prev_block_hash == zlt_core::hash_block_header(*local);
}

namespace {

BranchOutcome check_and_switch(const std::string& peer, SharedChain& chain, std::uint64_t fork_height,
                               const zlt_core::BlockHeader& fork, PeerBranch branch) {
    if (!branch.check(fork, chain.policy(), recent_timestamps_through(chain, fork_height))) {
        return BranchOutcome::no_branch;
    }
    std::vector<zlt_core::Block> blocks = branch.take();
    const auto switched = chain.switch_to_branch(
        fork_height, zlt_core::hash_block_header(fork), std::move(blocks),
        [&peer, fork_height](const SavedBlock& done) {
            if (!done.saved) {
                console::err("P2P: failed to save chain after switching to the chain of {}: {}", peer,
                             done.saved.error());
            } else {
                console::out("P2P: switched to the chain of {} at height {}: {} blocks replaced, new height {}", peer,
                             fork_height, done.replaced, done.block.header.height);
            }
        });
    if (!switched.written()) return BranchOutcome::no_branch;  // the local chain moved meanwhile
    for (std::size_t block = 0; block < switched.appended; ++block) metrics::block_imported();
    return BranchOutcome::switched;
}

}  // namespace

std::expected<BranchOutcome, std::string> switch_to_peer_branch(const std::string& peer, SharedChain& chain,
                                                                std::uint64_t local, const zlt_core::Block& first,
                                                                unsigned reorg_depth, const FetchOne& fetch) {
    PeerBranch branch(local + 1, first);
    // The shared block may lie at most `reorg_depth` below the tip, so the
    // lowest block worth asking for is just above that; never the genesis
    // block, which is shared or not by the block above it.
    const std::uint64_t lowest_wanted = local > reorg_depth ? local - reorg_depth + 1 : 1;
    for (;;) {
        const std::uint64_t below = branch.lowest_height() - 1;
        const auto shared = local_header(chain, below);
        if (shared && zlt_core::hash_block_header(*shared) == branch.wanted_below()) {
            return check_and_switch(peer, chain, below, *shared, std::move(branch));
        }
        if (branch.lowest_height() <= lowest_wanted) return BranchOutcome::no_branch;
        auto lower = fetch(below);
        if (!lower) return std::unexpected(lower.error());
        if (std::holds_alternative<NoBlockReported>(*lower)) return BranchOutcome::stopped;
        branch.add_below(std::get<zlt_core::Block>(std::move(*lower)));
    }
}

}  // namespace zlt_node::p2p
