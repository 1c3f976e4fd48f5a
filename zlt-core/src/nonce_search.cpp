#include "zlt_core/nonce_search.hpp"

#include "zlt_core/pow.hpp"

namespace zlt_core {

std::optional<std::uint64_t> search_smallest_nonce(BlockHeader header, std::stop_token stop) {
    for (header.nonce = 0;; ++header.nonce) {
        if (stop.stop_requested()) return std::nullopt;
        if (meets_target(pow_hash(header))) return header.nonce;
    }
}

}  // namespace zlt_core
