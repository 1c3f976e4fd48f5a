#pragma once
// The nonce search of mining: the smallest nonce, counting from 0, whose
// proof of work meets the target. Kept apart from the chain so that the
// search can run without the chain lock and be stopped when the tip moves.
//
// The search runs on its own threads, each with its own RandomX machine on
// the process-wide state (pow.hpp), at a lower scheduling priority than the
// rest of the process, so that servers never queue behind the miner. The
// threads claim batches of consecutive nonces in order; a found nonce is the
// answer only once every smaller nonce has been tried.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "zlt_core/types.hpp"

namespace zlt_core {

struct NonceSearchSettings {
    /// Search threads, each with its own machine. 0 counts as 1.
    unsigned threads = 1;
    /// Consecutive nonces a thread claims at a time. 0 counts as 1.
    std::uint64_t nonces_per_batch = 1;
    /// How much nicer (lower in priority) than the caller the search threads
    /// run: a server thread that wakes up gets the processor ahead of them,
    /// while on an otherwise idle machine they still get all of it (unlike
    /// SCHED_IDLE, which can starve them on a busy one). Capped at nice 19.
    int niceness_increment = 10;
    /// Called on a search thread just before it hashes `nonce`; lets tests
    /// watch which nonces are tried, and where.
    std::function<void(std::uint64_t nonce)> before_hash;
};

/// How many threads search_smallest_nonce(header, stop) uses from now on
/// (1 until set). Meant to be set once, at start-up.
void configure_nonce_search(unsigned threads);

/// Tries nonces 0, 1, 2, ... for `header` (its own nonce is ignored) on the
/// configured number of threads and returns the smallest whose pow_hash
/// meets the target, or nullopt once `stop` has been requested. Every thread
/// looks at `stop` between hashes and has ended when this returns.
std::optional<std::uint64_t> search_smallest_nonce(BlockHeader header, std::stop_token stop = {});

/// The same search with explicit settings.
std::optional<std::uint64_t> search_smallest_nonce(BlockHeader header, std::stop_token stop,
                                                   const NonceSearchSettings& settings);

/// Proof-of-work hashes that every nonce search of this process has computed
/// so far: its rate is the hash rate. Each search thread adds its count once
/// per batch, so reading it costs the search nothing.
std::uint64_t nonce_search_hashes();

}  // namespace zlt_core
