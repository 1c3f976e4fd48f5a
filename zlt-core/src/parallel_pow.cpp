#include "zlt_core/parallel_pow.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "zlt_core/pow.hpp"

namespace zlt_core {
namespace {

unsigned every_cpu() { return std::max(std::thread::hardware_concurrency(), 1u); }

std::atomic<unsigned> configured_threads{every_cpu()};

}  // namespace

void configure_parallel_pow(unsigned threads) { configured_threads = std::max(threads, 1u); }

unsigned configured_parallel_pow_threads() { return configured_threads.load(); }

ParallelPow::ParallelPow(unsigned threads) : max_threads_(std::max(threads, 1u)) {}

ParallelPow::~ParallelPow() {
    {
        const ExclusiveLock hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    threads_.clear();  // joins; then the jobs left behind go, breaking their promises
}

std::future<Hash32> ParallelPow::hash(const BlockHeader& header) {
    std::promise<Hash32> result;
    std::future<Hash32> hashed = result.get_future();
    bool has_threads = false;
    {
        const ExclusiveLock hold(lock_);
        jobs_.push_back(Job{header, std::move(result)});
        start_thread_if_all_busy();
        has_threads = !threads_.empty();
        if (!has_threads) {
            // Not one thread could be started: the caller does the work.
            result = std::move(jobs_.back().result);
            jobs_.pop_back();
        }
    }
    if (!has_threads) {
        result.set_value(pow_hash(header));
        return hashed;
    }
    changed_.notify_one();
    return hashed;
}

void ParallelPow::start_thread_if_all_busy() {
    if (idle_threads_ >= jobs_.size() || threads_.size() >= max_threads_) return;
    try {
        threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // The threads already started take the work in turn.
    }
}

void ParallelPow::work() {
    // Made on this thread: the first one waits for the process-wide state
    // to be built, while the owner goes on handing in headers.
    RandomXMachine machine = make_pow_machine();
    while (true) {
        std::optional<Job> job;
        {
            const ExclusiveLock hold(lock_);
            ++idle_threads_;
            while (!stopping_ && jobs_.empty()) changed_.wait(lock_);
            --idle_threads_;
            if (stopping_) return;
            job.emplace(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        job->result.set_value(pow_hash(machine, job->header));
    }
}

}  // namespace zlt_core
