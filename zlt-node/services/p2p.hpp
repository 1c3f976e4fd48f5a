#pragma once
// The peer-to-peer line protocol: the inbound server answering "STATUS?" and
// "GET_BLOCK height=" lines, and the outbound threads pulling blocks from the
// configured peers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_io.hpp"
#include "services/peer_connection.hpp"
#include "storage/hash_list.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node::p2p {

/// What the P2P server answers beyond "STATUS?" and "GET_BLOCK height=".
struct ServerSettings {
    /// Answers "ANNOUNCE height=" (tip_announcer.hpp); without it the line is
    /// an unknown message like any other.
    bool announce = false;
};

/// Starts the listener thread for `bind_address` and returns at once.
void start_p2p_server(std::string bind_address, ChainHandle chain, ServerSettings settings = {});

/// Answers the requests of one connected node until it closes the connection.
std::expected<void, std::string> handle_inbound_peer(net::Socket connection, ChainHandle chain,
                                                     ServerSettings settings = {}) ZLT_EXCLUDES_CHAIN_LOCKS(chain);

/// How the outbound peers sync.
struct SyncSettings {
    /// The pause between two attempts with one peer.
    std::chrono::seconds interval{15};
    /// How many blocks below the local tip a peer's longer chain may fork and
    /// still be switched to (branch_switch.hpp); 0 never switches.
    unsigned reorg_depth = 0;
    /// False with a pinned genesis (--genesis): a node at height 0 keeps its
    /// own genesis, and a peer on another one is refused at its first block.
    bool adopt_peer_genesis = true;
    /// After an attempt that leaves the node level with the peer, ask the
    /// peer to announce its next block, and start the next attempt as soon
    /// as it does (announce_wait.hpp).
    bool announce = false;
    /// Blocks whose header hash this list holds at their height are imported
    /// without computing their proof of work (vouched_pow.hpp); none: every
    /// block is checked in full.
    std::shared_ptr<const HashList> assume_valid;
};

/// What one attempt learnt of the peer.
struct SyncReport {
    /// The height in the peer's status reply; nothing when none came.
    std::optional<std::uint64_t> peer_height;
};

/// Starts one thread per peer (an address listed twice gets two threads).
/// Blocks they import are saved to the chain's file.
void start_outbound_peers(std::vector<std::string> peers, ChainHandle chain, SyncSettings settings = {});

/// One sync attempt with `peer`: status, genesis adoption at height 0, then
/// every missing block in order (with a reorg depth: or the peer's branch,
/// when its chain forks from ours).
/// What it learnt goes to `report`, when given.
std::expected<void, std::string> sync_with_peer(const std::string& peer, const ChainHandle& chain,
                                                const SyncSettings& settings = {}, SyncReport* report = nullptr)
    ZLT_EXCLUDES_CHAIN_LOCKS(chain);

/// The attempt that follows the peer's announcement (--announce), on the
/// connection it came on: the announced height stands for the status reply,
/// and the blocks are asked for at once.
std::expected<void, std::string> sync_after_announcement(const std::string& peer, const ChainHandle& chain,
                                                         const SyncSettings& settings, AnnouncedTip announced,
                                                         SyncReport* report = nullptr) ZLT_EXCLUDES_CHAIN_LOCKS(chain);

}  // namespace zlt_node::p2p
