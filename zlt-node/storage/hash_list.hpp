#pragma once
// A list of block header hashes, one per height from the genesis on, written
// by a node that has checked those blocks and read by a node that trusts it
// (--assume-valid). The file carries its own check, so a list that was cut
// short or damaged is refused whole, never half used:
//
//   zelta-block-hashes 1
//   count <N>
//   <64 lower-case hex digits: the header hash at height 0>
//   ...                                                   (N lines in all)
//   sha256 <64 hex digits: SHA-256 of the N hashes' 32 bytes each, in order>
//
// Every line ends with a line feed; nothing follows the last one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zlt_core/chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node {

/// The first line of every list: the format's name and version.
inline constexpr std::string_view kHashListHeader = "zelta-block-hashes 1";

class HashList {
public:
    HashList() = default;
    explicit HashList(std::vector<zlt_core::Hash32> hashes) : hashes_(std::move(hashes)) {}

    /// The header hash of every block of `chain`, by height.
    static HashList of_chain(const zlt_core::Chain& chain);

    /// Reads a list's text; the reason it cannot be used otherwise.
    static std::expected<HashList, std::string> parse(std::string_view text);

    /// The list's text, as parse() reads it.
    std::string text() const;

    /// True when the list holds `hash` for `height`: a block with that header
    /// hash at that height was checked by whoever made the list.
    bool vouches_for(std::uint64_t height, const zlt_core::Hash32& hash) const {
        return height < hashes_.size() && hashes_[height] == hash;
    }

    std::size_t size() const { return hashes_.size(); }

private:
    std::vector<zlt_core::Hash32> hashes_;
};

/// Reads the list at `path`; the reason it cannot be used otherwise.
std::expected<HashList, std::string> read_hash_list(const std::string& path);

/// Writes `list` to `path` through a temporary file beside it, renamed into
/// place once written and synced, so that `path` never holds half a list.
std::expected<void, std::string> write_hash_list(const std::string& path, const HashList& list);

}  // namespace zlt_node
