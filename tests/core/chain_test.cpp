/*
 * Tests Chain: the system clock reading, the genesis made by new_chain, and push_block, which
 * refuses a block at its first failing check and leaves the chain unchanged. It also covers the
 * linear queries by height, balance and total reward, replaying the chain_5 blocks, taking a proof
 * of work hashed beforehand through check_next_block, and one real nonce search. Query tests build
 * blocks with query_block, which fills in no link, root or nonce; push tests build on extending,
 * which matches the tip's height, hash and root.
 */
#include "zlt_core/chain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.hpp"
#include "zlt_core/emission.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_core {
namespace {

constexpr std::uint64_t kGenesisTime = 1765497600;
const std::string kDefaultAddress = "zlt1devminer0000000000000000000000000000";

// A clock that returns the same second on every read.
UnixClock fixed_clock(std::uint64_t seconds) {
    return [seconds] { return seconds; };
}

// A version-1 transaction with no inputs and lock time 0, paying the given outputs.
Transaction paying(std::vector<TxOutput> outputs) { return Transaction{1, {}, std::move(outputs), 0}; }

// A block carrying the given header height and outputs; queries never check
// links, roots or proof of work, so none are filled in.
Block query_block(std::uint64_t height, std::vector<Transaction> transactions = {}) {
    Block block;
    block.header.version = 1;
    block.header.height = height;
    block.transactions = std::move(transactions);
    return block;
}

// A block that passes the height, link and merkle checks against `chain`'s
// tip; whether its proof of work passes is left to its nonce.
Block extending(const Chain& chain) {
    Block block;
    block.transactions.push_back(paying({TxOutput{7200, {}, kDefaultAddress}}));
    block.header.version = 1;
    // One above the tip, linked to the tip's header hash, 10 s after it, with difficulty 8.
    block.header.height = chain.tip().header.height + 1;
    block.header.prev_block_hash = hash_block_header(chain.tip().header);
    block.header.merkle_root = compute_merkle_root(block.transactions);
    block.header.timestamp = chain.tip().header.timestamp + 10;
    block.header.difficulty = 8;
    return block;
}

// Moves the nonce until the proof of work fails (nearly always at once).
void spoil_proof_of_work(BlockHeader& header) {
    while (meets_target(pow_hash(header))) ++header.nonce;
}

// A chain whose tip has height 5; push_block only ever looks at the tip.
Chain chain_with_tip_at_5() {
    // Heights 0 to 5, each paying block_reward(height), stamped 10 s apart; no link or root is
    // filled in.
    Chain chain;
    for (std::uint64_t height = 0; height <= 5; ++height) {
        chain.blocks.push_back(query_block(height, {paying({TxOutput{block_reward(height), {}, kDefaultAddress}})}));
        chain.blocks.back().header.timestamp = kGenesisTime + 10 * height;
    }
    return chain;
}

// The refusal text, or "accepted" when the block was appended.
std::string refusal_of(Chain& chain, Block block) {
    // The block is taken by value and moved in.
    const auto result = chain.push_block(std::move(block));
    return result ? std::string("accepted") : result.error().text();
}

// ---- clock and genesis ----

TEST(SystemUnixSeconds, ReadsTheSystemClockInWholeSeconds) {
    using std::chrono::floor;
    using std::chrono::seconds;
    using std::chrono::system_clock;
    // The reading must fall between two floored readings taken just before and just after it.
    const auto before = floor<seconds>(system_clock::now().time_since_epoch()).count();
    const std::uint64_t read = system_unix_seconds();
    const auto after = floor<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(read, static_cast<std::uint64_t>(before));
    EXPECT_LE(read, static_cast<std::uint64_t>(after));
}

TEST(NewChain, HoldsOneUnminedGenesisBlockStampedWithTheClock) {
    const Chain chain = Chain::new_chain(fixed_clock(kGenesisTime));
    ASSERT_EQ(chain.blocks.size(), 1u);
    const Block& genesis = chain.blocks[0];
    const Transaction expected_tx{1, {}, {}, 0};
    ASSERT_EQ(genesis.transactions, std::vector<Transaction>{expected_tx});
    // Header fields in order: version 1, height 0, zero previous hash, root equal to sha256 of the
    // single transaction's hash, the clock's second, difficulty 0, nonce 0.
    EXPECT_EQ(genesis.header, (BlockHeader{1, 0, Hash32{}, sha256(hash_transaction(expected_tx)), kGenesisTime, 0, 0}));
    EXPECT_EQ(&chain.tip(), &genesis);
    EXPECT_EQ(chain.tip_height(), 0u);
    // A chain holding only its genesis reports height 0 and no reward or balance.
    EXPECT_EQ(chain.total_mined_reward(), 0u);
    EXPECT_EQ(chain.balance_of_address(kDefaultAddress), 0u);
    EXPECT_EQ(chain.balance_of_address(""), 0u);
}

// The genesis timestamp enters the block hash, so one second apart gives different hashes.
TEST(NewChain, ChainsMadeAtDifferentSecondsHaveDifferentGenesisHashes) {
    EXPECT_NE(hash_block(Chain::new_chain(fixed_clock(kGenesisTime)).tip()),
              hash_block(Chain::new_chain(fixed_clock(kGenesisTime + 1)).tip()));
}

// ---- push_block refusals ----

struct Refusal {
    std::string_view name;
    std::function<void(Block&)> spoil;
    std::string_view error;
    BlockRefusal::Kind kind;
};

// The checks run as height, link, root, then proof of work; each case adds later faults to show
// the earlier one is named.
TEST(PushBlock, RefusesWithTheFirstFailingCheckAndLeavesTheChainAlone) {
    const auto wrong_link = [](Block& block) { block.header.prev_block_hash[0] ^= 0xff; };
    const auto wrong_root = [](Block& block) { block.transactions[0].outputs[0].value += 1; };
    const Refusal refusals[] = {
        {"two ahead, also unlinked and with a wrong root",
         [&](Block& block) {
             block.header.height = 7;
             wrong_link(block);
             wrong_root(block);
         },
         "unexpected height: got 7, expected 6", BlockRefusal::Kind::height},
        {"same height as the tip", [](Block& block) { block.header.height = 5; },
         "unexpected height: got 5, expected 6", BlockRefusal::Kind::height},
        {"largest height", [](Block& block) { block.header.height = UINT64_MAX; },
         "unexpected height: got 18446744073709551615, expected 6", BlockRefusal::Kind::height},
        {"unlinked, with a wrong root and a failing proof of work",
         [&](Block& block) {
             wrong_link(block);
             wrong_root(block);
             spoil_proof_of_work(block.header);
         },
         "prev_block_hash does not match local tip", BlockRefusal::Kind::previous_hash},
        {"value changed after the root was computed", wrong_root, "invalid merkle root",
         BlockRefusal::Kind::merkle_root},
        {"address-only change keeps the root but the proof of work fails",
         [](Block& block) {
             block.transactions[0].outputs[0].address = "zlt1someoneelse";
             spoil_proof_of_work(block.header);
         },
         "invalid PoW", BlockRefusal::Kind::proof_of_work},
        {"no transactions but a non-zero root", [](Block& block) { block.transactions.clear(); }, "invalid merkle root",
         BlockRefusal::Kind::merkle_root},
        {"a second transaction not in the root",
         [](Block& block) { block.transactions.push_back(paying({TxOutput{1, {}, "x"}})); }, "invalid merkle root",
         BlockRefusal::Kind::merkle_root},
        {"failing proof of work with difficulty 0",
         [](Block& block) {
             // A difficulty field of 0 does not make a failing proof of work pass.
             block.header.difficulty = 0;
             spoil_proof_of_work(block.header);
         },
         "invalid PoW", BlockRefusal::Kind::proof_of_work},
    };
    const Chain original = chain_with_tip_at_5();
    for (const Refusal& refusal : refusals) {
        Chain chain = original;
        Block block = extending(chain);
        refusal.spoil(block);
        const auto refused = chain.push_block(block);
        ASSERT_FALSE(refused.has_value()) << refusal.name;
        EXPECT_EQ(refused.error().text(), refusal.error) << refusal.name;
        EXPECT_EQ(refused.error().kind, refusal.kind) << refusal.name;
        // The refused chain must compare equal to the untouched original.
        EXPECT_EQ(chain, original) << refusal.name;
    }
}

TEST(PushBlock, OnAnEmptyChainExpectsHeightZeroLinkedToZeroBytes) {
    Chain empty;
    Block block = extending(chain_with_tip_at_5());
    // An empty chain expects height 0 and a previous hash of all zero bytes.
    EXPECT_EQ(refusal_of(empty, block), "unexpected height: got 6, expected 0");
    block.header.height = 0;
    EXPECT_EQ(refusal_of(empty, block), "prev_block_hash does not match local tip");
    block.header.prev_block_hash = Hash32{};
    // Clearing the transactions leaves the earlier nonzero root, so the root check refuses the
    // block and nothing is appended.
    block.transactions.clear();
    EXPECT_EQ(refusal_of(empty, block), "invalid merkle root");
    EXPECT_TRUE(empty.blocks.empty());
}

// ---- queries ----

TEST(GetBlockByHeight, ReturnsTheFirstBlockWithThatHeaderHeight) {
    Chain chain;
    // Height 2 appears twice: the first copy, at index 2, is the one returned.
    for (const std::uint64_t height : {0, 1, 2, 2, 3}) chain.blocks.push_back(query_block(height));
    EXPECT_EQ(chain.get_block_by_height(0), &chain.blocks[0]);
    EXPECT_EQ(chain.get_block_by_height(2), &chain.blocks[2]);
    EXPECT_EQ(chain.get_block_by_height(3), &chain.blocks[4]);
    // tip_height() is 3 here, so height 4 finds nothing.
    EXPECT_EQ(chain.get_block_by_height(chain.tip_height() + 1), nullptr);
    EXPECT_EQ(chain.get_block_by_height(UINT64_MAX), nullptr);
    EXPECT_EQ(Chain{}.get_block_by_height(0), nullptr);
}

TEST(ChainQueries, EmptyChainHasHeightZeroAndNothingPaid) {
    const Chain empty;
    // An empty chain reports height 0 rather than failing.
    EXPECT_EQ(empty.tip_height(), 0u);
    EXPECT_EQ(empty.total_mined_reward(), 0u);
    EXPECT_EQ(empty.balance_of_address(kDefaultAddress), 0u);
}

// Addresses match byte for byte: no case folding, no trimming, no prefix match, and the empty
// address is counted like any other.
TEST(BalanceOfAddress, SumsEveryOutputPaidToExactlyThatAddress) {
    Chain chain;
    chain.blocks.push_back(query_block(0, {paying({TxOutput{5, {}, kDefaultAddress}})}));
    chain.blocks.push_back(query_block(1, {paying({TxOutput{7200, {}, kDefaultAddress}, TxOutput{3, {}, "zlt1b"}}),
                                           paying({TxOutput{11, {}, kDefaultAddress}})}));
    chain.blocks.push_back(query_block(2, {paying({TxOutput{7200, {}, ""}})}));

    const struct {
        std::string address;
        std::uint64_t balance;
    } cases[] = {
        {kDefaultAddress, 5 + 7200 + 11},
        {"ZLT1DEVMINER0000000000000000000000000000", 0},
        {kDefaultAddress + " ", 0},
        {" " + kDefaultAddress, 0},
        {kDefaultAddress.substr(0, kDefaultAddress.size() - 1), 0},
        {"zlt1b", 3},
        {"", 7200},
        {"nobody", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chain.balance_of_address(c.address), c.balance) << '"' << c.address << '"';
    }
}

// Height-0 blocks are left out of the reward wherever they sit, yet their outputs still count in
// balances: 1000 + 50 = 1050.
TEST(TotalMinedReward, SkipsBlocksWithHeaderHeightZeroWhereverTheySit) {
    Chain chain;
    chain.blocks.push_back(query_block(0, {paying({TxOutput{1000, {}, "adopted"}})}));
    chain.blocks.push_back(query_block(1, {paying({TxOutput{7200, {}, kDefaultAddress}})}));
    chain.blocks.push_back(query_block(0, {paying({TxOutput{50, {}, "adopted"}})}));
    chain.blocks.push_back(query_block(
        2, {paying({TxOutput{1000000, {}, "big"}, TxOutput{1, {}, "small"}}), paying({TxOutput{2, {}, "small"}})}));
    EXPECT_EQ(chain.total_mined_reward(), 7200u + 1000000u + 1u + 2u);
    EXPECT_EQ(chain.balance_of_address("adopted"), 1050u);
}

// UINT64_MAX + 3 wraps to 2 modulo 2^64, for both sums.
TEST(ChainSums, WrapModulo2To64) {
    Chain chain;
    chain.blocks.push_back(query_block(1, {paying({TxOutput{UINT64_MAX, {}, "a"}})}));
    chain.blocks.push_back(query_block(2, {paying({TxOutput{3, {}, "a"}})}));
    EXPECT_EQ(chain.total_mined_reward(), 2u);
    EXPECT_EQ(chain.balance_of_address("a"), 2u);
}

// ---- fixture chain: mined blocks and alternative next blocks ----

// chain_5.json: a genesis block at kGenesisTime and five mined blocks paying
// the default address, block h stamped kGenesisTime + 10 h.
class Chain5 : public ::testing::Test {
protected:
    // Every test in this fixture starts from the six-block chain_5.
    void SetUp() override {
        chain = zlt_test::load_fixture_chain("chain_5.json");
        ASSERT_EQ(chain.blocks.size(), 6u);
    }

    Chain chain;
};

TEST_F(Chain5, EveryMinedBlockIsAcceptedInTurnAndShapedAsTheMinerBuildsIt) {
    // Replays the chain from its genesis through push_block, one block at a time.
    Chain replayed;
    replayed.blocks.push_back(chain.blocks[0]);
    for (std::uint64_t height = 1; height < chain.blocks.size(); ++height) {
        const Block& block = chain.blocks[height];
        EXPECT_EQ(refusal_of(replayed, block), "accepted") << height;
        EXPECT_EQ(block.header.version, 1u);
        EXPECT_EQ(block.header.height, height);
        EXPECT_EQ(block.header.timestamp, kGenesisTime + 10 * height);
        EXPECT_EQ(block.header.difficulty, 8u);
        EXPECT_EQ(block.transactions, std::vector<Transaction>{paying({TxOutput{7200, {}, kDefaultAddress}})});
    }
    EXPECT_EQ(replayed, chain);
    // The stored genesis equals a new chain made with the clock fixed at kGenesisTime.
    EXPECT_EQ(chain.blocks[0], Chain::new_chain(fixed_clock(kGenesisTime)).blocks[0]);
}

TEST_F(Chain5, QueriesSeeFiveRewardsToTheMinerAndNothingElse) {
    EXPECT_EQ(chain.tip_height(), 5u);
    EXPECT_EQ(chain.total_mined_reward(), 5u * 7200u);
    EXPECT_EQ(chain.balance_of_address(kDefaultAddress), 5u * 7200u);
    EXPECT_EQ(chain.balance_of_address("ZLT1DEVMINER0000000000000000000000000000"), 0u);
    EXPECT_EQ(chain.balance_of_address(kDefaultAddress + " "), 0u);
    EXPECT_EQ(chain.get_block_by_height(0), &chain.blocks[0]);
    EXPECT_EQ(chain.get_block_by_height(5), &chain.tip());
    EXPECT_EQ(chain.get_block_by_height(6), nullptr);
}

TEST_F(Chain5, RefusesItsOwnBlockTwoHeightsAhead) {
    const Chain original = chain;
    Block block = chain.blocks[5];
    block.header.height = 7;
    EXPECT_EQ(refusal_of(chain, block), "unexpected height: got 7, expected 6");
    EXPECT_EQ(chain, original);
}

// push_block without a policy does not compare the difficulty field; only the proof of work
// counts.
TEST_F(Chain5, AcceptsAValidProofOfWorkWhateverTheDifficultyField) {
    for (const char* file : {"chain_5_next_difficulty_0.json", "chain_5_next_difficulty_max.json"}) {
        Chain extended = chain;
        const Block block = zlt_test::load_fixture_block(file);
        ASSERT_NE(block.header.difficulty, 8u) << file;
        EXPECT_EQ(refusal_of(extended, block), "accepted") << file;
        ASSERT_EQ(extended.blocks.size(), 7u) << file;
        EXPECT_EQ(extended.tip(), block) << file;
    }
}

TEST_F(Chain5, AcceptsABlockWithoutTransactionsOnlyWithAZeroRoot) {
    const Block empty_block = zlt_test::load_fixture_block("chain_5_next_no_transactions.json");
    ASSERT_TRUE(empty_block.transactions.empty());

    // Any nonzero root on a block without transactions is refused, and the chain is left as it
    // was.
    Block nonzero_root = empty_block;
    nonzero_root.header.merkle_root[31] = 1;
    Chain refused = chain;
    EXPECT_EQ(refusal_of(refused, nonzero_root), "invalid merkle root");
    EXPECT_EQ(refused, chain);

    Chain extended = chain;
    EXPECT_EQ(refusal_of(extended, empty_block), "accepted");
    // The empty block pays nothing, so the total stays the same.
    EXPECT_EQ(extended.total_mined_reward(), chain.total_mined_reward());
}

// The reward counted is what the outputs pay, not the amount scheduled for the height.
TEST_F(Chain5, CountsWhatAReceivedBlockPaysNotTheScheduledReward) {
    Chain extended = chain;
    EXPECT_EQ(refusal_of(extended, zlt_test::load_fixture_block("chain_5_next_pays_million.json")), "accepted");
    EXPECT_EQ(extended.total_mined_reward(), 5u * 7200u + 1000000u);
    EXPECT_EQ(extended.balance_of_address("zlt1millionaire"), 1000000u);
    EXPECT_EQ(extended.balance_of_address(kDefaultAddress), 5u * 7200u);
}

// Received blocks are hashed ahead of their turn; the hash stands in for the
// block's own only after the cheaper checks, which keep their order.
TEST_F(Chain5, TakesAProofOfWorkComputedBeforehandAfterTheOtherChecks) {
    const Block next = zlt_test::load_fixture_block("chain_5_next_difficulty_0.json");
    const Hash32 own = zlt_core::pow_hash(next.header);
    Hash32 missing_the_target = own;
    missing_the_target[0] = 1;
    const Hash32 meeting_the_target{};

    // With the block's own hash it passes; a hash changed to miss the target gives a proof-of-work
    // refusal.
    EXPECT_TRUE(chain.check_next_block(next, own).has_value());
    EXPECT_EQ(chain.check_next_block(next, missing_the_target).error().text(), "invalid PoW");

    Block unlinked = next;
    unlinked.header.prev_block_hash[0] ^= 1;
    // A hash that meets the target does not hide an earlier link or root fault.
    EXPECT_EQ(chain.check_next_block(unlinked, meeting_the_target).error().text(),
              "prev_block_hash does not match local tip");
    Block wrong_root = next;
    wrong_root.header.merkle_root[0] ^= 1;
    EXPECT_EQ(chain.check_next_block(wrong_root, meeting_the_target).error().text(), "invalid merkle root");
}

// ---- live mining (the one test that searches for a nonce) ----

TEST(MineNextBlock, FindsTheSmallestNonceReadsTheClockOnceAndIsAcceptedElsewhere) {
    // This clock value makes the search end after a couple of attempts; every
    // check below holds for any value.
    constexpr std::uint64_t kNow = 1765497667;
    // The genesis is stamped with the same second the miner will read.
    Chain chain = Chain::new_chain(fixed_clock(kNow));
    const Chain before = chain;
    int clock_reads = 0;
    const UnixClock counting_clock = [&] {
        ++clock_reads;
        return kNow;
    };

    const Block& mined = chain.mine_next_block(kDefaultAddress, counting_clock);

    // The clock is read once, and that single reading stamps the mined block.
    EXPECT_EQ(clock_reads, 1);
    ASSERT_EQ(chain.blocks.size(), 2u);
    EXPECT_EQ(&mined, &chain.tip());
    const std::vector<Transaction> coinbase = {paying({TxOutput{7200, {}, kDefaultAddress}})};
    EXPECT_EQ(mined.transactions, coinbase);
    // The nonce is the only field taken from the mined block; all the others are predicted.
    BlockHeader expected{1, 1, hash_block(before.tip()), compute_merkle_root(coinbase), kNow, 8, mined.header.nonce};
    EXPECT_EQ(mined.header, expected);

    EXPECT_TRUE(meets_target(pow_hash(mined.header)));
    // Each smaller nonce must miss the target, which shows the search starts at 0 and goes upward.
    for (std::uint64_t nonce = 0; nonce < mined.header.nonce; ++nonce) {
        expected.nonce = nonce;
        EXPECT_FALSE(meets_target(pow_hash(expected))) << "nonce " << nonce << " already met the target";
    }

    Chain other_copy = before;
    // A separate copy of the chain accepts the mined block and ends up equal to the miner's chain.
    EXPECT_EQ(refusal_of(other_copy, mined), "accepted");
    EXPECT_EQ(other_copy, chain);
    EXPECT_EQ(chain.total_mined_reward(), 7200u);
    EXPECT_EQ(chain.balance_of_address(kDefaultAddress), 7200u);
}

}  // namespace
}  // namespace zlt_core
