// Fast mode builds the 2 GiB dataset (about 2.3 GiB in all and most of a
// minute on two cores), so these tests carry the CTest label "slow".

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
#include "zlt_core/executable_memory.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/nonce_search.hpp"
#include "zlt_core/pow.hpp"
#include "zlt_core/randomx_engine.hpp"

namespace zlt_core {
namespace {

using namespace std::chrono_literals;

// hardware_concurrency may report 0 when the core count is unknown, so at least one thread is
// used.
unsigned build_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// The JIT is turned on only when executable_memory_refusal gives no reason, and the dataset is
// built with every reported core.
RandomXOptions options(RandomXMode mode, std::string_view key) {
    return RandomXOptions{
        .mode = mode, .key = key, .jit = !executable_memory_refusal().has_value(), .dataset_threads = build_threads()};
}

// Reads two hex digits per byte, so a 32-byte hash needs 64 digits; byte i comes from the digits
// at 2i and 2i+1.
Hash32 hash_from_hex(std::string_view hex) {
    Hash32 hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        hash[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return hash;
}

// A machine that cannot be made is reported through the test's expectations, together with the
// engine's error text.
RandomXMachine machine_of(const RandomXEngine& engine) {
    auto machine = engine.make_machine();
    EXPECT_TRUE(machine.has_value()) << machine.error();
    return *std::move(machine);
}

TEST(RandomXFastMode, GivesTheLibrarysReferenceVectorLikeLightMode) {
    constexpr std::string_view kKey = "test key 000";
    constexpr std::string_view kInput = "This is a test";
    // A fixed digest for this key and input, which the fast engine must reproduce exactly.
    const Hash32 reference = hash_from_hex("639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");

    auto fast = RandomXEngine::build(options(RandomXMode::fast, kKey));
    ASSERT_TRUE(fast.has_value()) << fast.error();
    EXPECT_EQ((*fast)->mode(), RandomXMode::fast);
    EXPECT_EQ(machine_of(**fast).hash(kInput.data(), kInput.size()), reference);
}

// The node's own state: once start-up builds it in fast mode, validation and
// the nonce search hash with the dataset, and agree with light mode.
TEST(RandomXFastMode, TheNodesStateValidatesAndMinesLikeLightMode) {
    auto light = RandomXEngine::build(options(RandomXMode::light, kRandomXKey));
    ASSERT_TRUE(light.has_value()) << light.error();
    RandomXMachine light_machine = machine_of(**light);

    // Builds the node's proof-of-work state in fast mode, so pow_mode and every pow_hash call
    // below go through the dataset.
    ASSERT_TRUE(build_fast_pow_state(build_threads()).has_value());
    EXPECT_EQ(pow_mode(), RandomXMode::fast);

    // The hash of a default header is pinned, which ties the fast state to a known output.
    EXPECT_EQ(pow_hash(BlockHeader{}),
              hash_from_hex("f32ad6f4f9a199ea0d6abd7c20e58cd8e6517cfb37c7ee03bfe012b1256ca303"));
    const Chain chain = zlt_test::load_fixture_chain("chain_5.json");
    for (std::size_t height = 1; height < chain.blocks.size(); ++height) {
        const BlockHeader& header = chain.blocks[height].header;
        const Hash32 fast_hash = pow_hash(header);
        // The light machine hashes the header's bytes from hash_block_header; the fast pow_hash of
        // the same header must equal it, and must also meet the target, block by block from height
        // 1.
        EXPECT_EQ(fast_hash, light_machine.hash(hash_block_header(header))) << height;
        EXPECT_TRUE(meets_target(fast_hash)) << height;
    }

    // Two threads share the nonce search, which must still return the smallest nonce that is
    // found.
    NonceSearchSettings two_threads;
    two_threads.threads = 2;
    for (const Block& candidate : zlt_test::load_fixture_chain("search_candidates.json").blocks) {
        BlockHeader header = candidate.header;
        // The nonce is cleared so the search starts from 0; the fixture's stored nonce is the
        // expected smallest result.
        header.nonce = 0;
        EXPECT_EQ(search_smallest_nonce(header, {}, two_threads), candidate.header.nonce);
    }
}

TEST(RandomXFastModeE2E, TheNodeBuildsTheDatasetOnceAndMines) {
    zlt_test::TempDir dir;
    // A real mining node, with its data in a temporary folder and both ports on loopback, started
    // in fast mode.
    zlt_test::NodeProcess node({.data_dir = dir / "data",
                                .mining = true,
                                .p2p_bind = zlt_test::kAnyLoopbackPort,
                                .rpc_bind = zlt_test::kAnyLoopbackPort,
                                .extra_arguments = {"--randomx-mode", "fast"}});
    const auto building = node.wait_for_line(zlt_test::Stream::out, "RandomX fast mode");
    ASSERT_TRUE(building.has_value()) << node.text(zlt_test::Stream::err);
    EXPECT_TRUE(building->starts_with("RandomX fast mode: building the 2 GiB dataset on ")) << *building;
    // The dataset build can take most of a minute, so this wait allows up to 600 seconds.
    const auto ready = node.wait_for_line(zlt_test::Stream::out, "dataset ready", 600s);
    ASSERT_TRUE(ready.has_value()) << node.text(zlt_test::Stream::err);
    EXPECT_TRUE(ready->starts_with("RandomX fast mode: dataset ready in ")) << *ready;
    EXPECT_TRUE(ready->ends_with(" seconds")) << *ready;

    // A first mined block shows that mining runs once the dataset is ready, and stderr must stay
    // empty throughout.
    ASSERT_TRUE(node.wait_for_line(zlt_test::Stream::out, "Mined block #1 ", 300s)) << node.text(zlt_test::Stream::err);
    EXPECT_EQ(node.text(zlt_test::Stream::err), "");
}

}  // namespace
}  // namespace zlt_core
