#include "shared_chain.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "ledger_samples.hpp"
#include "rpc_routes.hpp"
#include "storage.hpp"
#include "test_support.hpp"
#include "zlt_core/json.hpp"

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
    const auto saved_ok = [](const SaveResult& saved, auto...) { EXPECT_TRUE(saved.has_value()); };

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
    EXPECT_TRUE(handle->adopt_genesis(fixture.blocks[0], saved_ok));
    expect_reads_match_scans(*handle, path, "genesis adopted");
    for (std::size_t height = 1; height <= 3; ++height) {
        ASSERT_TRUE(handle->import_block(fixture.blocks[height], saved_ok));
        expect_reads_match_scans(*handle, path, "imported " + std::to_string(height));
    }
    EXPECT_FALSE(handle->adopt_genesis(fixture.blocks[0], saved_ok)) << "a grown chain keeps its blocks";
    EXPECT_FALSE(handle->import_block(fixture.blocks[5], saved_ok));
    expect_reads_match_scans(*handle, path, "refused");

    auto candidate = handle->mining_candidate("miner");
    ASSERT_TRUE(handle->append_mined(candidate.block, candidate.tip_moved, [](const auto&, auto) {}));
    expect_reads_match_scans(*handle, path, "mined");
    EXPECT_EQ(handle->read().balance_of_address("miner"), 7200u);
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
    const auto ignore = [](const auto&, auto) {};

    auto first = handle->mining_candidate("first");
    std::thread first_miner([&] { handle->append_mined(first.block, first.tip_moved, ignore); });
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
    std::thread second_miner([&] { handle->append_mined(second.block, second.tip_moved, ignore); });
    writer.release_all();
    first_miner.join();
    second_miner.join();
    const zlt_core::Chain final_chain = *handle->read();
    EXPECT_EQ(final_chain.tip_height(), 5001u);
    EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(final_chain));
}

}  // namespace
}  // namespace zlt_node
