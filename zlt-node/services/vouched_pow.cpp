/*
 * Yields a block's proof-of-work hash as a future: computed by the verifier, unless the
 * assume-valid list holds the header's hash at its height.
 */
#include "services/vouched_pow.hpp"

#include "zlt_core/hashing.hpp"

namespace zlt_node {

bool is_vouched_for(const HashList* assume_valid, const zlt_core::BlockHeader& header) {
    return assume_valid != nullptr && assume_valid->vouches_for(header.height, zlt_core::hash_block_header(header));
}

std::future<zlt_core::Hash32> proof_of_work_for(const zlt_core::BlockHeader& header, const HashList* assume_valid,
                                                zlt_core::ParallelPow& verifier) {
    if (!is_vouched_for(assume_valid, header)) return verifier.hash(header);
    // An already fulfilled promise lets both paths return the same future type, which is ready at
    // once here.
    std::promise<zlt_core::Hash32> vouched;
    vouched.set_value(kVouchedProofOfWork);
    return vouched.get_future();
}

}  // namespace zlt_node
