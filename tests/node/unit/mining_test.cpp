// The mining turn: the nonce search runs with no lock held, so queries are
// answered while it runs, and a block imported (or a genesis adopted) while
// it runs wins: the miner drops its work without a line and mines on the new
// tip. Searches here are held open by the test instead of hashing.

#include "services/mining.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocols/rpc_routes.hpp"
#include "storage/shared_chain.hpp"
#include "storage/startup_chain.hpp"
#include "support/fixtures.hpp"
#include "support/ledger_samples.hpp"
#include "support/test_support.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node {
namespace {

using zlt_core::Block;
using zlt_core::BlockHeader;
using zlt_core::Chain;

constexpr std::string_view kMiner = "zlt1devminer0000000000000000000000000000";

const Chain& fixture_chain() { return zlt_test::chain_5(); }
Chain fixture_prefix(std::size_t tip) { return zlt_test::chain_5_prefix(tip); }

// A search that tells the test it has begun, then waits until the test gives
// it a nonce or its stop is requested.
class HeldSearch {
public:
    NonceSearch function() {
        return [this](BlockHeader header, std::stop_token stop) -> std::optional<std::uint64_t> {
            std::unique_lock lock(mutex_);
            started_ = header;
            changed_.notify_all();
            changed_.wait(lock, stop, [this] { return released_.has_value(); });
            return released_;
        };
    }

    BlockHeader wait_until_started() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return started_.has_value(); });
        return *started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<BlockHeader> started_;
    std::optional<std::uint64_t> released_;
};

// A search that finds nonce 0 at once and remembers the header it was given.
NonceSearch instant_search(std::optional<BlockHeader>& seen) {
    return [&seen](BlockHeader header, std::stop_token) -> std::optional<std::uint64_t> {
        seen = header;
        return 0;
    };
}

class MineOneBlock : public ::testing::Test {
protected:
    void start_with(Chain chain) { chain_ = SharedChain::make(std::move(chain), ChainFile(path_)); }

    MiningTurn mine(const NonceSearch& search) {
        return mine_one_block(
            *chain_, kMiner,
            [this](const Block& block, std::uint64_t total) { announced_.push_back({block.header.height, total}); },
            search);
    }

    WriteOutcome import(const Block& block) {
        return chain_->import_block(
            block, [](const SavedBlock& done) { EXPECT_TRUE(done.saved.has_value()) << done.saved.error(); });
    }

    Chain current_chain() { return *chain_->read(); }
    std::string file() { return zlt_test::read_file(path_); }

    zlt_test::TempDir dir_;
    std::string path_ = (dir_ / "chain.json").string();
    ChainHandle chain_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> announced_;  // height, total mined
};

// The search holds no lock: queries are answered while it runs.
TEST_F(MineOneBlock, QueriesAreAnsweredDuringTheSearch) {
    start_with(fixture_prefix(3));
    HeldSearch held;
    std::thread miner([&] { EXPECT_EQ(mine(held.function()), MiningTurn::tip_moved); });
    EXPECT_EQ(held.wait_until_started().height, 4u);

    EXPECT_EQ(rpc::route("/status", *chain_).body, R"({"height":3,"total_mined":21600})");
    EXPECT_EQ(rpc::route("/block/2", *chain_).body, zlt_core::to_json_compact(fixture_chain().blocks[2]));
    EXPECT_EQ(rpc::route("/balance/zlt1devminer0000000000000000000000000000", *chain_).body,
              R"({"address":"zlt1devminer0000000000000000000000000000","balance":21600})");

    ASSERT_TRUE(import(fixture_chain().blocks[4]).written());  // ends the search
    miner.join();
}

// Every way the tip moves during a search stops it: the miner drops its work
// without a line, and its next search is on the new tip.
struct TipMove {
    std::string_view name;
    Chain start;
    std::uint64_t searched_height;
    /// Moves the tip of `chain` (one that started as `start`); returns the
    /// header the next block must follow.
    std::function<BlockHeader(SharedChain& chain)> move;
    /// The chain the move leaves, when the case says.
    std::optional<Chain> moved_to;
    /// The height and total mined the next block's line gives, when the case says.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> next_line;
};

std::vector<TipMove> tip_moves() {
    const auto saved = [](const SavedBlock& done) { EXPECT_TRUE(done.saved.has_value()); };
    return {
        {.name = "BlockImported",
         .start = fixture_prefix(3),
         .searched_height = 4,
         .move =
             [saved](SharedChain& chain) {
                 EXPECT_TRUE(chain.import_block(fixture_chain().blocks[4], saved).written());
                 return fixture_chain().blocks[4].header;
             },
         .moved_to = fixture_prefix(4),
         .next_line = std::pair<std::uint64_t, std::uint64_t>{5, 36000}},
        {.name = "GenesisAdopted",
         .start = Chain::new_chain([] { return std::uint64_t{1}; }),
         .searched_height = 1,
         .move =
             [saved](SharedChain& chain) {
                 EXPECT_TRUE(chain.adopt_genesis(fixture_chain().blocks[0], saved).written());
                 return fixture_chain().blocks[0].header;
             },
         .moved_to = std::nullopt,
         .next_line = std::nullopt},
        {.name = "SwitchToABranch",
         .start = fixture_prefix(5),
         .searched_height = 6,
         .move =
             [saved](SharedChain& chain) {
                 // Made-up blocks 3 to 6 in place of the fixture's 3 to 5 (a
                 // switch checks nothing: its caller checked the branch).
                 std::vector<Block> branch;
                 for (std::uint64_t height = 3; height <= 6; ++height) {
                     branch.push_back(zlt_test::samples::paying_block(height, 1));
                 }
                 const BlockHeader new_tip = branch.back().header;
                 const auto switched = chain.switch_to_branch(
                     2, zlt_core::hash_block_header(fixture_chain().blocks[2].header), branch, saved);
                 EXPECT_TRUE(switched.written());
                 if (switched.written()) {
                     EXPECT_EQ(switched.replaced, 3u);
                     EXPECT_EQ(switched.tip_height, 6u);
                 }
                 return new_tip;
             },
         .moved_to = std::nullopt,
         .next_line = std::pair<std::uint64_t, std::uint64_t>{7, 2 * 7200 + 4 + 7200}},
    };
}

class TipMovesDuringTheSearch : public MineOneBlock, public testing::WithParamInterface<TipMove> {};

TEST_P(TipMovesDuringTheSearch, StopsItAndTheMinerGoesOnFromTheNewTip) {
    const TipMove& tip_move = GetParam();
    start_with(tip_move.start);
    HeldSearch held;
    MiningTurn turn = MiningTurn::mined;
    std::thread miner([&] { turn = mine(held.function()); });
    EXPECT_EQ(held.wait_until_started().height, tip_move.searched_height);

    const BlockHeader new_tip = tip_move.move(*chain_);
    miner.join();
    EXPECT_EQ(turn, MiningTurn::tip_moved);
    EXPECT_TRUE(announced_.empty()) << "a dropped block got a line";
    if (tip_move.moved_to) {
        EXPECT_EQ(current_chain(), *tip_move.moved_to);
        EXPECT_EQ(file(), zlt_core::to_json_pretty(*tip_move.moved_to));
    }

    std::optional<BlockHeader> next;
    EXPECT_EQ(mine(instant_search(next)), MiningTurn::mined);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->height, new_tip.height + 1);
    EXPECT_EQ(next->prev_block_hash, zlt_core::hash_block_header(new_tip));
    if (tip_move.next_line) {
        EXPECT_EQ(announced_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{*tip_move.next_line}));
    }
    EXPECT_EQ(current_chain().blocks.size(), new_tip.height + 2);
    EXPECT_EQ(file(), zlt_core::to_json_pretty(current_chain()));
}

INSTANTIATE_TEST_SUITE_P(Moves, TipMovesDuringTheSearch, testing::ValuesIn(tip_moves()),
                         [](const testing::TestParamInfo<TipMove>& info) { return std::string(info.param.name); });

// A search that ends with a nonce just as a block arrives: the tip it was
// built on is checked again under the writers' lock, and the work is dropped.
TEST_F(MineOneBlock, NonceFoundAfterTheTipMovedIsDroppedWithoutALine) {
    start_with(fixture_prefix(3));
    const NonceSearch racing = [this](BlockHeader, std::stop_token) -> std::optional<std::uint64_t> {
        EXPECT_TRUE(import(fixture_chain().blocks[4]).written());
        return 0;  // found regardless of the stop
    };
    EXPECT_EQ(mine(racing), MiningTurn::tip_moved);
    EXPECT_TRUE(announced_.empty());
    EXPECT_EQ(current_chain(), fixture_prefix(4));
    EXPECT_EQ(file(), zlt_core::to_json_pretty(fixture_prefix(4)));
}

// A sync with blocks to import pauses mining: the search under way stops,
// and the next one waits for the pause to end, then searches on the tip the
// sync left behind.
TEST_F(MineOneBlock, PauseStopsTheSearchAndTheNextWaitsForTheTipLeftBehind) {
    start_with(fixture_prefix(3));
    HeldSearch held;
    MiningTurn turn = MiningTurn::mined;
    std::thread miner([&] { turn = mine(held.function()); });
    EXPECT_EQ(held.wait_until_started().height, 4u);

    std::optional<BlockHeader> next;
    std::thread resumed;
    {
        const SharedChain::MiningPause pause = chain_->pause_mining();
        miner.join();
        EXPECT_EQ(turn, MiningTurn::tip_moved);
        resumed = std::thread([&] { EXPECT_EQ(mine(instant_search(next)), MiningTurn::mined); });
        EXPECT_TRUE(import(fixture_chain().blocks[4]).written());
        EXPECT_TRUE(import(fixture_chain().blocks[5]).written());
    }
    resumed.join();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->height, 6u) << "a search began during the pause";
    EXPECT_EQ(announced_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{6, 43200}}));
}

TEST_F(MineOneBlock, MinedBlockIsAnnouncedWithTheNewTotalAndSaved) {
    start_with(fixture_prefix(5));
    std::optional<BlockHeader> seen;
    EXPECT_EQ(mine(instant_search(seen)), MiningTurn::mined);
    EXPECT_EQ(announced_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{6, 43200}}));
    EXPECT_EQ(current_chain().blocks.back().header.nonce, 0u);
    EXPECT_EQ(current_chain().blocks.back().header.height, 6u);
    EXPECT_EQ(file(), zlt_core::to_json_pretty(current_chain()));
}

// A miner ended (by _exit in a child) at each step of the save of a block it
// mined: the block's line comes only once the block is saved, so a block
// whose line was printed is always there for the next start.
TEST_F(MineOneBlock, ABlockWhoseLineWasPrintedSurvivesAKillAtAnyStepOfItsSave) {
    constexpr int kEnded = 42;
    struct Case {
        std::string name;
        std::optional<AppendStep> kill_at;  // nothing: the kill comes as the save begins
        bool after_the_line;                // the kill comes right after the line instead
        bool block_kept;
    };
    const std::vector<Case> cases = {
        {"as the save begins", std::nullopt, false, false},
        {"after the undo record", AppendStep::undo_recorded, false, false},
        {"halfway through the block", AppendStep::half_written, false, false},
        {"after the write", AppendStep::written, false, true},
        {"after the sync, before the record goes", AppendStep::synced, false, true},
        {"right after the line", std::nullopt, true, true},
    };
    for (const auto& [name, kill_at, after_the_line, block_kept] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(path_);
        ChainFile saved(path_);
        ASSERT_TRUE(saved.save(fixture_prefix(3)));
        int printed[2];
        ASSERT_EQ(::pipe(printed), 0);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(printed[0]);
            ChainFile file = saved;
            if (kill_at) {
                file.set_append_step_hook([at = *kill_at](AppendStep reached) {
                    if (reached == at) ::_exit(kEnded);
                });
            }
            const ChainHandle chain = SharedChain::make(fixture_prefix(3), std::move(file));
            if (!kill_at && !after_the_line) chain->set_before_save([] { ::_exit(kEnded); });
            std::optional<BlockHeader> seen;
            mine_one_block(
                *chain, kMiner,
                [&](const Block& block, std::uint64_t) {
                    const std::string line = "Mined block #" + std::to_string(block.header.height) + "\n";
                    if (::write(printed[1], line.data(), line.size()) < 0) ::_exit(1);
                    if (after_the_line) ::_exit(kEnded);
                },
                instant_search(seen));
            ::_exit(1);
        }
        ::close(printed[1]);
        std::string lines;
        char buffer[64];
        for (ssize_t got; (got = ::read(printed[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, got);
        ::close(printed[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEnded);

        const StartupChain restart = open_chain_at_startup(path_, 0);
        const auto* loaded = std::get_if<StartupChain::Loaded>(&restart.outcome);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->chain.tip_height(), block_kept ? 4u : 3u);
        if (!lines.empty()) {
            EXPECT_EQ(lines, "Mined block #4\n");
            EXPECT_EQ(loaded->chain.tip_height(), 4u) << "a block whose line was printed was lost";
        }
        EXPECT_EQ(lines.empty(), !after_the_line);
    }
}

}  // namespace
}  // namespace zlt_node
