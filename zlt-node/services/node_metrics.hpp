#pragma once
// The node's metrics in Prometheus form: a registry of counters, gauges and
// histograms fed by the services' reports (metrics.hpp), and the figures
// read only when the page is asked for: the chain's height and reward, the
// hashes computed, the servers' connections, the process's memory, descriptors
// and processor time. page() writes them all in the text exposition format.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "protocols/rpc_routes.hpp"
#include "services/metrics.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node {

/// What the page says about the node that never changes while it runs.
struct NodeFacts {
    std::string version;
    /// The configured --peer addresses: one series each, and no others (a
    /// report about any other address is dropped).
    std::vector<std::string> peers;
    /// Nonce-search threads; 0 in sync-only mode.
    unsigned mining_threads = 0;
    /// --announce: the delay from an announcement to its import is shown.
    bool announce = false;
};

class NodeMetrics {
public:
    /// The content type of page().
    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

    NodeMetrics(const NodeFacts& facts, ChainHandle chain);
    NodeMetrics(const NodeMetrics&) = delete;
    NodeMetrics& operator=(const NodeMetrics&) = delete;

    void block_mined();
    void block_imported();
    void block_rejected(const std::string& peer, metrics::Rejection reason);
    void peer_answered(const std::string& peer, std::uint64_t height);
    void peer_sync_failed(const std::string& peer);
    void announced_block_imported(std::chrono::steady_clock::duration took);
    void chain_saved(std::chrono::steady_clock::duration took, bool saved);
    void rpc_request(rpc::Route route, std::uint16_t status, std::chrono::steady_clock::duration took);

    /// Every metric, one family a name, in the order of their names.
    std::string page() const ZLT_EXCLUDES_CHAIN_LOCKS(chain_);

private:
    struct PeerSeries {
        prometheus::Gauge* height;
        prometheus::Gauge* last_success;
        prometheus::Counter* sync_errors;
    };

    struct AnswerCount {
        rpc::Route route;
        std::uint16_t status;
        prometheus::Counter* count;
    };

    const PeerSeries* peer(const std::string& address) const;
    prometheus::Counter& requests(rpc::Route route, std::uint16_t status);
    prometheus::Counter& make_requests(rpc::Route route, std::uint16_t status);
    std::vector<prometheus::MetricFamily> figures_read_now() const ZLT_EXCLUDES_CHAIN_LOCKS(chain_);

    ChainHandle chain_;
    prometheus::Registry registry_;
    prometheus::Counter& blocks_mined_;
    prometheus::Counter& blocks_imported_;
    prometheus::Family<prometheus::Counter>& blocks_rejected_;
    prometheus::Histogram& save_duration_;
    prometheus::Counter& save_failures_;
    // Only with --announce: without it the page stays as it was.
    prometheus::Histogram* announce_delay_ = nullptr;
    prometheus::Family<prometheus::Counter>& rpc_requests_;
    prometheus::Family<prometheus::Histogram>& rpc_durations_;
    // Made once, then only read: no lock is needed to find a series in them.
    std::vector<AnswerCount> answer_counts_;
    std::array<prometheus::Histogram*, rpc::kAllRoutes.size()> duration_by_route_{};
    std::map<std::string, PeerSeries, std::less<>> peers_;
};

}  // namespace zlt_node
