#include "zlt_core/nonce_search.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zlt_core/pow.hpp"
#include "zlt_core/thread_safety.hpp"

namespace zlt_core {
namespace {

constexpr int kNicestValue = 19;

// Marks "no nonce found yet". Nonce 2^64 - 1 itself is never reached: at a
// million hashes a second that would take half a million years.
constexpr std::uint64_t kNoNonce = std::numeric_limits<std::uint64_t>::max();

std::atomic<unsigned> configured_threads{1};

// Only ever added to and read: no ordering with anything else is needed.
std::atomic<std::uint64_t> hashes_computed{0};

// Adds the hashes of one batch to the process's total when the batch ends,
// however it ends: one shared addition per batch rather than per hash.
class BatchTally {
public:
    BatchTally() = default;
    BatchTally(const BatchTally&) = delete;
    BatchTally& operator=(const BatchTally&) = delete;
    ~BatchTally() {
        if (hashed_ > 0) hashes_computed.fetch_add(hashed_, std::memory_order_relaxed);
    }

    void one_more() { ++hashed_; }

private:
    std::uint64_t hashed_ = 0;
};

// Lowers the calling thread's priority only: on Linux each thread has its own
// nice value, and a new thread starts with its creator's.
void lower_this_thread_priority(int increment) {
    if (increment <= 0) return;
    const auto thread_id = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread_id);
    if (current == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, thread_id, std::min(current + increment, kNicestValue));
}

// Machines outlive one search, so a block's search does not pay for making
// them (a scratchpad and, with the JIT, a code buffer each). Allocated and
// never freed, like the state they hash on.
class MachinePool {
public:
    RandomXMachine take() ZLT_EXCLUDES(lock_) {
        {
            const ExclusiveLock hold(lock_);
            if (!idle_.empty()) {
                RandomXMachine machine = std::move(idle_.back());
                idle_.pop_back();
                return machine;
            }
        }
        return make_pow_machine();
    }

    void give_back(std::vector<RandomXMachine>& machines) ZLT_EXCLUDES(lock_) {
        const ExclusiveLock hold(lock_);
        for (RandomXMachine& machine : machines) idle_.push_back(std::move(machine));
        machines.clear();
    }

private:
    Mutex lock_;
    std::vector<RandomXMachine> idle_ ZLT_GUARDED_BY(lock_);
};

MachinePool& machine_pool() {
    static MachinePool* const pool = new MachinePool;
    return *pool;
}

// What the threads of one search share: the next batch to hand out and the
// smallest nonce found so far.
//
// Batches are handed out in nonce order, so when a thread finds nonce n,
// every smaller nonce lies in a batch already handed out: one of its own, or
// one that another thread is still working through. A thread stops taking
// batches once the next one starts beyond the best nonce, and stops within a
// batch at the best nonce; when the last thread has stopped, every nonce below
// the best has been tried, and the best is the smallest.
class SharedSearch {
public:
    SharedSearch(const BlockHeader& header, std::stop_token stop, const NonceSearchSettings& settings)
        : header_(header),
          stop_(std::move(stop)),
          batch_size_(std::max<std::uint64_t>(settings.nonces_per_batch, 1)),
          before_hash_(settings.before_hash) {}

    // The body of one search thread.
    void run(RandomXMachine& machine) {
        BlockHeader candidate = header_;
        for (;;) {
            const std::uint64_t first = next_batch_.fetch_add(batch_size_);
            const std::uint64_t end = first > kNoNonce - batch_size_ ? kNoNonce : first + batch_size_;
            BatchTally tally;
            for (std::uint64_t nonce = first; nonce < end; ++nonce) {
                if (stop_.stop_requested()) {
                    stopped_ = true;
                    return;
                }
                if (nonce >= best_.load()) return;  // a smaller nonce is found already
                if (before_hash_) before_hash_(nonce);
                candidate.nonce = nonce;
                const bool found = meets_target(pow_hash(machine, candidate));
                tally.one_more();
                if (found) {
                    offer(nonce);
                    return;  // every later batch starts beyond this nonce
                }
            }
        }
    }

    // Once every thread has ended.
    std::optional<std::uint64_t> result() const {
        if (stopped_ || best_ == kNoNonce) return std::nullopt;
        return best_.load();
    }

private:
    void offer(std::uint64_t nonce) {
        std::uint64_t best = best_.load();
        while (nonce < best && !best_.compare_exchange_weak(best, nonce)) {
        }
    }

    const BlockHeader header_;
    const std::stop_token stop_;
    const std::uint64_t batch_size_;
    const std::function<void(std::uint64_t)>& before_hash_;
    std::atomic<std::uint64_t> next_batch_{0};
    std::atomic<std::uint64_t> best_{kNoNonce};
    std::atomic<bool> stopped_{false};
};

}  // namespace

void configure_nonce_search(unsigned threads) { configured_threads = std::max(threads, 1u); }

std::optional<std::uint64_t> search_smallest_nonce(BlockHeader header, std::stop_token stop) {
    NonceSearchSettings settings;
    settings.threads = configured_threads.load();
    return search_smallest_nonce(std::move(header), std::move(stop), settings);
}

std::uint64_t nonce_search_hashes() { return hashes_computed.load(std::memory_order_relaxed); }

std::optional<std::uint64_t> search_smallest_nonce(BlockHeader header, std::stop_token stop,
                                                   const NonceSearchSettings& settings) {
    SharedSearch search(header, std::move(stop), settings);
    std::vector<RandomXMachine> machines;
    const unsigned threads = std::max(settings.threads, 1u);
    for (unsigned index = 0; index < threads; ++index) machines.push_back(machine_pool().take());
    {
        std::vector<std::jthread> workers;
        for (RandomXMachine& machine : machines) {
            try {
                workers.emplace_back([&search, &machine, increment = settings.niceness_increment] {
                    lower_this_thread_priority(increment);
                    search.run(machine);
                });
            } catch (const std::system_error&) {
                break;  // the search goes on with the threads it has
            }
        }
        // Without any thread of its own, the search runs on the caller.
        if (workers.empty()) search.run(machines.front());
    }  // joins every search thread
    machine_pool().give_back(machines);
    return search.result();
}

}  // namespace zlt_core
