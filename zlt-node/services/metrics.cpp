/*
 * Forwards each service report to the NodeMetrics given to report_to. The pointer is published
 * with a release store and read with an acquire load, so a report made before registration, or in
 * a process that never registers one, is dropped after that one load. The per-server connection
 * tallies live here and are kept whether or not metrics are reported. rejection_of maps a chain
 * refusal to the page's reason.
 */
#include "services/metrics.hpp"

#include <array>
#include <atomic>

#include "services/node_metrics.hpp"

namespace zlt_node::metrics {
namespace {

// Set once at start-up, read by every report; the metrics it points to live
// as long as the process.
std::atomic<NodeMetrics*> g_reported{nullptr};

// One tally per Server, indexed by the enum's value; they exist from static initialisation, before
// any server starts.
std::array<net::ConnectionTally, kServerCount> g_connections;

NodeMetrics* reported() { return g_reported.load(std::memory_order_acquire); }

}  // namespace

Rejection rejection_of(const zlt_core::BlockRefusal& refusal) {
    // The reasons follow the kinds one for one, in their order.
    const auto kind = static_cast<std::size_t>(refusal.kind);
    // For example, kind 3 becomes Rejection::block_version, the fourth reason; any value at or
    // beyond kKindCount becomes other.
    return kind < zlt_core::BlockRefusal::kKindCount ? static_cast<Rejection>(kind) : Rejection::other;
}

// The release store pairs with the acquire load in reported(), so a report that sees the pointer
// also sees the constructed NodeMetrics behind it.
void report_to(NodeMetrics& metrics) { g_reported.store(&metrics, std::memory_order_release); }

void block_mined() {
    if (NodeMetrics* metrics = reported()) metrics->block_mined();
}

void announced_block_imported(std::chrono::steady_clock::duration took) {
    if (NodeMetrics* metrics = reported()) metrics->announced_block_imported(took);
}

void block_imported() {
    if (NodeMetrics* metrics = reported()) metrics->block_imported();
}

void block_rejected(const std::string& peer, const zlt_core::BlockRefusal& refusal) {
    if (NodeMetrics* metrics = reported()) metrics->block_rejected(peer, rejection_of(refusal));
}

void peer_answered(const std::string& peer, std::uint64_t height) {
    if (NodeMetrics* metrics = reported()) metrics->peer_answered(peer, height);
}

void peer_sync_failed(const std::string& peer) {
    if (NodeMetrics* metrics = reported()) metrics->peer_sync_failed(peer);
}

void rpc_request(rpc::Route route, std::uint16_t status, std::chrono::steady_clock::duration took) {
    if (NodeMetrics* metrics = reported()) metrics->rpc_request(route, status, took);
}

net::ConnectionTally& connections(Server server) { return g_connections[static_cast<std::size_t>(server)]; }

}  // namespace zlt_node::metrics
