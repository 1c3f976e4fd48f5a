#pragma once
// The process's descriptor budget: each connection costs one descriptor, and
// the servers' connection caps leave room for the chain file's saves whatever
// a flood of connections does.

#include <cstddef>
#include <expected>
#include <string>

namespace zlt_node {

/// Raises the soft limit on open descriptors to the hard limit; gives the
/// soft limit in force afterwards.
std::expected<std::size_t, std::string> raise_descriptor_limit();

/// How many connections one server (P2P or RPC) serves at once under the
/// current soft limit: half of what is left after a reserve for saves, the
/// console, the listeners and the outbound peers, at most 1024. Below a
/// limit of a few hundred descriptors no cap can keep that reserve; the cap
/// then stays at a floor that still lets a handful of peers and clients in.
std::size_t connection_cap_per_server();

/// The same rule for a given soft limit.
std::size_t connection_cap_for(std::size_t descriptor_limit);

/// How many connections the metrics server serves at once: a handful of
/// scrapers need no more. Its descriptors come out of the reserve.
inline constexpr std::size_t kMetricsConnectionCap = 8;

/// How many connections the explorer serves at once: a few people's
/// browsers, each opening a handful. Its descriptors come out of the reserve.
inline constexpr std::size_t kExplorerConnectionCap = 32;

}  // namespace zlt_node
