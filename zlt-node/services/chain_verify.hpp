#pragma once
// Checks a whole chain read from a file, block by block from the genesis on:
// height, link, merkle root and proof of work, the proof of work hashed ahead
// on several threads. The first block at fault ends the check, so the fault
// reported is the lowest one.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "storage/hash_list.hpp"
#include "zlt_core/chain.hpp"

namespace zlt_node {

/// The first block at fault: its position in the chain and why.
struct VerifyFault {
    std::uint64_t height = 0;
    std::string reason;
};

/// What a finished check found.
struct VerifyCount {
    std::uint64_t blocks = 0;   // every block checked
    std::uint64_t vouched = 0;  // of those, taken on the list's word for their proof of work
};

struct VerifySettings {
    /// Blocks on this list skip their proof of work (vouched_pow.hpp); none: every block is hashed.
    const HashList* assume_valid = nullptr;
    /// Threads that hash proofs of work.
    unsigned threads = 1;
    /// Further rules for each block, the genesis too, given the chain and the
    /// block's position in it (none: no further rules): why the block breaks
    /// one, if it does. Checked after the block's other checks.
    using BlockRules = std::function<std::optional<std::string>(const zlt_core::Chain& chain, std::size_t position)>;
    BlockRules block_rules{};
    /// Told of the blocks checked so far, after each block.
    std::function<void(std::uint64_t checked)> progress{};
};

std::expected<VerifyCount, VerifyFault> verify_chain(const zlt_core::Chain& chain, const VerifySettings& settings);

}  // namespace zlt_node
