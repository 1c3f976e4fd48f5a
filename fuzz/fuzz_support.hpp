#pragma once
// What the fuzz targets share: a check that stops the run with a message, a
// small chain to answer requests from, and cutting an input into pieces the
// way a network delivers it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storage/shared_chain.hpp"
#include "zlt_core/chain.hpp"

namespace zlt_fuzz {

/// A fault found: the input is kept by libFuzzer (or fails the replay test).
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) fail(what);
}

/// Genesis and two blocks with fixed content; links and proof of work do not
/// matter to the code that answers requests.
inline zlt_node::ChainHandle sample_chain() {
    zlt_core::Chain chain;
    for (std::uint64_t height = 0; height < 3; ++height) {
        zlt_core::Block block;
        block.header.version = 1;
        block.header.height = height;
        block.header.timestamp = 1'765'497'600 + 10 * height;
        block.header.difficulty = 8;
        zlt_core::Transaction coinbase;
        coinbase.version = 1;
        coinbase.outputs.push_back({height == 0 ? 0u : 7200u, {}, "zlt1fuzz"});
        block.transactions.push_back(std::move(coinbase));
        chain.blocks.push_back(std::move(block));
    }
    return zlt_node::SharedChain::make(std::move(chain));
}

/// The input without its first byte, cut into pieces whose lengths follow
/// from that byte (1 to 16 bytes, repeating): the same bytes arrive in
/// different segments for different first bytes.
inline std::vector<std::string_view> segments(std::string_view input) {
    std::vector<std::string_view> pieces;
    if (input.empty()) return pieces;
    const unsigned seed = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    for (unsigned step = 0; !input.empty(); ++step) {
        const std::size_t length = 1 + (seed + step * 7) % 16;
        pieces.push_back(input.substr(0, length));
        input.remove_prefix(pieces.back().size());
    }
    return pieces;
}

}  // namespace zlt_fuzz
