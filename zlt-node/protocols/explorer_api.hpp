#pragma once
// The block explorer's JSON API, free of sockets: which target gets which
// body. Every route reads the chain under one shared hold, and finds what it
// needs from the indexes (height, header hash, address), never by a scan.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/shared_chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node::explorer {

/// A configured peer as the sync last saw it.
struct PeerContact {
    std::string address;
    /// The height it last answered with; none before its first answer.
    std::optional<std::uint64_t> height;
    /// When it last answered, in whole seconds since 1970; none before its first answer.
    std::optional<std::uint64_t> last_contact;
};

/// What the API needs besides the chain: the peers, read when asked for.
using PeerSnapshot = std::function<std::vector<PeerContact>()>;

inline constexpr std::size_t kDefaultBlocksPerPage = 20;
inline constexpr std::size_t kMaxBlocksPerPage = 100;
inline constexpr std::size_t kAddressBlocksPerPage = 20;
inline constexpr std::size_t kDefaultIntervalBlocks = 300;
inline constexpr std::size_t kMaxIntervalBlocks = 1000;
/// The recent hash rate on the status is measured over this many blocks.
inline constexpr std::size_t kHashRateBlocks = 100;
/// A hash is accepted when its first byte is zero: one hash in 256.
inline constexpr std::uint64_t kExpectedHashesPerBlock = 256;

struct ApiReply {
    std::uint16_t status;
    std::string body;

    bool operator==(const ApiReply&) const = default;
};

/// The reply to `target`, which begins with "/api/" (its query part, after
/// a "?", included).
ApiReply api_reply(std::string_view target, SharedChain& chain, const PeerSnapshot& peers);

/// %XX sequences decoded; nothing when one is cut short or not hex.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace zlt_node::explorer
