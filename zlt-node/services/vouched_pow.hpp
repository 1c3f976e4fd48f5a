#pragma once
// The proof of work of a block to be checked, with a list of trusted block
// hashes (--assume-valid) in mind: a block the list vouches for is the very
// block whoever made the list checked, since its header hash commits to its
// whole header and, through the link, to every block before it. Its RandomX
// hash is not computed; its height, link and merkle root are still checked.

#include <future>

#include "storage/hash_list.hpp"
#include "zlt_core/parallel_pow.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node {

/// What the check of a vouched block is given in place of its proof-of-work
/// hash: a hash that meets every target.
inline constexpr zlt_core::Hash32 kVouchedProofOfWork{};

/// True when `assume_valid` (if any) holds the header hash of `header` at its height.
bool is_vouched_for(const HashList* assume_valid, const zlt_core::BlockHeader& header);

/// The proof-of-work hash of `header` as its check needs it: computed on
/// `verifier`'s threads, or at once kVouchedProofOfWork for a vouched block.
std::future<zlt_core::Hash32> proof_of_work_for(const zlt_core::BlockHeader& header, const HashList* assume_valid,
                                                zlt_core::ParallelPow& verifier);

}  // namespace zlt_node
