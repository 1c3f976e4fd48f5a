#pragma once
// What a block explorer looks blocks up by, beyond their height: a block's
// header hash, and the blocks that paid an address. Built once from a chain,
// then told of every block appended to it or taken off its end, like
// ChainIndex; the node keeps one only when it serves the explorer.
//
// Memory per block is what matters at a million blocks: the hash index keeps
// the first 8 bytes of each header hash (the whole hash is checked against
// the block itself on a lookup), and an address keeps one 4-byte position
// per block that paid it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zlt_core/chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core {

class ExplorerIndex {
public:
    ExplorerIndex() = default;

    /// The index of every block of `chain`.
    explicit ExplorerIndex(const Chain& chain);

    /// Records `block`, just appended to the indexed chain at `position`.
    void add(const Block& block, std::size_t position);

    /// Forgets `block`, the last block of the indexed chain, at `position`,
    /// which is about to be taken off the chain.
    void remove_last(const Block& block, std::size_t position);

    /// The list position of the block of `chain` (the indexed chain) whose
    /// header hash is `hash`; the first in list order should two share it.
    std::optional<std::size_t> position_of_hash(const Hash32& hash, const Chain& chain) const;

    /// The positions of the blocks with an output paying `address` (exact
    /// byte match), each once, in list order.
    std::span<const std::uint32_t> positions_paying(std::string_view address) const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::unordered_multimap<std::uint64_t, std::uint32_t> position_of_hash_prefix_;
    std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> positions_paying_;
};

}  // namespace zlt_core
