#include "zlt_core/pow.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "zlt_core/executable_memory.hpp"
#include "zlt_core/exit_status.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/thread_safety.hpp"

namespace zlt_core {
namespace {

// Without a machine no proof of work can be made or checked, so a failed
// build ends the process: `line` goes to standard error in one write, and the
// process ends at once as a fault. Memory may be what ran out, so the line
// is put together on the stack.
[[noreturn]] void die_with_line(std::string_view line) {
    std::array<char, 128> whole_line{};
    const std::size_t length = std::min(line.size(), whole_line.size() - 1);
    std::copy_n(line.begin(), length, whole_line.begin());
    whole_line[length] = '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, whole_line.data(), length + 1);
    // std::_Exit rather than std::exit: the build runs on whichever thread
    // first needs a hash (the mining loop or a sync thread), while other
    // threads may be waiting for it. std::exit would run static destructors
    // and exit handlers underneath those threads, which can deadlock or touch
    // destroyed objects. Standard output is flushed at the end of every line,
    // so ending at once loses nothing already reported.
    std::_Exit(exit_code(ExitStatus::fault));
}

// The library's JIT is used wherever the process may run the code it writes;
// elsewhere it would fail inside the library, so the state is interpreted.
RandomXOptions options_for(RandomXMode mode, unsigned dataset_threads) {
    return RandomXOptions{.mode = mode,
                          .key = kRandomXKey,
                          .jit = !executable_memory_refusal().has_value(),
                          .dataset_threads = dataset_threads};
}

// The process-wide state, RANDOMX below: the engine, built once and never
// freed, and the machine that validation hashes with.
class ProcessPow {
public:
    // The engine, built in light mode by the first caller that finds none;
    // concurrent first callers wait for that one build. Once built it never
    // changes, so the reference stays good without the lock.
    const RandomXEngine& engine() ZLT_EXCLUDES(engine_lock_) {
        const ExclusiveLock hold(engine_lock_);
        if (engine_ == nullptr) engine_ = build_or_die(options_for(RandomXMode::light, 1));
        return *engine_;
    }

    std::expected<void, std::string> build_fast(unsigned dataset_threads) ZLT_EXCLUDES(engine_lock_) {
        const ExclusiveLock hold(engine_lock_);
        if (engine_ != nullptr) return std::unexpected("the RandomX state is already built");
        auto built = RandomXEngine::build(options_for(RandomXMode::fast, dataset_threads));
        if (!built) return std::unexpected(built.error());
        engine_ = built->release();
        return {};
    }

    RandomXMode mode() ZLT_EXCLUDES(engine_lock_) {
        const ExclusiveLock hold(engine_lock_);
        return engine_ == nullptr ? RandomXMode::light : engine_->mode();
    }

    // The validation machine hashes one input at a time; it is made on first
    // use, after the engine.
    Hash32 validation_hash(const Hash32& input) ZLT_EXCLUDES(engine_lock_, machine_lock_) {
        const RandomXEngine& built = engine();
        const ExclusiveLock hold(machine_lock_);
        if (!validation_machine_) validation_machine_.emplace(machine_or_die(built));
        return validation_machine_->hash(input);
    }

    static RandomXMachine machine_or_die(const RandomXEngine& engine) {
        auto machine = engine.make_machine();
        if (!machine) die_with_line(machine.error());
        return *std::move(machine);
    }

private:
    static RandomXEngine* build_or_die(const RandomXOptions& options) {
        auto built = RandomXEngine::build(options);
        if (!built) die_with_line(built.error());
        return built->release();
    }

    Mutex engine_lock_;
    // Held only while the engine is looked up or built, never while hashing.
    RandomXEngine* engine_ ZLT_GUARDED_BY(engine_lock_) = nullptr;
    Mutex machine_lock_ ZLT_ACQUIRED_AFTER(engine_lock_);
    std::optional<RandomXMachine> validation_machine_ ZLT_GUARDED_BY(machine_lock_);
};

// Allocated and never freed: detached threads may still be hashing while the
// process ends, and must never meet a destroyed lock or a released cache.
ProcessPow& process_pow() {
    static ProcessPow* const RANDOMX = new ProcessPow;
    return *RANDOMX;
}

}  // namespace

Hash32 pow_hash(const BlockHeader& header) { return process_pow().validation_hash(hash_block_header(header)); }

Hash32 pow_hash(RandomXMachine& machine, const BlockHeader& header) { return machine.hash(hash_block_header(header)); }

RandomXMachine make_pow_machine() { return ProcessPow::machine_or_die(process_pow().engine()); }

std::expected<void, std::string> build_fast_pow_state(unsigned dataset_threads) {
    return process_pow().build_fast(dataset_threads);
}

RandomXMode pow_mode() { return process_pow().mode(); }

}  // namespace zlt_core
