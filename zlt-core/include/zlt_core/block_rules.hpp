#pragma once
// The block rules a node may opt into (--strict-blocks) on top of height,
// link, merkle root and proof of work: every block must look like one this
// node mines. Pure functions of the block, the timestamps of the blocks
// before it and, for the clock rule, the local clock.
//
//  - header: version 1; difficulty 8, or 0 at height 0;
//  - exactly one transaction: version 1, no inputs, lock time 0, and at
//    least one output above height 0 (the node's own genesis transaction
//    has none);
//  - its outputs add up, without passing 2^64 - 1, to exactly block_reward
//    of its height;
//  - its timestamp is above the median timestamp of the (up to 11) blocks
//    before it, and at most 2 hours ahead of the local clock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zlt_core/chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core {

/// How many blocks before a block the median time is taken over.
inline constexpr std::size_t kMedianTimeBlocks = 11;
/// How far a block's timestamp may run ahead of the local clock.
inline constexpr std::chrono::seconds kMaxTimeAhead = std::chrono::hours(2);

/// The median of `timestamps` (the upper one of the two middle values when
/// there is an even number); nothing when there are none. Order does not matter.
std::optional<std::uint64_t> median_time_past(std::span<const std::uint64_t> timestamps);

/// Checks `block` by the block rules, in the order listed above.
/// `previous_timestamps`: those of the (up to 11) blocks before it, in any
/// order, empty for a genesis block. `now`: the local clock; without it the
/// clock rule is not checked (a chain loaded at start-up, whose blocks were
/// taken when they were not ahead).
std::expected<void, BlockRefusal> check_block_rules(const Block& block,
                                                    std::span<const std::uint64_t> previous_timestamps,
                                                    std::optional<std::uint64_t> now);

/// The earliest timestamp the median rule allows after blocks stamped
/// `previous_timestamps`: one second above their median, or 0 with none.
std::uint64_t earliest_timestamp_after(std::span<const std::uint64_t> previous_timestamps);

/// The timestamps of the last (up to 11) blocks seen, for the block after
/// them; kept in a ring, since the median does not care for order.
class RecentTimestamps {
public:
    RecentTimestamps() = default;
    /// Those of the last (up to 11) blocks of `blocks`.
    explicit RecentTimestamps(std::span<const Block> blocks);

    /// The block after the last one added was stamped `timestamp`.
    void add(std::uint64_t timestamp);
    std::span<const std::uint64_t> values() const { return {values_.data(), count_}; }

private:
    std::array<std::uint64_t, kMedianTimeBlocks> values_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

/// A block of a stored chain that breaks a rule: its position in the list
/// and the refusal.
struct ChainFault {
    std::size_t position = 0;
    BlockRefusal refusal;
};

/// Checks every block of `blocks` as a chain from genesis: height, link,
/// merkle root and the block rules, all but proof of work and the clock (a
/// start-up check, fast: no RandomX). The first block at fault, if any.
/// `threads`: how many threads share the work (stretches of the chain).
std::expected<void, ChainFault> check_chain_rules(std::span<const Block> blocks, unsigned threads = 1);

}  // namespace zlt_core
