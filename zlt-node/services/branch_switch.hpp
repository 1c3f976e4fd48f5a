#pragma once
// Switching to a peer's longer chain (--reorg-depth). When the peer's block
// above the local tip does not link to that tip, the two chains forked below
// it. The peer's blocks below are asked for one at a time, from the top
// down, until one links to a block the local chain has: the highest block
// both chains share, at most the reorg depth below the local tip. The blocks
// gathered above it are then checked as a whole (heights, links, merkle
// roots, proof of work) and replace the local blocks above the shared one in
// one step, with a whole-file save and one line. A peer that lies costs at
// most reorg depth + 1 blocks, requested and held, per attempt.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "storage/shared_chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node::p2p {

/// The peer's reply held no block, and a line has said why: the attempt stops.
struct NoBlockReported {};

/// What the peer's reply to a request for one block gave.
using FetchedBlock = std::variant<zlt_core::Block, NoBlockReported>;

/// Asks the peer for its block at `height`: what the reply gave, or the
/// error that ends the attempt.
using FetchOne = std::function<std::expected<FetchedBlock, std::string>(std::uint64_t height)>;

enum class BranchOutcome {
    switched,   // the chain now ends with the peer's branch
    no_branch,  // nothing changed: no shared block within the depth, or the branch failed a check
    stopped,    // nothing changed, and a line said why the peer's reply was no block
};

/// True when `block` follows the local block at `height`.
bool links_to_local_block(SharedChain& chain, const zlt_core::Block& block, std::uint64_t height)
    ZLT_EXCLUDES(chain.writers_lock(), chain.chain_lock());

/// `first` is the peer's block at height `local` + 1, which does not link to
/// the local tip at `local`; `reorg_depth` is at least 1. Prints the switch
/// line (or its save's failure line).
std::expected<BranchOutcome, std::string> switch_to_peer_branch(const std::string& peer, SharedChain& chain,
                                                                std::uint64_t local, const zlt_core::Block& first,
                                                                unsigned reorg_depth, const FetchOne& fetch)
    ZLT_EXCLUDES(chain.writers_lock(), chain.chain_lock());

}  // namespace zlt_node::p2p
