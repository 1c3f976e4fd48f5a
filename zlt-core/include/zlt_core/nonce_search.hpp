#pragma once
// The nonce search of mining: the smallest nonce, counting from 0, whose
// proof of work meets the target. Kept apart from the chain so that the
// search can run without the chain lock and be stopped when the tip moves.

#include <cstdint>
#include <optional>
#include <stop_token>

#include "zlt_core/types.hpp"

namespace zlt_core {

/// Tries nonces 0, 1, 2, ... for `header` (its own nonce is ignored) and
/// returns the smallest whose pow_hash meets the target, or nullopt once
/// `stop` has been requested (looked at between hashes).
std::optional<std::uint64_t> search_smallest_nonce(BlockHeader header, std::stop_token stop = {});

}  // namespace zlt_core
