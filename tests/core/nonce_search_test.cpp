#include "zlt_core/nonce_search.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace zlt_core {
namespace {

// A header the miner would build, with its smallest nonce found beforehand by
// a plain one-nonce-at-a-time loop (tests/fixtures/README.md).
struct Candidate {
    BlockHeader header;  // nonce cleared
    std::uint64_t smallest_nonce;
};

std::vector<Candidate> fixture_candidates() {
    std::vector<Candidate> candidates;
    for (const Block& block : zlt_test::load_fixture_chain("search_candidates.json").blocks) {
        BlockHeader header = block.header;
        header.nonce = 0;
        candidates.push_back({header, block.header.nonce});
    }
    return candidates;
}

// The next block of chain_5.json as it was mined: smallest nonce 309, far
// beyond anything a stopped search reaches.
Candidate far_candidate() {
    const Block block = zlt_test::load_fixture_chain("chain_5.json").blocks.at(3);
    BlockHeader header = block.header;
    header.nonce = 0;
    return {header, block.header.nonce};
}

// Every nonce the search threads were about to hash, with the thread and its
// nice value.
class SearchLog {
public:
    struct Entry {
        std::uint64_t nonce;
        pid_t thread;
        int niceness;
    };

    std::function<void(std::uint64_t)> hook() {
        return [this](std::uint64_t nonce) {
            const pid_t thread = ::gettid();
            const int niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
            const std::lock_guard hold(lock_);
            entries_.push_back({nonce, thread, niceness});
        };
    }

    std::vector<Entry> entries() const {
        const std::lock_guard hold(lock_);
        return entries_;
    }

    std::vector<std::uint64_t> sorted_nonces() const {
        std::vector<std::uint64_t> nonces;
        for (const Entry& entry : entries()) nonces.push_back(entry.nonce);
        std::ranges::sort(nonces);
        return nonces;
    }

private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

// Search threads at the caller's priority: these tests are about what is
// found, and nicer threads would crawl whenever the machine is busy.
constexpr int kSameNiceness = 0;

// Batch sizes that put the smallest nonce n at the edges of the batches: one
// nonce per batch, n opening the second batch, n closing the first.
std::vector<std::uint64_t> batch_sizes_around(std::uint64_t n) {
    std::vector<std::uint64_t> sizes = {1, 2, n, n + 1};
    std::erase(sizes, 0);
    std::ranges::sort(sizes);
    sizes.erase(std::ranges::unique(sizes).begin(), sizes.end());
    return sizes;
}

TEST(NonceSearch, AnyThreadCountAndBatchSizeFindsTheSmallestNonceAfterTryingEverySmallerOne) {
    const std::vector<Candidate> candidates = fixture_candidates();
    ASSERT_FALSE(candidates.empty());
    ASSERT_EQ(candidates.front().smallest_nonce, 0u) << "the table starts with a nonce found at the first try";
    for (const Candidate& candidate : candidates) {
        for (const unsigned threads : {1u, 2u, 3u}) {
            for (const std::uint64_t batch : batch_sizes_around(candidate.smallest_nonce)) {
                const std::string where = "nonce " + std::to_string(candidate.smallest_nonce) + ", " +
                                          std::to_string(threads) + " threads, batches of " + std::to_string(batch);
                SearchLog log;
                const auto found =
                    search_smallest_nonce(candidate.header, {}, {threads, batch, kSameNiceness, log.hook()});
                EXPECT_EQ(found, candidate.smallest_nonce) << where;

                // Each nonce up to the answer was tried exactly once.
                const std::vector<std::uint64_t> tried = log.sorted_nonces();
                EXPECT_EQ(std::ranges::adjacent_find(tried), tried.end()) << where << ": a nonce tried twice";
                for (std::uint64_t nonce = 0; nonce <= candidate.smallest_nonce; ++nonce) {
                    EXPECT_TRUE(std::ranges::binary_search(tried, nonce)) << where << ": never tried " << nonce;
                }
            }
        }
    }
}

TEST(NonceSearch, TheConfiguredThreadCountIsWhatTheMinerSearchesWith) {
    configure_nonce_search(3);
    for (const Candidate& candidate : fixture_candidates()) {
        if (candidate.smallest_nonce > 3) continue;  // a few suffice
        EXPECT_EQ(search_smallest_nonce(candidate.header), candidate.smallest_nonce);
    }
    configure_nonce_search(1);
}

TEST(NonceSearch, AStopRequestEndsEveryThreadAfterAtMostTheHashItHadBegun) {
    const Candidate candidate = far_candidate();
    ASSERT_GT(candidate.smallest_nonce, 100u);
    struct Case {
        unsigned threads;
        int hashes_before_stop;  // 0: stopped before the search starts
    };
    for (const Case c : {Case{1, 0}, Case{3, 0}, Case{1, 4}, Case{2, 4}, Case{3, 6}}) {
        std::stop_source stop;
        if (c.hashes_before_stop == 0) stop.request_stop();
        std::atomic<int> hashes{0};
        NonceSearchSettings settings{c.threads, 1, kSameNiceness, [&](std::uint64_t) {
                                         if (++hashes == c.hashes_before_stop) stop.request_stop();
                                     }};
        EXPECT_EQ(search_smallest_nonce(candidate.header, stop.get_token(), settings), std::nullopt) << c.threads;
        // Each of the other threads may have got past its look at the stop
        // just before the request, and then hashes once more.
        EXPECT_LE(hashes.load(), c.hashes_before_stop + static_cast<int>(c.threads) - 1) << c.threads;
    }
}

// The process's hash count (the node's hash rate) grows by exactly the hashes
// computed, whether a batch ends because the nonce was found, because a
// smaller one was, or because the search was stopped in its middle.
TEST(NonceSearch, CountsEveryHashItComputes) {
    Candidate found_early;
    for (const Candidate& candidate : fixture_candidates()) {
        if (candidate.smallest_nonce >= 2 && candidate.smallest_nonce <= 8) found_early = candidate;
    }
    ASSERT_GE(found_early.smallest_nonce, 2u) << "the table lacks a nonce found after a few tries";
    struct Case {
        const char* what;
        BlockHeader header;
        unsigned threads;
        std::uint64_t batch;
        int stop_after;  // hashes; 0: never stopped
    };
    for (const Case& c : {Case{"found, one thread", found_early.header, 1, 4, 0},
                          Case{"found, three threads", found_early.header, 3, 3, 0},
                          Case{"stopped", far_candidate().header, 2, 5, 7}}) {
        std::stop_source stop;
        std::atomic<int> hashes{0};
        NonceSearchSettings settings{c.threads, c.batch, kSameNiceness, [&](std::uint64_t) {
                                         if (++hashes == c.stop_after) stop.request_stop();
                                     }};
        const std::uint64_t before = nonce_search_hashes();
        (void)search_smallest_nonce(c.header, stop.get_token(), settings);
        EXPECT_EQ(nonce_search_hashes() - before, static_cast<std::uint64_t>(hashes.load())) << c.what;
    }
}

TEST(NonceSearch, SearchThreadsAreTheCallersNicerHelpers) {
    errno = 0;
    const int caller_niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_EQ(errno, 0);
    const Candidate candidate = fixture_candidates().front();

    SearchLog log;
    EXPECT_EQ(search_smallest_nonce(candidate.header, {}, {2, 1, 10, log.hook()}), candidate.smallest_nonce);
    ASSERT_FALSE(log.entries().empty());
    for (const SearchLog::Entry& entry : log.entries()) {
        EXPECT_NE(entry.thread, ::gettid()) << "the search runs on threads of its own";
        EXPECT_EQ(entry.niceness, std::min(caller_niceness + 10, 19));
    }
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), caller_niceness)
        << "the caller keeps its priority";
}

}  // namespace
}  // namespace zlt_core
