#include "zlt_core/pow.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <randomx.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ledger_samples.hpp"
#include "zlt_core/hashing.hpp"

// Counts the library's cache and machine builds in this program: these
// definitions stand in front of the library's own, which they call.
std::atomic<int> cache_builds{0};
std::atomic<int> machine_builds{0};

extern "C" randomx_cache* randomx_alloc_cache(randomx_flags flags) {
    ++cache_builds;
    static const auto real =
        reinterpret_cast<randomx_cache* (*)(randomx_flags)>(dlsym(RTLD_NEXT, "randomx_alloc_cache"));
    return real(flags);
}

extern "C" randomx_vm* randomx_create_vm(randomx_flags flags, randomx_cache* cache, randomx_dataset* dataset) {
    ++machine_builds;
    static const auto real = reinterpret_cast<randomx_vm* (*)(randomx_flags, randomx_cache*, randomx_dataset*)>(
        dlsym(RTLD_NEXT, "randomx_create_vm"));
    return real(flags, cache, dataset);
}

namespace zlt_core {
namespace {

Hash32 hash_from_hex(std::string_view hex) {
    Hash32 hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        hash[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return hash;
}

// A light-mode machine of the test's own, made straight from the library with
// the same recommended flags the node uses.
class OwnLightMachine {
public:
    OwnLightMachine() : flags_(randomx_get_flags()), cache_(randomx_alloc_cache(flags_)) {}
    ~OwnLightMachine() {
        if (machine_ != nullptr) randomx_destroy_vm(machine_);
        if (cache_ != nullptr) randomx_release_cache(cache_);
    }
    OwnLightMachine(const OwnLightMachine&) = delete;
    OwnLightMachine& operator=(const OwnLightMachine&) = delete;

    bool rekey(std::string_view key) {
        if (cache_ == nullptr) return false;
        randomx_init_cache(cache_, key.data(), key.size());
        if (machine_ == nullptr) {
            machine_ = randomx_create_vm(flags_, cache_, nullptr);
        } else {
            randomx_vm_set_cache(machine_, cache_);
        }
        return machine_ != nullptr;
    }

    Hash32 hash(const void* input, std::size_t size) {
        Hash32 out{};
        randomx_calculate_hash(machine_, input, size, out.data());
        return out;
    }

private:
    randomx_flags flags_;
    randomx_cache* cache_;
    randomx_vm* machine_ = nullptr;
};

BlockHeader sample_header(std::uint64_t nonce) { return zlt_test::samples::hashing_header(3, 1765497630, nonce); }

TEST(RandomXLibrary, IsTheStandardConfigurationAndPowHashFeedsItTheHeaderHash) {
    OwnLightMachine machine;
    ASSERT_TRUE(machine.rekey("test key 000"));
    constexpr std::string_view kInput = "This is a test";
    EXPECT_EQ(machine.hash(kInput.data(), kInput.size()),
              hash_from_hex("639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f"));

    ASSERT_TRUE(machine.rekey(kRandomXKey));
    for (const std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{77}}) {
        const Hash32 header_hash = hash_block_header(sample_header(nonce));
        EXPECT_EQ(pow_hash(sample_header(nonce)), machine.hash(header_hash.data(), header_hash.size())) << nonce;
    }
}

TEST(PowHash, KeyIsThirtyTwoBytes) { EXPECT_EQ(kRandomXKey.size(), 32u); }

TEST(PowHash, AllZeroHeaderGivesTheSameBytesInEveryProcess) {
    // Pins the key and the input across builds and machines.
    EXPECT_EQ(pow_hash(BlockHeader{}),
              hash_from_hex("f32ad6f4f9a199ea0d6abd7c20e58cd8e6517cfb37c7ee03bfe012b1256ca303"));
}

TEST(PowHash, IsDeterministicAndDependsOnTheNonce) {
    const Hash32 first = pow_hash(sample_header(0));
    EXPECT_EQ(pow_hash(sample_header(0)), first);
    EXPECT_NE(pow_hash(sample_header(1)), first);
}

TEST(PowHash, ConcurrentCallersGetTheSameResultsAsOneCaller) {
    constexpr std::size_t kThreads = 4;
    constexpr std::uint64_t kHeadersPerThread = 3;
    std::vector<std::vector<Hash32>> concurrent(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&concurrent, t] {
            for (std::uint64_t i = 0; i < kHeadersPerThread; ++i) {
                concurrent[t].push_back(pow_hash(sample_header(t * kHeadersPerThread + i)));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::uint64_t i = 0; i < kHeadersPerThread; ++i) {
            EXPECT_EQ(concurrent[t][i], pow_hash(sample_header(t * kHeadersPerThread + i))) << t << ' ' << i;
        }
    }
}

// Runs in a fresh copy of this program (see below): several threads make the
// first calls at once; the exit status says how many builds there were.
void first_calls_from_several_threads() {
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([t] { pow_hash(sample_header(t)); });
    }
    for (std::thread& thread : threads) thread.join();
    pow_hash(sample_header(0));
    std::_Exit(cache_builds == 1 && machine_builds == 1 ? 0 : 10 * cache_builds + machine_builds);
}

TEST(PowHashDeathTest, ConcurrentFirstCallersShareOneBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_calls_from_several_threads(), ::testing::ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void hash_with_address_space_of(rlim_t bytes) {
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
    pow_hash(BlockHeader{});
}

TEST(PowHashDeathTest, FailedCacheAllocationEndsTheProcessWithItsLine) {
    // The death test runs in a fresh copy of this program, where the machine
    // has not been built yet; an address-space limit below the cache's
    // 256 MiB makes the allocation fail there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hash_with_address_space_of(rlim_t{192} << 20), ::testing::ExitedWithCode(1),
                "^RandomX: randomx_alloc_cache returned null\n$");
}
// Fresh process: too little address space for the 2 GiB dataset, plenty for
// light mode. Exit status 0 when the fast build is refused and light-mode
// hashing then works.
void fast_mode_without_the_memory() {
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    if (build_fast_pow_state(1).has_value()) std::_Exit(1);
    if (pow_mode() != RandomXMode::light) std::_Exit(2);
    const Hash32 all_zero = hash_from_hex("f32ad6f4f9a199ea0d6abd7c20e58cd8e6517cfb37c7ee03bfe012b1256ca303");
    std::_Exit(pow_hash(BlockHeader{}) == all_zero && pow_mode() == RandomXMode::light ? 0 : 3);
}

TEST(PowHashDeathTest, FastModeWithoutTheMemoryLeavesALightStateThatHashes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fast_mode_without_the_memory(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace zlt_core
