// A block as a peer sends it: from_json<Block>, then the round trip.

#include "fuzz/json_round_trip.hpp"
#include "zlt_core/hashing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A block that reads is hashed next, as an import would.
    if (const auto block = zlt_fuzz::read_and_round_trip<zlt_core::Block>(data, size)) {
        (void)zlt_core::hash_block(*block);
        (void)zlt_core::compute_merkle_root(block->transactions);
    }
    return 0;
}
