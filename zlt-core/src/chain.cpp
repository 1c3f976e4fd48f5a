/*
 * Keeps a chain as a plain list of blocks and extends it: a genesis block stamped from a clock,
 * checks that a new block follows the last one in the list, unmined candidates, mining by nonce
 * search, and linear scans for heights, balances and mined totals. Pushing, checking and candidate
 * building all derive the expected height and previous hash from the last block through next_link
 * and link_after. check_block runs the link and merkle checks, then the node's block rules when
 * given, then the proof of work. A refusal carries a kind and numbers that BlockRefusal::text
 * turns into a message.
 */
#include "zlt_core/chain.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string>
#include <utility>

#include "zlt_core/block_rules.hpp"
#include "zlt_core/emission.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/nonce_search.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_core {
namespace {

// Mined headers carry this difficulty; nothing reads it, the target is fixed.
constexpr std::uint64_t kMinedDifficulty = 8;
// check_header_fields and check_coinbase in block_rules.cpp refuse any other version, so these
// values must equal the constants there.
constexpr std::uint32_t kBlockVersion = 1;
constexpr std::uint32_t kTransactionVersion = 1;

// What the next block must carry to extend a chain. An empty chain is
// extended as if its tip sat just before height 0 and hashed to 32 zero
// bytes, so that pushing and mining never read past the list; chains made
// here are never empty, and the chain file reader refuses empty ones.
BlockLink next_link(const std::vector<Block>& blocks) {
    if (blocks.empty()) {
        return {};
    }
    return link_after(blocks.back().header);
}

// One output pays the whole reward with an empty script, no inputs and lock time 0, which is
// exactly the shape check_coinbase accepts for a mined height.
Transaction coinbase_transaction(std::uint64_t reward, std::string_view address) {
    Transaction coinbase;
    coinbase.version = kTransactionVersion;
    coinbase.outputs.push_back(TxOutput{reward, {}, std::string(address)});
    coinbase.lock_time = 0;
    return coinbase;
}

}  // namespace

// floor rounds toward negative infinity, so half a second before the epoch becomes -1; any clock
// reading before the epoch is clamped to 0.
std::uint64_t system_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The genesis transaction has only a version: no inputs, no outputs, no reward. Its difficulty of
// 0 matches what the block rules expect at height 0, and no nonce is searched. The merkle root is
// taken from genesis_tx before the transaction is moved into the block.
Chain Chain::new_chain(const UnixClock& clock) {
    Transaction genesis_tx;
    genesis_tx.version = kTransactionVersion;

    Block genesis;
    genesis.header.version = kBlockVersion;
    genesis.header.height = 0;
    genesis.header.merkle_root = compute_merkle_root(std::span(&genesis_tx, 1));
    genesis.header.timestamp = clock();
    genesis.header.difficulty = 0;
    genesis.header.nonce = 0;
    genesis.transactions.push_back(std::move(genesis_tx));

    Chain chain;
    chain.blocks.push_back(std::move(genesis));
    return chain;
}

// The assert is compiled out under NDEBUG, and back() on an empty vector is then undefined, so
// callers must make sure a block exists.
const Block& Chain::tip() const {
    assert(!blocks.empty() && "tip() needs at least one block");
    return blocks.back();
}

// An empty chain and a chain holding only its genesis both report 0.
std::uint64_t Chain::tip_height() const { return blocks.empty() ? 0 : blocks.back().header.height; }

// Linear scan in list order, so the first block with that height wins, the same answer
// ChainIndex::position_of_height gives; returns nullptr when no block has it.
const Block* Chain::get_block_by_height(std::uint64_t height) const {
    for (const Block& block : blocks) {
        if (block.header.height == height) {
            return &block;
        }
    }
    return nullptr;
}

// The block is moved into the list only after every check passes, so a refused block leaves the
// chain unchanged.
std::expected<void, BlockRefusal> Chain::push_block(Block block) {
    if (auto checked = check_next_block(block); !checked) return checked;
    blocks.push_back(std::move(block));
    return {};
}

std::expected<void, BlockRefusal> Chain::check_next_block(const Block& block, const std::optional<Hash32>& known_pow,
                                                          const BlockPolicy& policy) const {
    // Without strict policy only the height, previous hash, merkle root and proof of work are
    // checked. Version, difficulty, coinbase and timestamp rules are skipped.
    if (!policy.strict) return check_block(block, next_link(blocks), known_pow);
    const RecentTimestamps recent(blocks);
    // RecentTimestamps keeps the timestamps of at most the last kMedianTimeBlocks blocks, and
    // policy.clock() supplies the current time for the too-far-ahead check.
    return check_block(block, next_link(blocks), known_pow, RulesInput{recent.values(), policy.clock()});
}

// The previous hash is the SHA-256 header hash from hash_block_header, not the proof-of-work hash.
BlockLink link_after(const BlockHeader& parent) { return {parent.height + 1, hash_block_header(parent)}; }

std::string BlockRefusal::text() const {
    // Only the height refusal reads got_height and expected_height; every other numeric kind reads
    // got and expected.
    switch (kind) {
        case Kind::height:
            return "unexpected height: got " + std::to_string(got_height) + ", expected " +
                   std::to_string(expected_height);
        case Kind::previous_hash: return "prev_block_hash does not match local tip";
        case Kind::merkle_root: return "invalid merkle root";
        case Kind::block_version:
            return "unexpected block version: got " + std::to_string(got) + ", expected " + std::to_string(expected);
        case Kind::difficulty:
            return "unexpected difficulty: got " + std::to_string(got) + ", expected " + std::to_string(expected);
        case Kind::transaction_count:
            return "unexpected transaction count: got " + std::to_string(got) + ", expected " +
                   std::to_string(expected);
        case Kind::transaction_version:
            return "unexpected transaction version: got " + std::to_string(got) + ", expected " +
                   std::to_string(expected);
        case Kind::transaction_inputs:
            return "unexpected transaction inputs: got " + std::to_string(got) + ", expected none";
        case Kind::lock_time: return "unexpected lock time: got " + std::to_string(got) + ", expected 0";
        case Kind::no_outputs: return "no outputs: expected at least one";
        case Kind::outputs_overflow:
            // Here got is the sum paid before the output that would overflow and expected is that
            // output's value, as check_coinbase fills them.
            return "outputs overflow: " + std::to_string(got) + " + " + std::to_string(expected) +
                   " passes 18446744073709551615";
        case Kind::reward:
            return "unexpected reward: paid " + std::to_string(got) + ", expected " + std::to_string(expected);
        case Kind::timestamp_not_after_median:
            return "timestamp too early: got " + std::to_string(got) + ", expected above the median " +
                   std::to_string(expected);
        case Kind::timestamp_ahead:
            return "timestamp too far ahead: got " + std::to_string(got) + ", expected at most " +
                   std::to_string(expected) + " (2 hours past the local clock)";
        // The break falls through to the final return, which also answers for any value outside
        // the listed kinds.
        case Kind::proof_of_work: break;
    }
    return "invalid PoW";
}

// known_pow, when given, is used in place of computing pow_hash, which skips the costly hash.
// Rules, when absent, leave out the version, difficulty, coinbase and timestamp checks.
std::expected<void, BlockRefusal> check_block(const Block& block, const BlockLink& expected,
                                              const std::optional<Hash32>& known_pow,
                                              const std::optional<RulesInput>& rules) {
    using Kind = BlockRefusal::Kind;
    // Cheapest checks first; the proof of work (one RandomX hash) comes last.
    if (block.header.height != expected.height) {
        return std::unexpected(BlockRefusal{Kind::height, block.header.height, expected.height});
    }
    if (block.header.prev_block_hash != expected.prev_block_hash) {
        return std::unexpected(BlockRefusal{Kind::previous_hash});
    }
    // Recomputed from the block's own transactions, so any change to a transaction's hashed fields
    // shows up as a mismatch.
    if (compute_merkle_root(block.transactions) != block.header.merkle_root) {
        return std::unexpected(BlockRefusal{Kind::merkle_root});
    }
    if (rules) {
        if (auto checked = check_block_rules(block, rules->previous_timestamps, rules->now); !checked) return checked;
    }
    if (!meets_target(known_pow ? *known_pow : pow_hash(block.header))) {
        return std::unexpected(BlockRefusal{Kind::proof_of_work});
    }
    return {};
}

// Builds an unmined block at the next height. With strict policy the timestamp is raised to one
// past the median of recent blocks. For example, recent timestamps 100, 105 and 103 give a median
// of 103, so a clock reading of 102 becomes 104.
Block Chain::next_block_candidate(std::string_view coinbase_address, const UnixClock& clock,
                                  const BlockPolicy& policy) const {
    const BlockLink link = next_link(blocks);

    Block block;
    block.transactions.push_back(coinbase_transaction(block_reward(link.height), coinbase_address));

    BlockHeader& header = block.header;
    header.version = kBlockVersion;
    header.height = link.height;
    header.prev_block_hash = link.prev_block_hash;
    header.merkle_root = compute_merkle_root(block.transactions);
    header.timestamp = clock();  // read once: the search never restamps the header
    if (policy.strict) {
        header.timestamp = std::max(header.timestamp, earliest_timestamp_after(RecentTimestamps(blocks).values()));
    }
    // Equals the difficulty the block rules require for every height above 0.
    header.difficulty = kMinedDifficulty;
    header.nonce = 0;
    return block;
}

// The block is appended without check_next_block. The returned reference points into the vector
// and goes stale on any later push that reallocates it.
const Block& Chain::mine_next_block(std::string_view coinbase_address, const UnixClock& clock) {
    Block block = next_block_candidate(coinbase_address, clock);
    // Nothing stops this search, so it always finds a nonce.
    block.header.nonce = *search_smallest_nonce(block.header);
    blocks.push_back(std::move(block));
    return blocks.back();
}

// Sums every output paid to the address in every block, genesis included. Nothing is ever
// subtracted, since no input is looked at.
std::uint64_t Chain::balance_of_address(std::string_view address) const {
    std::uint64_t balance = 0;  // unsigned: wraps modulo 2^64 by design
    for (const Block& block : blocks) {
        for (const Transaction& tx : block.transactions) {
            for (const TxOutput& output : tx.outputs) {
                if (output.address == address) {
                    balance += output.value;
                }
            }
        }
    }
    return balance;
}

std::uint64_t Chain::total_mined_reward() const {
    std::uint64_t total = 0;  // unsigned: wraps modulo 2^64 by design
    for (const Block& block : blocks) {
        // A genesis block is skipped by its height field, wherever it sits.
        if (block.header.height == 0) {
            continue;
        }
        for (const Transaction& tx : block.transactions) {
            for (const TxOutput& output : tx.outputs) {
                total += output.value;
            }
        }
    }
    return total;
}

}  // namespace zlt_core
