#include "zlt_core/pow.hpp"

#include <randomx.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "zlt_core/hashing.hpp"

namespace zlt_core {
namespace {

// Without a machine no proof of work can be made or checked, so a failed
// build ends the process: `line` goes to standard error in one write, and the
// process ends with status 1 at once. Memory may be what ran out, so the line
// is put together on the stack.
[[noreturn]] void die_with_line(std::string_view line) {
    std::array<char, 128> whole_line{};
    const std::size_t length = std::min(line.size(), whole_line.size() - 1);
    std::copy_n(line.begin(), length, whole_line.begin());
    whole_line[length] = '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, whole_line.data(), length + 1);
    // std::_Exit rather than std::exit: the build runs on whichever thread
    // first needs a hash (the mining loop or a sync thread), inside a one-time
    // initialisation that other threads may be waiting on. std::exit would run
    // static destructors and exit handlers underneath those threads, which can
    // deadlock or touch destroyed objects. Standard output is flushed at the
    // end of every line, so ending at once loses nothing already reported.
    std::_Exit(EXIT_FAILURE);
}

// The library handles the node keeps: a light-mode cache (no dataset) and the
// one machine that hashes with it.
struct RandomXState {
    randomx_cache* cache = nullptr;
    randomx_vm* machine = nullptr;
};

// The machine is not safe for concurrent use, so every hash takes this lock.
struct LockedRandomX {
    std::mutex lock;
    RandomXState state;
};

RandomXState build_randomx_state() {
    // The recommended flags (JIT, hardware AES, Argon2 extensions) are used
    // unchanged for both handles; the hash does not depend on them.
    const randomx_flags flags = randomx_get_flags();
    randomx_cache* cache = randomx_alloc_cache(flags);
    if (cache == nullptr) {
        die_with_line("RandomX: randomx_alloc_cache returned null");
    }
    randomx_init_cache(cache, kRandomXKey.data(), kRandomXKey.size());
    randomx_vm* machine = randomx_create_vm(flags, cache, nullptr);
    if (machine == nullptr) {
        die_with_line("RandomX: randomx_create_vm returned null");
    }
    return RandomXState{cache, machine};
}

// The process-wide machine, built by the first caller (concurrent first
// callers wait for that one build). It is allocated and never freed: detached
// threads may still be hashing while the process ends, and must never meet a
// destroyed lock or a released cache.
LockedRandomX& randomx_instance() {
    static LockedRandomX* const RANDOMX = new LockedRandomX{{}, build_randomx_state()};
    return *RANDOMX;
}

}  // namespace

Hash32 pow_hash(const BlockHeader& header) {
    const Hash32 input = hash_block_header(header);
    LockedRandomX& randomx = randomx_instance();
    Hash32 result{};
    {
        const std::lock_guard hold(randomx.lock);
        randomx_calculate_hash(randomx.state.machine, input.data(), input.size(), result.data());
    }
    return result;
}

}  // namespace zlt_core
