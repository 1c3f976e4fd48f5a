#pragma once
// RandomX as the node uses it: an engine holding the shared, read-only part
// (the cache made from the fixed key and, in fast mode, the dataset built from
// that cache), and machines made from the engine that do the hashing. Any
// number of machines may hash at the same time, each on one thread at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zlt_core/types.hpp"

// The library's handle types, as randomx.h declares them.
struct randomx_cache;
struct randomx_dataset;
struct randomx_vm;

namespace zlt_core {

/// The fixed RandomX key (32 ASCII bytes, no terminator).
inline constexpr std::string_view kRandomXKey = "Dumdq BWZ ssfozuh GxuuecH jhv n3";

/// Light: machines compute dataset items from the 256 MiB cache as they go.
/// Fast: the whole 2 GiB dataset is built once, and hashing is several times
/// faster. Both give the same hashes.
enum class RandomXMode { light, fast };

struct RandomXOptions {
    RandomXMode mode = RandomXMode::light;
    /// The node always uses kRandomXKey; other keys serve the library's own
    /// test vectors.
    std::string_view key = kRandomXKey;
    /// Compile the RandomX programs to machine code. Only where the process
    /// may turn written memory into executable code (executable_memory.hpp).
    bool jit = true;
    /// Fast mode: how many threads share the dataset build.
    unsigned dataset_threads = 1;
};

/// One RandomX machine (its scratchpad and, with the JIT, its code buffer).
/// Not safe for concurrent use; move it to the thread that hashes with it.
class RandomXMachine {
public:
    RandomXMachine(RandomXMachine&& other) noexcept;
    RandomXMachine& operator=(RandomXMachine&& other) noexcept;
    RandomXMachine(const RandomXMachine&) = delete;
    RandomXMachine& operator=(const RandomXMachine&) = delete;
    ~RandomXMachine();

    /// The RandomX hash of `size` bytes at `input`.
    Hash32 hash(const void* input, std::size_t size);
    Hash32 hash(const Hash32& input) { return hash(input.data(), input.size()); }

private:
    friend class RandomXEngine;
    explicit RandomXMachine(randomx_vm* machine) : machine_(machine) {}

    randomx_vm* machine_;
};

/// The cache (and dataset) for one key. Machines made from an engine must
/// not outlive it.
class RandomXEngine {
public:
    /// Builds the cache and, in fast mode, the dataset. Fails with the
    /// library call that returned null ("RandomX: randomx_alloc_cache returned
    /// null"; in fast mode the dataset's allocation is tried first, so a
    /// failure for want of memory costs no cache build).
    static std::expected<std::unique_ptr<RandomXEngine>, std::string> build(const RandomXOptions& options);

    RandomXEngine(const RandomXEngine&) = delete;
    RandomXEngine& operator=(const RandomXEngine&) = delete;
    ~RandomXEngine();

    RandomXMode mode() const { return dataset_ != nullptr ? RandomXMode::fast : RandomXMode::light; }
    bool uses_jit() const;

    /// A new machine on this engine, or "RandomX: randomx_create_vm returned null".
    std::expected<RandomXMachine, std::string> make_machine() const;

private:
    RandomXEngine(int flags, randomx_cache* cache, randomx_dataset* dataset)
        : flags_(flags), cache_(cache), dataset_(dataset) {}

    int flags_;  // randomx_flags, shared by the cache and every machine
    randomx_cache* cache_;
    randomx_dataset* dataset_;  // null in light mode
};

}  // namespace zlt_core
