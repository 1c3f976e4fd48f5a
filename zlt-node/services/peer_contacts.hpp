#pragma once
// The configured peers as the sync last saw them (height, time of the last
// answer), for the explorer's list of peers. The sync reports each answer
// with one call, which does nothing until keep() is called at start-up with
// --explorer-bind: without it the calls cost one atomic load and nothing is
// kept.

#include <cstdint>
#include <string>
#include <vector>

#include "protocols/explorer_api.hpp"

namespace zlt_node::peer_contacts {

/// From now on answers are kept; `peers` are listed, unanswered, until then.
void keep(const std::vector<std::string>& peers);

/// `peer` answered a status request with `height`, now.
void answered(const std::string& peer, std::uint64_t height);

/// Every configured peer, in the order configured, as last seen.
std::vector<explorer::PeerContact> snapshot();

}  // namespace zlt_node::peer_contacts
