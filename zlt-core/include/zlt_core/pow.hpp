#pragma once
// The proof-of-work hash: RandomX over the header hash, with one process-wide
// RandomX state (randomx_engine.hpp). The state is light unless start-up asks
// for fast mode, and it is built once, on first use or at that request.
// Validation hashes with a machine of its own; other hashing threads (the
// nonce search) get machines of their own on the same state, so neither ever
// waits for the other.

#include <expected>
#include <string>

#include "zlt_core/randomx_engine.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core {

/// RandomX hash of hash_block_header(header), on the validation machine (one
/// hash at a time). The first use of the process-wide state builds it; a failed
/// build prints its message on standard error and ends the process.
Hash32 pow_hash(const BlockHeader& header);

/// The same hash on a machine of the caller's (from make_pow_machine).
Hash32 pow_hash(RandomXMachine& machine, const BlockHeader& header);

/// A new machine on the process-wide state, for a thread that hashes on its
/// own. Builds the state first if needed; a failure ends the process like a
/// failed build.
RandomXMachine make_pow_machine();

/// Builds the process-wide state in fast mode now, the dataset split over
/// `dataset_threads` threads. Meant for start-up, before any hash. When the
/// dataset's memory cannot be had (or the state was already built), says so
/// and changes nothing: the state stays light.
std::expected<void, std::string> build_fast_pow_state(unsigned dataset_threads);

/// The mode of the process-wide state as built so far (light until built).
RandomXMode pow_mode();

/// A header meets the target when the first byte of its proof-of-work hash is zero.
inline bool meets_target(const Hash32& pow) { return pow[0] == 0; }

}  // namespace zlt_core
