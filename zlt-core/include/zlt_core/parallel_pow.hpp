#pragma once
// Proof-of-work hashes of received blocks, computed on several threads at
// once. Each thread hashes with a RandomX machine of its own on the
// process-wide state (light or fast, as start-up built it, pow.hpp), and the
// threads take headers in the order they were handed in, so the earliest
// hashes are done first: a caller that needs them in order waits least.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "zlt_core/thread_safety.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core {

/// How many threads a ParallelPow made without a count may use (until set:
/// one per CPU). Meant to be set once, at start-up.
void configure_parallel_pow(unsigned threads);

/// The count set by configure_parallel_pow.
unsigned configured_parallel_pow_threads();

class ParallelPow {
public:
    /// Up to `threads` threads (0 counts as 1), each started when a header
    /// comes and every thread already started has work.
    explicit ParallelPow(unsigned threads = configured_parallel_pow_threads());
    /// Headers not yet begun are dropped (their futures are broken); the
    /// hashes under way are finished, then the threads end.
    ~ParallelPow();
    ParallelPow(const ParallelPow&) = delete;
    ParallelPow& operator=(const ParallelPow&) = delete;

    /// pow_hash of `header`, computed on one of the threads. When no thread
    /// can be started at all, it is computed here before this returns.
    std::future<Hash32> hash(const BlockHeader& header) ZLT_EXCLUDES(lock_);

private:
    struct Job {
        BlockHeader header;
        std::promise<Hash32> result;
    };

    void start_thread_if_all_busy() ZLT_REQUIRES(lock_);
    void work() ZLT_EXCLUDES(lock_);

    const std::size_t max_threads_;
    Mutex lock_;
    std::condition_variable_any changed_;
    std::deque<Job> jobs_ ZLT_GUARDED_BY(lock_);
    std::size_t idle_threads_ ZLT_GUARDED_BY(lock_) = 0;
    bool stopping_ ZLT_GUARDED_BY(lock_) = false;
    // Only the owner's thread starts and joins them, so they need no lock.
    std::vector<std::jthread> threads_;
};

}  // namespace zlt_core
