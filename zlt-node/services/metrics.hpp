#pragma once
// What the services report for the node's metrics, as it happens: blocks
// mined, imported and refused, peers answering or failing, RPC requests,
// saves. Each report is one call at the point where the outcome is known.
//
// The calls do nothing until a NodeMetrics is made the process's with
// report_to(), at start-up with --metrics-bind; without it they cost one
// atomic load each and nothing is counted.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/connection_slots.hpp"
#include "protocols/rpc_routes.hpp"
#include "zlt_core/chain.hpp"

namespace zlt_node {
class NodeMetrics;
}

namespace zlt_node::metrics {

/// The node's servers, for the connection metrics.
enum class Server { p2p, rpc, metrics };
inline constexpr std::size_t kServerCount = static_cast<std::size_t>(Server::metrics) + 1;

/// Why a block from a peer was refused, as the metrics page names it: the
/// chain's checks, one for each zlt_core::BlockRefusal::Kind, in its order,
/// and `other`, a series the page has always shown (at 0 while every refusal
/// comes from a check). The block rules' series (--strict-blocks) appear
/// with their first refusal, so that the page of a node without them stays
/// as it was.
enum class Rejection {
    height,
    previous_hash,
    merkle_root,
    block_version,
    difficulty,
    transaction_count,
    transaction_version,
    transaction_inputs,
    lock_time,
    no_outputs,
    outputs_overflow,
    reward,
    timestamp_not_after_median,
    timestamp_ahead,
    proof_of_work,
    other
};
static_assert(static_cast<std::size_t>(Rejection::other) == zlt_core::BlockRefusal::kKindCount,
              "one reason for each refusal kind, and other after them");

/// Each reason's label on the metrics page, in the order of the reasons.
inline constexpr std::array<std::string_view, static_cast<std::size_t>(Rejection::other) + 1> kRejectionLabels{
    "height",
    "previous_hash",
    "merkle_root",
    "block_version",
    "difficulty",
    "transaction_count",
    "transaction_version",
    "transaction_inputs",
    "lock_time",
    "no_outputs",
    "outputs_overflow",
    "reward",
    "timestamp_not_after_median",
    "timestamp_ahead",
    "proof_of_work",
    "other",
};

/// The reason behind a refusal of the chain's checks.
Rejection rejection_of(const zlt_core::BlockRefusal& refusal);

/// From now on the calls below count into `metrics`, which must live as long
/// as the process.
void report_to(NodeMetrics& metrics);

/// This node appended a block it mined.
void block_mined();
/// A block from a peer was validated and appended.
void block_imported();
/// `peer` sent a block that the chain refused with `refusal`.
void block_rejected(const std::string& peer, const zlt_core::BlockRefusal& refusal);
/// `peer` answered a status request with its height.
void peer_answered(const std::string& peer, std::uint64_t height);
/// A sync attempt with `peer` ended in an error: no connection, a failed
/// read or write, or a reply that was not the one asked for.
void peer_sync_failed(const std::string& peer);
/// A peer announced a block (--announce) that was in this node's chain
/// `took` later, at the end of the attempt it started.
void announced_block_imported(std::chrono::steady_clock::duration took);
/// The RPC server answered a request matching `route` with `status`, in `took`.
void rpc_request(rpc::Route route, std::uint16_t status, std::chrono::steady_clock::duration took);

/// The tally of `server`'s connections. Always kept (the servers hand it to
/// their accept loops), read when the metrics are scraped.
net::ConnectionTally& connections(Server server);

}  // namespace zlt_node::metrics
