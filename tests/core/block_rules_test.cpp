/*
 * Tests the per-block rules and where they run: the median of recent timestamps, a window that
 * keeps the last eleven, and check_block_rules on a single block. It also covers the place of
 * those rules inside Chain::check_next_block, the timestamp a strict miner picks, and
 * check_chain_rules over a stored block list on one or several threads. Most cases start from
 * mined_like, alter one thing and compare the refusal text, or the position of the first block at
 * fault. check_block_rules takes the block, the timestamps of the blocks before it and an optional
 * clock reading.
 */
#include "zlt_core/block_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "zlt_core/hashing.hpp"

namespace zlt_core {
namespace {

constexpr std::uint64_t kGenesisTime = 1765497600;
const std::string kAddress = "zlt1devminer0000000000000000000000000000";

// A block at `height` as this node mines it: one coinbase paying the
// reward, version 1, difficulty 8, stamped 10 s after each block before it.
Block mined_like(std::uint64_t height) {
    Block block;
    block.transactions.push_back(Transaction{1, {}, {TxOutput{height == 0 ? 0u : 7200u, {}, kAddress}}, 0});
    // The genesis coinbase keeps no output at all, so it pays nothing; the output pushed just
    // above is only there to share the construction with later heights.
    if (height == 0) block.transactions.front().outputs.clear();
    block.header.version = 1;
    block.header.height = height;
    // The root is taken after the transactions are final; cases below that change transactions
    // without recomputing it still pass check_block_rules, which shows that check does not read
    // the root.
    block.header.merkle_root = compute_merkle_root(block.transactions);
    block.header.timestamp = kGenesisTime + 10 * height;
    block.header.difficulty = height == 0 ? 0 : 8;
    return block;
}

// The timestamps of blocks 0 to 5: kGenesisTime + 0, 10, ..., 50.
const std::vector<std::uint64_t> kSixBefore{kGenesisTime,      kGenesisTime + 10, kGenesisTime + 20,
                                            kGenesisTime + 30, kGenesisTime + 40, kGenesisTime + 50};
// The clock sits 10 s after block 5, exactly where a block at height 6 would be stamped.
constexpr std::uint64_t kNow = kGenesisTime + 60;

// The median is the element at index size/2 of the sorted list: {9, 7} sorts to {7, 9} and index 1
// gives 9; {40, 10, 30, 20} gives index 2, so 30; an empty list has no median.
TEST(MedianTimePast, IsTheMiddleOrTheUpperOfTheTwoMiddleValuesInAnyOrder) {
    const struct {
        std::vector<std::uint64_t> timestamps;
        std::optional<std::uint64_t> median;
    } cases[] = {
        {{}, std::nullopt},
        {{7}, 7},
        {{9, 7}, 9},
        {{5, 1, 3}, 3},
        {{40, 10, 30, 20}, 30},
        {{1, 1, 1, 9, 9}, 1},
        {{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6},
        {{0, UINT64_MAX, UINT64_MAX}, UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(median_time_past(c.timestamps), c.median) << ::testing::PrintToString(c.timestamps);
    }
}

// The window's order is not asserted, so the kept values are sorted before comparing.
TEST(RecentTimestamps, KeepsTheLastElevenBlocks) {
    RecentTimestamps recent;
    EXPECT_TRUE(recent.values().empty());
    for (std::uint64_t t = 1; t <= 30; ++t) recent.add(t);
    std::vector<std::uint64_t> kept(recent.values().begin(), recent.values().end());
    std::sort(kept.begin(), kept.end());
    // After adding 1 to 30, only the last eleven (20 to 30) remain, and index 11/2 = 5 of them is
    // 25.
    EXPECT_EQ(kept, (std::vector<std::uint64_t>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
    EXPECT_EQ(median_time_past(recent.values()), 25u);

    const Chain chain = zlt_test::chain_5();
    // Built from the six blocks of chain_5, stamped +0 to +50, the median is index 6/2 = 3, that
    // is +30.
    EXPECT_EQ(median_time_past(RecentTimestamps(chain.blocks).values()), kGenesisTime + 30);
}

// Each rule, on a block otherwise mined as this node mines it at height 6
// after blocks stamped as kSixBefore, with the clock at kNow; the expected
// text ("" when the block is taken).
TEST(CheckBlockRules, RefusesEachBrokenRuleWithWhatWasFoundAndExpected) {
    const struct {
        std::string name;
        std::function<void(Block&)> change;
        std::string refusal;
    } cases[] = {
        {"as mined", [](Block&) {}, ""},
        {"version 2", [](Block& b) { b.header.version = 2; }, "unexpected block version: got 2, expected 1"},
        {"version 0", [](Block& b) { b.header.version = 0; }, "unexpected block version: got 0, expected 1"},
        {"difficulty 9", [](Block& b) { b.header.difficulty = 9; }, "unexpected difficulty: got 9, expected 8"},
        {"difficulty 0", [](Block& b) { b.header.difficulty = 0; }, "unexpected difficulty: got 0, expected 8"},
        {"no transaction", [](Block& b) { b.transactions.clear(); }, "unexpected transaction count: got 0, expected 1"},
        {"two transactions", [](Block& b) { b.transactions.push_back(b.transactions.front()); },
         "unexpected transaction count: got 2, expected 1"},
        {"transaction version 2", [](Block& b) { b.transactions[0].version = 2; },
         "unexpected transaction version: got 2, expected 1"},
        {"an input", [](Block& b) { b.transactions[0].inputs.push_back(TxInput{}); },
         "unexpected transaction inputs: got 1, expected none"},
        {"lock time 1", [](Block& b) { b.transactions[0].lock_time = 1; }, "unexpected lock time: got 1, expected 0"},
        {"no output", [](Block& b) { b.transactions[0].outputs.clear(); }, "no outputs: expected at least one"},
        {"one more than the reward", [](Block& b) { b.transactions[0].outputs[0].value = 7201; },
         "unexpected reward: paid 7201, expected 7200"},
        {"one less than the reward", [](Block& b) { b.transactions[0].outputs[0].value = 7199; },
         "unexpected reward: paid 7199, expected 7200"},
        {"two outputs that make the reward",
         [](Block& b) {
             // 7000 + 200 = 7200: the reward is checked against the sum of all outputs, whatever
             // addresses they pay.
             b.transactions[0].outputs[0].value = 7000;
             b.transactions[0].outputs.push_back(TxOutput{200, {}, "zlt1other"});
         },
         ""},
        {"outputs that wrap to the reward",
         [](Block& b) {
             // UINT64_MAX + 7201 wraps to 7200 modulo 2^64, so a wrapping sum would equal the
             // reward; the overflow must be caught before the sum is compared.
             b.transactions[0].outputs[0].value = UINT64_MAX;
             b.transactions[0].outputs.push_back(TxOutput{7201, {}, kAddress});
         },
         "outputs overflow: 18446744073709551615 + 7201 passes 18446744073709551615"},
        {"outputs that end at 2^64 - 1",
         [](Block& b) {
             // (2^64 - 2) + 1 reaches 2^64 - 1 without wrapping, so this is refused on the reward,
             // not on overflow.
             b.transactions[0].outputs[0].value = UINT64_MAX - 1;
             b.transactions[0].outputs.push_back(TxOutput{1, {}, kAddress});
         },
         "unexpected reward: paid 18446744073709551615, expected 7200"},
        {"stamped at the median", [](Block& b) { b.header.timestamp = kGenesisTime + 30; },
         "timestamp too early: got 1765497630, expected above the median 1765497630"},
        {"stamped one second above the median", [](Block& b) { b.header.timestamp = kGenesisTime + 31; }, ""},
        {"stamped 2 hours ahead", [](Block& b) { b.header.timestamp = kNow + 7200; }, ""},
        {"stamped 2 hours and 1 second ahead", [](Block& b) { b.header.timestamp = kNow + 7201; },
         "timestamp too far ahead: got 1765504861, expected at most 1765504860 (2 hours past the local clock)"},
        // Several faults: the first in the order of the rules is named.
        {"version 2 paying too much",
         [](Block& b) {
             // Block version is the first rule, so it is named even though the reward is also
             // wrong here.
             b.header.version = 2;
             b.transactions[0].outputs[0].value = 1;
         },
         "unexpected block version: got 2, expected 1"},
    };
    // Each case starts from a fresh block, so no change carries over into the next case.
    for (const auto& c : cases) {
        Block block = mined_like(6);
        c.change(block);
        // The six earlier timestamps give a median of +30, so the block must be stamped at least
        // +31, and at most kNow + 7200.
        const auto checked = check_block_rules(block, kSixBefore, kNow);
        EXPECT_EQ(checked ? "" : checked.error().text(), c.refusal) << c.name;
    }
}

TEST(CheckBlockRules, TakesTheNodesOwnGenesisAndAGenesisPayingNothing) {
    // The node's own new genesis is checked against the current system time, with no earlier
    // blocks.
    EXPECT_TRUE(check_block_rules(Chain::new_chain().blocks[0], {}, system_unix_seconds()));
    EXPECT_TRUE(check_block_rules(mined_like(0), {}, kNow));

    // A genesis may carry outputs as long as they add up to 0, its expected reward.
    Block zero_output = mined_like(0);
    zero_output.transactions[0].outputs.push_back(TxOutput{0, {}, "zlt1nobody"});
    EXPECT_TRUE(check_block_rules(zero_output, {}, kNow));

    // At height 0 the expected reward is 0, so any positive output is refused.
    Block paying = mined_like(0);
    paying.transactions[0].outputs.push_back(TxOutput{UINT64_MAX, {}, "attacker"});
    EXPECT_EQ(check_block_rules(paying, {}, kNow).error().text(),
              "unexpected reward: paid 18446744073709551615, expected 0");
    // Genesis is expected to have difficulty 0; the mined difficulty 8 is refused here.
    Block mined_difficulty = mined_like(0);
    mined_difficulty.header.difficulty = 8;
    EXPECT_EQ(check_block_rules(mined_difficulty, {}, kNow).error().text(), "unexpected difficulty: got 8, expected 0");
}

TEST(CheckBlockRules, ReadsNoClockWithoutOneAndStampsAboveTheMedian) {
    Block far_ahead = mined_like(6);
    far_ahead.header.timestamp = UINT64_MAX;
    // Without a clock reading the ahead check is skipped, so even the largest timestamp is taken.
    EXPECT_TRUE(check_block_rules(far_ahead, kSixBefore, std::nullopt));
    // A clock near the end of time does not wrap the bound round to the past.
    EXPECT_TRUE(check_block_rules(far_ahead, kSixBefore, UINT64_MAX - 1));
    // With a real clock the same block is refused as too far ahead.
    EXPECT_EQ(check_block_rules(far_ahead, kSixBefore, kNow).error().kind, BlockRefusal::Kind::timestamp_ahead);
    // The earliest allowed stamp is one above the median: +30 + 1; with no earlier blocks it is 0.
    EXPECT_EQ(earliest_timestamp_after(kSixBefore), kGenesisTime + 31);
    EXPECT_EQ(earliest_timestamp_after({}), 0u);
}

// The rules sit between the merkle root and the proof of work, and only
// with a strict policy.
TEST(CheckBlockRules, RunAfterTheMerkleRootAndBeforeTheProofOfWork) {
    const Chain chain = zlt_test::chain_5();
    Block next = mined_like(6);
    // Linked to chain_5's tip, overpaying by one and given a matching root, so only the reward
    // rule and the proof of work can fail.
    next.header.prev_block_hash = hash_block_header(chain.tip().header);
    next.transactions[0].outputs[0].value = 7201;
    next.header.merkle_root = compute_merkle_root(next.transactions);
    Hash32 missing_the_target{};
    // This hash is the one the test treats as missing the target, while the all-zero Hash32 is
    // treated as meeting it.
    missing_the_target[0] = 1;
    const BlockPolicy strict{.strict = true, .clock = [] { return kNow; }};

    // Under the strict policy the rules run before the proof of work, so the reward fault is named
    // first.
    EXPECT_EQ(chain.check_next_block(next, missing_the_target, strict).error().text(),
              "unexpected reward: paid 7201, expected 7200");
    // Without a policy no rules run and the failing proof of work is named; with a passing hash
    // the overpaying block is taken.
    EXPECT_EQ(chain.check_next_block(next, missing_the_target).error().text(), "invalid PoW");
    EXPECT_TRUE(chain.check_next_block(next, Hash32{}));

    Block wrong_root = next;
    wrong_root.header.merkle_root[0] ^= 1;
    // The merkle root is checked before the rules even under the strict policy.
    EXPECT_EQ(chain.check_next_block(wrong_root, Hash32{}, strict).error().text(), "invalid merkle root");
}

TEST(NextBlockCandidate, AStrictMinerStampsOneSecondAboveTheMedianWhenTheClockIsBehind) {
    const Chain chain = zlt_test::chain_5();
    const BlockPolicy strict{.strict = true};
    const UnixClock set_back = [] { return kGenesisTime; };
    // A strict miner whose clock is behind the median of +30 stamps +31; without the policy it
    // uses the clock as read.
    EXPECT_EQ(chain.next_block_candidate(kAddress, set_back, strict).header.timestamp, kGenesisTime + 31);
    EXPECT_EQ(chain.next_block_candidate(kAddress, set_back).header.timestamp, kGenesisTime);
    const UnixClock ahead = [] { return kGenesisTime + 1000; };
    const Block candidate = chain.next_block_candidate(kAddress, ahead, strict);
    EXPECT_EQ(candidate.header.timestamp, kGenesisTime + 1000);
    // When the clock is ahead of the median, the strict candidate keeps the clock's time and
    // passes the rules.
    EXPECT_TRUE(check_block_rules(candidate, RecentTimestamps(chain.blocks).values(), kGenesisTime + 1000));
}

TEST(CheckChainRules, NamesTheFirstBlockAtFaultWithoutProofOfWorkOrClock) {
    const Chain chain = zlt_test::chain_5();
    // A stored chain, including a fresh one-block chain, passes without any proof of work or clock
    // check.
    EXPECT_TRUE(check_chain_rules(chain.blocks));
    EXPECT_TRUE(check_chain_rules(Chain::new_chain().blocks));

    const struct {
        std::string name;
        std::function<void(Chain&)> change;
        std::size_t position;
        std::string refusal;
    } cases[] = {
        {"the last block pays a million",
         [](Chain& c) {
             // The root is recomputed, so only the reward rule can catch this block.
             c.blocks[5].transactions[0].outputs[0].value = 1'000'000;
             c.blocks[5].header.merkle_root = compute_merkle_root(c.blocks[5].transactions);
         },
         5, "unexpected reward: paid 1000000, expected 7200"},
        {"a block's nonce spoiled (proof of work unchecked) and the next unlinked",
         [](Chain& c) { c.blocks[3].header.nonce += 1; }, 4, "prev_block_hash does not match local tip"},
        {"a block pays more without a new root", [](Chain& c) { c.blocks[2].transactions[0].outputs[0].value = 9; }, 2,
         "invalid merkle root"},
        {"a genesis with another height", [](Chain& c) { c.blocks.erase(c.blocks.begin()); }, 0,
         "unexpected height: got 1, expected 0"},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy of chain_5.
        Chain changed = chain;
        c.change(changed);
        const auto checked = check_chain_rules(changed.blocks);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().position, c.position) << c.name;
        EXPECT_EQ(checked.error().refusal.text(), c.refusal) << c.name;
    }
    // Neither the clock nor the proof of work is read: a last block stamped
    // at the end of time, with a nonce that misses the target, is taken.
    Chain far_ahead = chain;
    far_ahead.blocks[5].header.timestamp = UINT64_MAX;
    EXPECT_TRUE(check_chain_rules(far_ahead.blocks));
}

}  // namespace
}  // namespace zlt_core

namespace zlt_core {
namespace {

// A chain of `length` blocks as a strict miner makes them, without proof of
// work (the stored chain's check does not read it).
Chain made_up_chain(std::size_t length) {
    // The clock reads through a reference to now, so each candidate is stamped with the value now
    // holds at that moment, 10 s after the block before it.
    std::uint64_t now = kGenesisTime;
    Chain chain = Chain::new_chain([&] { return now; });
    const BlockPolicy strict{.strict = true};
    while (chain.blocks.size() < length) {
        now += 10;
        // Candidates are appended directly, with no nonce search and no push_block check.
        chain.blocks.push_back(chain.next_block_candidate(kAddress, [&] { return now; }, strict));
    }
    return chain;
}

// Shared among threads, the check names what one thread would: the fault
// nearest the genesis, wherever the stretches of the chain begin and end.
TEST(CheckChainRules, NamesTheSameFirstFaultOnAnyNumberOfThreads) {
    // With 4096 blocks, a split into two halves puts the boundary between blocks 2047 and 2048.
    const Chain chain = made_up_chain(4096);
    const auto pay_more = [](Chain& c, std::size_t position) {
        c.blocks[position].transactions[0].outputs[0].value += 1;
        c.blocks[position].header.merkle_root = compute_merkle_root(c.blocks[position].transactions);
    };
    // kGenesisTime is below the median of any later block, so the restamped block breaks the
    // timestamp rule itself.
    const auto restamp = [](Chain& c, std::size_t position) { c.blocks[position].header.timestamp = kGenesisTime; };
    const struct {
        std::string name;
        std::function<void(Chain&)> change;
        std::optional<std::size_t> position;  // nothing: taken
    } cases[] = {
        {"no fault", [](Chain&) {}, std::nullopt},
        {"the first block of the second half pays more", [&](Chain& c) { pay_more(c, 2048); }, 2048},
        // Its header hash changes, so the block after it no longer links:
        // the link is checked across the boundary.
        {"the last block of the first half restamped far back", [&](Chain& c) { restamp(c, 2047); }, 2047},
        {"the first block of the second half stamped at the median",
         [](Chain& c) {
             // The eleven blocks before 2048 are 2037 to 2047, whose median is block 2042's stamp;
             // equal to the median is refused.
             c.blocks[2048].header.timestamp = c.blocks[2042].header.timestamp;
             // Relinking block 2049 leaves the timestamp as the only fault.
             c.blocks[2049].header.prev_block_hash = hash_block_header(c.blocks[2048].header);
         },
         2048},
        {"faults in the last and the first stretch",
         [&](Chain& c) {
             pay_more(c, 4000);
             // Block 10 lies nearer the genesis than block 4000, so it is the one named whatever
             // the thread count.
             pay_more(c, 10);
         },
         10},
    };
    for (const auto& c : cases) {
        Chain changed = chain;
        c.change(changed);
        // One, two, three and eight threads split the chain at different places; all must report
        // the same position.
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            const auto checked = check_chain_rules(changed.blocks, threads);
            EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().position), c.position)
                << c.name << " on " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace zlt_core
