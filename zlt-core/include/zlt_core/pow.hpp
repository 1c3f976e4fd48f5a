#pragma once
// RandomX proof of work in light mode: one cache and one machine for the whole
// process, built on first use, one hash at a time.

#include <string_view>

#include "zlt_core/types.hpp"

namespace zlt_core {

/// The fixed RandomX key (32 ASCII bytes, no terminator).
inline constexpr std::string_view kRandomXKey = "Dumdq BWZ ssfozuh GxuuecH jhv n3";

/// RandomX hash of hash_block_header(header). The first call builds the
/// process-wide machine; a failed build prints its message on standard error
/// and ends the process.
Hash32 pow_hash(const BlockHeader& header);

/// A header meets the target when the first byte of its proof-of-work hash is zero.
inline bool meets_target(const Hash32& pow) { return pow[0] == 0; }

}  // namespace zlt_core
