#pragma once
// The whole ledger: the list of blocks, genesis first. A plain value with no
// locking of its own; the node serialises every access through its chain lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zlt_core/types.hpp"

namespace zlt_core {

/// Whole seconds since 1970-01-01T00:00:00Z. Injectable so tests can fix time.
using UnixClock = std::function<std::uint64_t()>;

/// The system clock; a clock set before 1970 reads as 0.
std::uint64_t system_unix_seconds();

/// What a block must carry to follow another: its height and its link.
struct BlockLink {
    std::uint64_t height = 0;
    Hash32 prev_block_hash{};
};

/// The link that a block following the block with header `parent` carries.
BlockLink link_after(const BlockHeader& parent);

/// Why a block was refused: the check that failed, which callers branch on,
/// and the text shown for it.
struct BlockRefusal {
    /// The chain's checks, in the order they run.
    enum class Kind {
        height,         // not the height that follows the tip
        previous_hash,  // does not link to the tip
        merkle_root,    // the root is not that of its transactions
        // The opt-in block rules (block_rules.hpp), checked after the merkle
        // root and before the proof of work.
        block_version,               // a header version other than 1
        difficulty,                  // a difficulty other than the one mined at its height
        transaction_count,           // not exactly one transaction
        transaction_version,         // a transaction version other than 1
        transaction_inputs,          // a transaction with inputs
        lock_time,                   // a lock time other than 0
        no_outputs,                  // no output above height 0
        outputs_overflow,            // outputs whose sum passes 2^64 - 1
        reward,                      // outputs that do not add up to the reward of its height
        timestamp_not_after_median,  // not above the median time of the blocks before it
        timestamp_ahead,             // more than 2 hours ahead of the local clock
        proof_of_work,               // its proof-of-work hash misses the target (the last check, and the last kind)
    };
    static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::proof_of_work) + 1;
    Kind kind;
    /// For Kind::height: the block's height and the one that follows the tip.
    std::uint64_t got_height = 0;
    std::uint64_t expected_height = 0;
    /// For the block rules: what the block holds and what was expected (the
    /// amount paid and the reward, the timestamp and its bound, ...).
    std::uint64_t got = 0;
    std::uint64_t expected = 0;

    /// "unexpected height: got 7, expected 6", "prev_block_hash does not
    /// match local tip", "invalid merkle root", "invalid PoW", or the text of
    /// a block rule in the same style ("unexpected reward: paid 7201, expected 7200").
    std::string text() const;

    bool operator==(const BlockRefusal&) const = default;
};

/// What the opt-in block rules read besides the block (block_rules.hpp).
struct RulesInput {
    /// The timestamps of the (up to 11) blocks before it, in any order.
    std::span<const std::uint64_t> previous_timestamps;
    /// The local clock; no clock rule without it.
    std::optional<std::uint64_t> now;
};

/// The rules a chain applies to blocks from elsewhere: by default height,
/// link, merkle root and proof of work only; `strict` adds the block rules,
/// the clock rule read from `clock`.
struct BlockPolicy {
    bool strict = false;
    UnixClock clock = system_unix_seconds;
};

/// Checks `block` as the block following `expected` (height, link, merkle
/// root, the block rules when `rules` is given, proof of work, in that
/// order); the first refusal if any. `known_pow`, when given, is
/// pow_hash(block.header) computed beforehand.
std::expected<void, BlockRefusal> check_block(const Block& block, const BlockLink& expected,
                                              const std::optional<Hash32>& known_pow = std::nullopt,
                                              const std::optional<RulesInput>& rules = std::nullopt);

struct Chain {
    /// Every block, genesis first. Never empty for chains this module makes;
    /// a chain read from JSON may be empty and is checked by its reader.
    std::vector<Block> blocks;

    /// A chain holding one fresh genesis block stamped with the clock.
    static Chain new_chain(const UnixClock& clock = system_unix_seconds);

    /// The last block. Requires a non-empty chain.
    const Block& tip() const;

    /// Header height of the last block, or 0 for an empty chain.
    std::uint64_t tip_height() const;

    /// The first block, in list order, whose header height equals `height`.
    const Block* get_block_by_height(std::uint64_t height) const;

    /// Checks `block` as the next block (height, link, merkle root, proof of
    /// work, in that order) without appending it; the refusal if any.
    /// `known_pow`, when given, is pow_hash(block.header) computed beforehand
    /// (received blocks are hashed in parallel, before their turn); otherwise
    /// the hash is computed here, after the other checks have passed.
    /// With a strict `policy`, the block rules are checked too, against the
    /// blocks before it and the policy's clock.
    std::expected<void, BlockRefusal> check_next_block(const Block& block,
                                                       const std::optional<Hash32>& known_pow = std::nullopt,
                                                       const BlockPolicy& policy = {}) const;

    /// Validates `block` against the tip (height, link, merkle root, proof of
    /// work, in that order) and appends it, or returns the refusal and
    /// leaves the chain unchanged.
    std::expected<void, BlockRefusal> push_block(Block block);

    /// The next block paying block_reward to `coinbase_address`, complete but
    /// for its nonce (0): height and link from the tip, the coinbase, the
    /// merkle root and the timestamp, read once from `clock`.
    /// With a strict `policy`, the timestamp is at least one second above
    /// the median time of the blocks before it, so that a clock set back
    /// never stamps a block the block rules refuse.
    Block next_block_candidate(std::string_view coinbase_address, const UnixClock& clock = system_unix_seconds,
                               const BlockPolicy& policy = {}) const;

    /// Mines the next block paying block_reward to `coinbase_address` (smallest
    /// nonce from 0 whose proof of work meets the target), appends it and
    /// returns it. Never fails; returns only once a nonce is found.
    const Block& mine_next_block(std::string_view coinbase_address, const UnixClock& clock = system_unix_seconds);

    /// Total ever paid to `address` (exact byte match), wrapping modulo 2^64.
    std::uint64_t balance_of_address(std::string_view address) const;

    /// Sum of every output of every block whose header height is not 0,
    /// wrapping modulo 2^64.
    std::uint64_t total_mined_reward() const;

    bool operator==(const Chain&) const = default;
};

}  // namespace zlt_core
