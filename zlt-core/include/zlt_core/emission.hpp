#pragma once

#include <cstdint>

namespace zlt_core {

/// Coins (whole ZLT) created by the block at `height`: nothing for the genesis
/// block, a flat 7200 for every other height.
constexpr std::uint64_t block_reward(std::uint64_t height) { return height == 0 ? 0 : 7200; }

}  // namespace zlt_core
