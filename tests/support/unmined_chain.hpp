#pragma once
// Chains made on the spot whose blocks are never mined: heights, links and
// merkle roots are right, every nonce is 0, so almost every proof of work
// misses the target. They stand for a long chain whose blocks a list of
// trusted hashes vouches for.

#include <cstdint>

#include "zlt_core/chain.hpp"

namespace zlt_test {

/// A genesis and blocks 1 to `tip`, block n stamped `first_timestamp + n`.
inline zlt_core::Chain unmined_chain(std::uint64_t tip, std::uint64_t first_timestamp = 1'700'000'000) {
    std::uint64_t now = first_timestamp;
    const zlt_core::UnixClock clock = [&now] { return now; };
    zlt_core::Chain chain = zlt_core::Chain::new_chain(clock);
    for (std::uint64_t height = 1; height <= tip; ++height) {
        now = first_timestamp + height;
        chain.blocks.push_back(chain.next_block_candidate("zlt1unmined", clock));
    }
    return chain;
}

}  // namespace zlt_test
