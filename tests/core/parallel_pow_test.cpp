// Proof-of-work hashes on several threads: the same bytes as pow_hash, each
// with its own header, and nothing left running when the hasher goes.

#include "zlt_core/parallel_pow.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/ledger_samples.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_core {
namespace {

std::vector<BlockHeader> headers(std::uint64_t count) {
    std::vector<BlockHeader> made;
    for (std::uint64_t nonce = 0; nonce < count; ++nonce) {
        made.push_back(zlt_test::samples::hashing_header(7, 1765497600, nonce));
    }
    return made;
}

TEST(ParallelPow, GivesEachHeaderItsOwnPowHashOnAnyNumberOfThreads) {
    const std::vector<BlockHeader> hashed = headers(6);
    std::vector<Hash32> expected;
    for (const BlockHeader& header : hashed) expected.push_back(pow_hash(header));

    for (const unsigned threads : {1u, 3u}) {
        ParallelPow pow(threads);
        std::vector<std::future<Hash32>> results;
        for (const BlockHeader& header : hashed) results.push_back(pow.hash(header));
        for (std::size_t index = 0; index < results.size(); ++index) {
            EXPECT_EQ(results[index].get(), expected[index]) << threads << " threads, header " << index;
        }
    }
}

TEST(ParallelPow, DropsTheHeadersNotYetBegunWhenItGoes) {
    const std::vector<BlockHeader> hashed = headers(40);
    std::vector<std::future<Hash32>> results;
    {
        ParallelPow pow(2);
        for (const BlockHeader& header : hashed) results.push_back(pow.hash(header));
    }  // returns after the hashes under way, not after all forty
    std::size_t dropped = 0;
    for (std::size_t index = 0; index < results.size(); ++index) {
        try {
            EXPECT_EQ(results[index].get(), pow_hash(hashed[index])) << index;
        } catch (const std::future_error& error) {
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
            ++dropped;
        }
    }
    EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace zlt_core
