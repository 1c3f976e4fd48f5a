#pragma once
// Large chains made up on the spot: storage reads and writes blocks without
// checking links or proof of work, so crash and disk tests need no mining.

#include <cstdint>
#include <string>
#include <utility>

#include "zlt_core/chain.hpp"

namespace zlt_test {

/// Genesis and `mined` more blocks, each paying 7200 to a fixed address, with
/// made-up hashes and nonces. The same arguments give the same chain.
inline zlt_core::Chain synthetic_chain(std::uint64_t mined) {
    zlt_core::Chain chain;
    chain.blocks.reserve(mined + 1);
    for (std::uint64_t height = 0; height <= mined; ++height) {
        zlt_core::Block block;
        block.header.version = 1;
        block.header.height = height;
        block.header.prev_block_hash.fill(static_cast<std::uint8_t>(height * 7));
        block.header.merkle_root.fill(static_cast<std::uint8_t>(height * 13));
        block.header.timestamp = 1'765'497'600 + 10 * height;
        block.header.difficulty = 8;
        block.header.nonce = height * 257;
        zlt_core::Transaction coinbase;
        coinbase.version = 1;
        coinbase.outputs.push_back({height == 0 ? 0u : 7200u, {}, "zlt1synthetic0000000000000000000000000000"});
        block.transactions.push_back(std::move(coinbase));
        chain.blocks.push_back(std::move(block));
    }
    return chain;
}

}  // namespace zlt_test
