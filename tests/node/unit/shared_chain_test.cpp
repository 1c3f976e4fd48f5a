#include "storage/shared_chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocols/rpc_routes.hpp"
#include "storage/chain_file.hpp"
#include "support/fixtures.hpp"
#include "support/ledger_samples.hpp"
#include "support/test_support.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_node {
namespace {

zlt_core::Block block_paying(std::uint64_t height, std::uint64_t value) {
    return zlt_test::samples::paying_block(height, value, "a");
}

TEST(SharedChain, RememberedTotalFollowsEveryChange) {
    const ChainHandle handle = SharedChain::make(zlt_core::Chain{{block_paying(0, 5), block_paying(1, 7200)}});
    EXPECT_EQ(handle->read().total_mined_reward(), 7200u);
    EXPECT_EQ(handle->read().total_mined_reward(), 7200u);

    handle->lock()->blocks.push_back(block_paying(2, 100));
    EXPECT_EQ(handle->read().total_mined_reward(), 7300u);

    // Replacing the whole chain (as a genesis adoption does) counts as a change too.
    handle->lock()->blocks = {block_paying(0, 9)};
    const auto chain = handle->read();
    EXPECT_EQ(chain.total_mined_reward(), 0u);
    EXPECT_EQ(chain.total_mined_reward(), chain->total_mined_reward());
}

// What the readers get from the index equals what the chain's scans give,
// and the file holds the chain's text, after every kind of change.
void expect_reads_match_scans(SharedChain& shared, const std::string& path, const std::string& step) {
    const auto reading = shared.read();
    const zlt_core::Chain& chain = *reading;
    std::set<std::uint64_t> heights{0, 1, 2, 5, 6, 7, std::numeric_limits<std::uint64_t>::max()};
    std::set<std::string> addresses{"", "a", "nobody", "zlt1devminer0000000000000000000000000000", "miner"};
    for (const auto& block : chain.blocks) {
        heights.insert(block.header.height);
        for (const auto& tx : block.transactions) {
            for (const auto& output : tx.outputs) addresses.insert(output.address);
        }
    }
    for (const auto height : heights) {
        EXPECT_EQ(reading.block_by_height(height), chain.get_block_by_height(height)) << step << " height " << height;
    }
    for (const auto& address : addresses) {
        EXPECT_EQ(reading.balance_of_address(address), chain.balance_of_address(address)) << step << " " << address;
    }
    EXPECT_EQ(reading.total_mined_reward(), chain.total_mined_reward()) << step;
    EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(chain)) << step;
}

TEST(SharedChain, IndexedReadsAndTheFileFollowEveryKindOfChange) {
    const zlt_core::Chain fixture = zlt_test::load_fixture_chain("chain_5.json");
    zlt_test::TempDir dir;
    const std::string path = (dir / "chain.json").string();
    const auto saved_ok = [](const SavedBlock& done) { EXPECT_TRUE(done.saved.has_value()); };

    // Loaded from a file whose heights do not match their places.
    const ChainHandle handle = SharedChain::make(
        zlt_core::Chain{{block_paying(0, 5), block_paying(3, 9), block_paying(3, 11), block_paying(1, 7)}},
        ChainFile(path));
    ASSERT_TRUE(handle->with_writes_held([&] { return save_chain(path, *handle->read()); }));
    expect_reads_match_scans(*handle, path, "loaded");

    handle->lock()->blocks.push_back(block_paying(0, 13));  // a change of any kind through the guard
    ASSERT_TRUE(save_chain(path, *handle->read()));
    expect_reads_match_scans(*handle, path, "changed through the guard");

    handle->lock()->blocks = {block_paying(0, 1)};
    EXPECT_TRUE(handle->adopt_genesis(fixture.blocks[0], saved_ok).written());
    expect_reads_match_scans(*handle, path, "genesis adopted");
    for (std::size_t height = 1; height <= 3; ++height) {
        ASSERT_TRUE(handle->import_block(fixture.blocks[height], saved_ok).written());
        expect_reads_match_scans(*handle, path, "imported " + std::to_string(height));
    }
    EXPECT_FALSE(handle->adopt_genesis(fixture.blocks[0], saved_ok).written()) << "a grown chain keeps its blocks";
    EXPECT_FALSE(handle->import_block(fixture.blocks[5], saved_ok).written());
    expect_reads_match_scans(*handle, path, "refused");

    auto candidate = handle->mining_candidate("miner");
    ASSERT_TRUE(handle->append_mined(candidate.block, candidate.tip_moved, [](const SavedBlock&) {}).written());
    expect_reads_match_scans(*handle, path, "mined");
    EXPECT_EQ(handle->read().balance_of_address("miner"), 7200u);
}

// The "Mined block" line is the node's word that the block is kept: a
// process killed right after it must find the block in its file on restart.
TEST(SharedChain, AMinedBlockIsInTheFileWhenItIsAnnounced) {
    zlt_test::TempDir dir;
    const std::string path = (dir / "chain.json").string();
    const ChainHandle handle = SharedChain::make(zlt_test::load_fixture_chain("chain_5.json"), ChainFile(path));
    ASSERT_TRUE(handle->with_writes_held([&] { return save_chain(path, *handle->read()); }));

    auto candidate = handle->mining_candidate("miner");
    std::string file_when_announced;
    const auto announce = [&](const SavedBlock&) { file_when_announced = zlt_test::read_file(path); };
    const auto mined = handle->append_mined(candidate.block, candidate.tip_moved, announce);
    ASSERT_TRUE(mined.written() && mined.saved.has_value());
    EXPECT_EQ(file_when_announced, zlt_core::to_json_pretty(*handle->read()));
}

// A gate at the start of every save that the test holds open: each save
// reports that it began and waits until the test lets it go.
class HeldSaves {
public:
    std::function<void()> function() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++saves_begun_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return saves_released_ >= saves_begun_; });
        };
    }

    void wait_until_begun(int saves) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return saves_begun_ >= saves; });
    }

    void release_all() {
        std::lock_guard lock(mutex_);
        saves_released_ = 1 << 30;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int saves_begun_ = 0;
    int saves_released_ = 0;
};

TEST(SharedChain, QueriesAreAnsweredWhileASaveIsHeldOpenAndTheNextSaveWritesTheNewestState) {
    zlt_core::Chain large;
    for (std::uint64_t height = 0; height < 5'000; ++height) large.blocks.push_back(block_paying(height, 1));
    zlt_test::TempDir dir;
    const std::string path = (dir / "chain.json").string();
    const ChainHandle handle = SharedChain::make(std::move(large), ChainFile(path));
    HeldSaves writer;
    handle->set_before_save(writer.function());
    const auto ignore = [](const SavedBlock&) {};

    auto first = handle->mining_candidate("first");
    std::thread first_miner([&] { EXPECT_TRUE(handle->append_mined(first.block, first.tip_moved, ignore).written()); });
    writer.wait_until_begun(1);

    // The save of 5,001 blocks is under way; readers see the new block at once.
    EXPECT_EQ(rpc::route("/status", *handle).body, R"({"height":5000,"total_mined":12199})");
    EXPECT_EQ(rpc::route("/block/4999", *handle).body, zlt_core::to_json_compact(block_paying(4999, 1)));
    EXPECT_EQ(rpc::route("/balance/first", *handle).body, R"({"address":"first","balance":7200})");
    // A candidate is read without waiting for the save as well.
    auto second = handle->mining_candidate("second");
    EXPECT_EQ(second.block.header.height, 5001u);
    EXPECT_FALSE(second.tip_moved.stop_requested());

    // The second change waits for the writers' lock; whenever it gets it,
    // its save comes after the first and writes the chain with both blocks.
    std::thread second_miner(
        [&] { EXPECT_TRUE(handle->append_mined(second.block, second.tip_moved, ignore).written()); });
    writer.release_all();
    first_miner.join();
    second_miner.join();
    const zlt_core::Chain final_chain = *handle->read();
    EXPECT_EQ(final_chain.tip_height(), 5001u);
    EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(final_chain));
}

// Blocks `first` to `last` paying `value` each: a branch for a switch, which
// checks nothing of it (its caller has).
std::vector<zlt_core::Block> branch_paying(std::uint64_t first, std::uint64_t last, std::uint64_t value) {
    std::vector<zlt_core::Block> branch;
    for (std::uint64_t height = first; height <= last; ++height) branch.push_back(block_paying(height, value));
    return branch;
}

TEST(SharedChain, SwitchHappensOnlyFromTheSameForkBlockToALongerChain) {
    zlt_core::Chain start;
    for (std::uint64_t height = 0; height <= 5; ++height) start.blocks.push_back(block_paying(height, 10));
    zlt_test::TempDir dir;
    const std::string path = (dir / "chain.json").string();
    const ChainHandle handle = SharedChain::make(start, ChainFile(path));
    const zlt_core::Hash32 fork_hash = zlt_core::hash_block_header(start.blocks[3].header);
    int saves = 0;
    const auto count_saves = [&saves](const SavedBlock& done) {
        EXPECT_TRUE(done.saved.has_value());
        ++saves;
    };

    EXPECT_FALSE(handle->switch_to_branch(3, fork_hash, branch_paying(4, 5, 1), count_saves).written()) << "not longer";
    EXPECT_FALSE(handle->switch_to_branch(3, zlt_core::Hash32{}, branch_paying(4, 6, 1), count_saves).written())
        << "another block at the fork";
    EXPECT_FALSE(handle->switch_to_branch(9, fork_hash, branch_paying(10, 11, 1), count_saves).written())
        << "no such block";
    EXPECT_EQ(*handle->read(), start);
    EXPECT_EQ(saves, 0);

    const auto switched = handle->switch_to_branch(3, fork_hash, branch_paying(4, 6, 1), count_saves);
    ASSERT_TRUE(switched.written());
    EXPECT_EQ(switched.replaced, 2u);
    EXPECT_EQ(switched.tip_height, 6u);
    EXPECT_EQ(saves, 1);
    expect_reads_match_scans(*handle, path, "switched");
    EXPECT_EQ(handle->read().total_mined_reward(), 3u * 10 + 3u * 1);
}

// Readers during switches back and forth: every answer comes wholly from one
// chain or the other, never from a chain half switched.
TEST(SharedChain, QueriesDuringSwitchesAnswerFromOneWholeChain) {
    constexpr std::uint64_t kFork = 2;
    constexpr int kSwitches = 200;
    zlt_core::Chain start;
    for (std::uint64_t height = 0; height <= kFork; ++height) start.blocks.push_back(block_paying(height, 1));
    const ChainHandle handle = SharedChain::make(start);
    const zlt_core::Hash32 fork_hash = zlt_core::hash_block_header(start.blocks[kFork].header);

    // Switch k puts a branch of k + 1 blocks paying k + 2 each above the fork:
    // its tip and its status tell which chain an answer came from.
    std::set<std::string> whole_answers{R"({"height":2,"total_mined":2})"};
    std::set<std::string> whole_tips{zlt_core::to_json_compact(start.blocks.back())};
    std::vector<std::vector<zlt_core::Block>> branches;
    for (std::uint64_t k = 0; k < kSwitches; ++k) {
        branches.push_back(branch_paying(kFork + 1, kFork + 1 + k, k + 2));
        const std::uint64_t height = kFork + 1 + k;
        whole_answers.insert(fmt::format(R"({{"height":{},"total_mined":{}}})", height, 2 + (k + 1) * (k + 2)));
        whole_tips.insert(zlt_core::to_json_compact(branches.back().back()));
    }

    std::atomic<bool> done = false;
    std::vector<std::thread> readers;
    std::atomic<int> answers = 0;
    for (int reader = 0; reader < 2; ++reader) {
        readers.emplace_back([&] {
            while (!done) {
                EXPECT_TRUE(whole_answers.contains(rpc::route("/status", *handle).body));
                EXPECT_TRUE(whole_tips.contains(rpc::route("/block/latest", *handle).body));
                ++answers;
            }
        });
    }
    for (auto& branch : branches) {
        // Each chain is read at least once before the next switch, however
        // the threads are scheduled.
        const int answered_before = answers.load();
        while (answers.load() == answered_before) std::this_thread::yield();
        EXPECT_TRUE(handle->switch_to_branch(kFork, fork_hash, std::move(branch), [](const SavedBlock&) {}).written());
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GE(answers.load(), kSwitches);
}

}  // namespace
}  // namespace zlt_node

namespace zlt_node {
namespace {

// A group of imports: checked one after another against the tip the one
// before made, one save for the blocks appended before the first refusal,
// then one call for each of them, in order, after that save.
TEST(SharedChain, AGroupOfImportsIsSavedOnceUpToItsFirstRefusal) {
    zlt_test::TempDir dir;
    const std::string path = (dir / "chain.json").string();
    const zlt_core::Chain& fixture = zlt_test::chain_5();
    const ChainHandle handle = SharedChain::make(zlt_test::chain_5_prefix(1), ChainFile(path));

    std::vector<std::string> events;
    handle->set_before_save([&events] { events.push_back("save"); });
    std::vector<SharedChain::PendingImport> group;
    for (std::size_t height = 2; height <= 5; ++height) {
        group.push_back({fixture.blocks[height], zlt_core::pow_hash(fixture.blocks[height].header)});
    }
    group[2].block.header.merkle_root[0] ^= 1;  // block 4

    const auto done = handle->import_blocks(std::move(group), [&](const SavedBlock& saved) {
        EXPECT_TRUE(saved.saved.has_value());
        events.push_back(fmt::format("after save {}", saved.block.header.height));
    });
    EXPECT_EQ(done.appended, 2u);
    ASSERT_TRUE(done.refusal.has_value());
    EXPECT_EQ(done.refusal->kind, zlt_core::BlockRefusal::Kind::merkle_root);
    EXPECT_EQ(events, (std::vector<std::string>{"save", "after save 2", "after save 3"}));
    EXPECT_EQ(*handle->lock(), zlt_test::chain_5_prefix(3));
    EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(zlt_test::chain_5_prefix(3)));

    events.clear();
    const auto refused_first =
        handle->import_blocks({{fixture.blocks[5], {}}}, [&](const SavedBlock&) { events.push_back("after save"); });
    EXPECT_EQ(refused_first.appended, 0u);
    ASSERT_TRUE(refused_first.refusal.has_value());
    EXPECT_EQ(refused_first.refusal->kind, zlt_core::BlockRefusal::Kind::height);
    EXPECT_TRUE(events.empty()) << "nothing appended, nothing saved";
}

}  // namespace
}  // namespace zlt_node
