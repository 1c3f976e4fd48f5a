#include "zlt_core/randomx_engine.hpp"

#include <randomx.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zlt_core {
namespace {

// The recommended flags (hardware AES, Argon2 extensions, the JIT) with the
// JIT dropped where it may not be used. The hash does not depend on them.
randomx_flags engine_flags(const RandomXOptions& options) {
    randomx_flags flags = randomx_get_flags();
    if (!options.jit) flags = static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_JIT);
    return flags;
}

// Fills the dataset from the cache, its items split evenly over `threads`
// threads. The calling thread builds the first share (and any share whose
// thread could not be started), so the build finishes even where no thread
// can be started at all.
void build_dataset(randomx_dataset* dataset, randomx_cache* cache, unsigned threads) {
    const unsigned long items = randomx_dataset_item_count();
    const unsigned long shares = std::clamp<unsigned long>(threads, 1, items);
    const auto share = [&](unsigned long index) {
        const unsigned long first = items * index / shares;
        const unsigned long end = items * (index + 1) / shares;
        randomx_init_dataset(dataset, cache, first, end - first);
    };
    std::vector<std::jthread> builders;
    for (unsigned long index = 1; index < shares; ++index) {
        try {
            builders.emplace_back(share, index);
        } catch (const std::system_error&) {
            share(index);
        }
    }
    share(0);
}

}  // namespace

RandomXMachine::RandomXMachine(RandomXMachine&& other) noexcept : machine_(std::exchange(other.machine_, nullptr)) {}

RandomXMachine& RandomXMachine::operator=(RandomXMachine&& other) noexcept {
    if (this != &other) {
        if (machine_ != nullptr) randomx_destroy_vm(machine_);
        machine_ = std::exchange(other.machine_, nullptr);
    }
    return *this;
}

RandomXMachine::~RandomXMachine() {
    if (machine_ != nullptr) randomx_destroy_vm(machine_);
}

Hash32 RandomXMachine::hash(const void* input, std::size_t size) {
    Hash32 result{};
    randomx_calculate_hash(machine_, input, size, result.data());
    return result;
}

std::expected<std::unique_ptr<RandomXEngine>, std::string> RandomXEngine::build(const RandomXOptions& options) {
    const randomx_flags flags = engine_flags(options);
    randomx_dataset* dataset = nullptr;
    if (options.mode == RandomXMode::fast) {
        dataset = randomx_alloc_dataset(flags);
        if (dataset == nullptr) return std::unexpected("RandomX: randomx_alloc_dataset returned null");
    }
    randomx_cache* cache = randomx_alloc_cache(flags);
    if (cache == nullptr) {
        if (dataset != nullptr) randomx_release_dataset(dataset);
        return std::unexpected("RandomX: randomx_alloc_cache returned null");
    }
    randomx_init_cache(cache, options.key.data(), options.key.size());
    if (dataset == nullptr) return std::unique_ptr<RandomXEngine>(new RandomXEngine(flags, cache, nullptr));

    build_dataset(dataset, cache, options.dataset_threads);
    // Fast-mode machines read only the dataset: the cache's 256 MiB can go.
    randomx_release_cache(cache);
    return std::unique_ptr<RandomXEngine>(new RandomXEngine(flags | RANDOMX_FLAG_FULL_MEM, nullptr, dataset));
}

RandomXEngine::~RandomXEngine() {
    if (dataset_ != nullptr) randomx_release_dataset(dataset_);
    if (cache_ != nullptr) randomx_release_cache(cache_);
}

bool RandomXEngine::uses_jit() const { return (flags_ & RANDOMX_FLAG_JIT) != 0; }

std::expected<RandomXMachine, std::string> RandomXEngine::make_machine() const {
    randomx_vm* machine = randomx_create_vm(static_cast<randomx_flags>(flags_), cache_, dataset_);
    if (machine == nullptr) return std::unexpected("RandomX: randomx_create_vm returned null");
    return RandomXMachine(machine);
}

}  // namespace zlt_core
