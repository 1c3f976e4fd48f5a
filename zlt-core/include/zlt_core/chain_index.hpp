#pragma once
// Answers to the chain's queries kept current block by block, so that a
// query costs the same on a chain of ten blocks as on one of a million:
// where the first block of each height sits, what each address has been
// paid, and the total mined. Built once from a chain, then told of every
// block appended to it.
//
// In a chain as the node makes it, every block sits at the list position
// equal to its height, and the position of a height needs no memory at all.
// Only blocks after the first that breaks this rule (possible in a chain file
// edited by hand) are remembered one by one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zlt_core/chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core {

class ChainIndex {
public:
    ChainIndex() = default;

    /// The index of every block of `chain`.
    explicit ChainIndex(const Chain& chain);

    /// Records `block`, just appended to the indexed chain at `position`.
    void add(const Block& block, std::size_t position);

    /// Forgets `block`, the last block of the indexed chain, at `position`,
    /// which is about to be taken off the chain.
    void remove_last(const Block& block, std::size_t position);

    /// The list position of the first block, in list order, whose header
    /// height equals `height` (what Chain::get_block_by_height finds).
    std::optional<std::size_t> position_of_height(std::uint64_t height) const;

    /// Chain::balance_of_address: exact byte match, wrapping modulo 2^64.
    std::uint64_t balance_of_address(std::string_view address) const;

    /// Chain::total_mined_reward: outputs of blocks whose height is not 0,
    /// wrapping modulo 2^64.
    std::uint64_t total_mined_reward() const { return total_mined_; }

private:
    // Addresses are looked up by view, without making a string per query.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    // Blocks 0 .. dense_prefix_ - 1 each sit at the position equal to their height.
    std::size_t dense_prefix_ = 0;
    // The first position of each height at or above dense_prefix_, for the
    // blocks after the prefix.
    std::unordered_map<std::uint64_t, std::size_t> first_position_after_prefix_;
    std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> balance_of_address_;
    std::uint64_t total_mined_ = 0;  // unsigned: wraps modulo 2^64 by design
};

}  // namespace zlt_core
