/*
 * Builds a Prometheus registry for the node and fills it as the services report. The constructor
 * registers every family up front and creates, at 0, the series for the configured peers, the
 * listed refusal reasons and RPC answers, and one duration histogram per route. The report methods
 * then only increment, set or observe through references and pointers kept from that point. page()
 * merges the registry's collected families with figures read at scrape time: the chain's height
 * and reward under a read of the chain handle, the nonce-search hash count, the global connection
 * tallies and the process stats. It then sorts them by name and serialises them as text.
 */
#include "services/node_metrics.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <prometheus/client_metric.h>
#include <prometheus/text_serializer.h>

#include "platform/process_stats.hpp"
#include "zlt_core/nonce_search.hpp"

namespace zlt_node {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A save appends the blocks added since the one before it, in milliseconds;
// one that rewrites the whole file (after a switch to a peer's branch) takes
// seconds on a very long chain or a slow disk.
const prometheus::Histogram::BucketBoundaries kSaveBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,  0.5,    1,     2.5,  5,     10};
// An RPC answer takes tens of microseconds; a large block to a slow reader, more.
const prometheus::Histogram::BucketBoundaries kRpcBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                          0.025,  0.05,    0.1,    0.25,  0.5,    1};

// An announced block crosses a link and is checked (one RandomX hash) and
// saved: tens of milliseconds on a quick link; seconds when the announcing
// peer is far or the block waits for a busy node.
const prometheus::Histogram::BucketBoundaries kAnnounceBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Only these five reasons get a series at 0 from the start. Any other reason's series is created
// by block_rejected at its first refusal.
constexpr std::array<metrics::Rejection, 5> kRejections{metrics::Rejection::height, metrics::Rejection::previous_hash,
                                                        metrics::Rejection::merkle_root,
                                                        metrics::Rejection::proof_of_work, metrics::Rejection::other};

// Every answer the RPC server gives: each of these series exists from the
// start, at 0, so that rates and alerts see the first request too.
struct RpcAnswer {
    rpc::Route route;
    std::uint16_t status;
};
// Nine route and status pairs. requests() finds a pair by a linear scan of the counters made from
// this list.
constexpr std::array<RpcAnswer, 9> kRpcAnswers{{
    {rpc::Route::status, 200},
    {rpc::Route::latest, 200},
    {rpc::Route::latest, 404},  // a chain without blocks
    {rpc::Route::block, 200},
    {rpc::Route::block, 400},
    {rpc::Route::block, 404},
    {rpc::Route::balance, 200},
    {rpc::Route::other, 400},  // a head too large
    {rpc::Route::other, 404},
}};

std::string rejection_label(metrics::Rejection reason) {
    // std::array::at throws std::out_of_range for a value past the labels instead of reading
    // beyond them.
    return std::string(metrics::kRejectionLabels.at(static_cast<std::size_t>(reason)));
}

// Each route's and each server's label on the metrics page, in the enums' order.
constexpr std::array<std::string_view, rpc::kAllRoutes.size()> kRouteLabels{"status", "latest", "block", "balance",
                                                                            "other"};
// Indexed by the Server value, so the order must stay p2p, rpc, metrics.
constexpr std::array<std::string_view, metrics::kServerCount> kServerLabels{"p2p", "rpc", "metrics"};

std::string route_label(rpc::Route route) { return std::string(kRouteLabels.at(static_cast<std::size_t>(route))); }

std::string server_label(metrics::Server server) {
    return std::string(kServerLabels.at(static_cast<std::size_t>(server)));
}

// Wall-clock time, because the last-success gauge is a Unix timestamp that the steady clock cannot
// give.
double unix_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fractional seconds. For example, 250 microseconds becomes 0.00025, which counts in the RPC
// histogram's 0.00025 bucket and every bucket above it.
double seconds(std::chrono::steady_clock::duration took) { return std::chrono::duration<double>(took).count(); }

template <class Metric>
prometheus::Family<Metric>& family(prometheus::detail::Builder<Metric> builder, const std::string& name,
                                   const std::string& help, prometheus::Registry& registry) {
    // The family is owned by the registry; callers keep the returned reference.
    return builder.Name(name).Help(help).Register(registry);
}

// A family read at scrape time, not kept in the registry.
MetricFamily read_family(std::string name, std::string help, MetricType type) {
    // It starts with no series; add_value appends them one by one.
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

void add_value(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    // A counter type fills the counter field; every other type is written as a gauge.
    if (family.type == MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
}

template <class Number>
void add_if_known(std::vector<MetricFamily>& families, std::string name, std::string help, MetricType type,
                  const std::optional<Number>& value) {
    // An unknown value leaves the family off the page entirely rather than showing it as 0.
    if (!value) return;
    MetricFamily family = read_family(std::move(name), std::move(help), type);
    add_value(family, static_cast<double>(*value));
    families.push_back(std::move(family));
}

}  // namespace

// Members are built in declaration order, and registry_ is declared before every reference into
// it, so each family below registers into an already constructed registry.
NodeMetrics::NodeMetrics(const NodeFacts& facts, ChainHandle chain)
    : chain_(std::move(chain)),
      blocks_mined_(family(prometheus::BuildCounter(), "zelta_blocks_mined_total",
                           "Blocks this node mined and appended since it started.", registry_)
                        .Add({})),
      blocks_imported_(family(prometheus::BuildCounter(), "zelta_blocks_imported_total",
                              "Blocks received from peers, validated and appended since the node started.", registry_)
                           .Add({})),
      blocks_rejected_(family(prometheus::BuildCounter(), "zelta_blocks_rejected_total",
                              "Blocks received from peers that the chain refused, by the check that failed.",
                              registry_)),
      save_duration_(family(prometheus::BuildHistogram(), "zelta_chain_save_duration_seconds",
                            "Time taken by each save of the chain file, failed ones included.", registry_)
                         .Add({}, kSaveBuckets)),
      save_failures_(family(prometheus::BuildCounter(), "zelta_chain_save_failures_total",
                            "Saves of the chain file that failed since the node started.", registry_)
                         .Add({})),
      rpc_requests_(family(prometheus::BuildCounter(), "zelta_rpc_requests_total",
                           "RPC requests answered, by route and status code.", registry_)),
      rpc_durations_(family(prometheus::BuildHistogram(), "zelta_rpc_request_duration_seconds",
                            "Time from a complete RPC request head to its response written, by route.", registry_)) {
    // One series labelled with the version, always set to 1.
    family(prometheus::BuildGauge(), "zelta_build_info", "The running zeltad's version; always 1.", registry_)
        .Add({{"version", facts.version}})
        .Set(1);
    family(prometheus::BuildGauge(), "zelta_mining_threads",
           "Threads searching for nonces; 0 when the node does not mine.", registry_)
        .Add({})
        .Set(facts.mining_threads);

    // Without --announce the histogram is never registered. announce_delay_ stays null, and
    // announced_block_imported drops its observations.
    if (facts.announce) {
        announce_delay_ =
            &family(prometheus::BuildHistogram(), "zelta_announced_block_import_seconds",
                    "Time from a peer's announcement of a block to the block in this node's chain.", registry_)
                 .Add({}, kAnnounceBuckets);
    }
    // Adding a label set without incrementing creates that series at 0.
    for (const metrics::Rejection reason : kRejections) blocks_rejected_.Add({{"reason", rejection_label(reason)}});
    for (const RpcAnswer answer : kRpcAnswers) {
        // Each known answer's counter is made here at 0, and a pointer to it is kept for
        // requests() to find.
        answer_counts_.push_back({answer.route, answer.status, &make_requests(answer.route, answer.status)});
    }
    for (const rpc::Route route : rpc::kAllRoutes) {
        // One histogram per route, stored at the route's value, so rpc_request reaches it by index
        // without a search.
        duration_by_route_[static_cast<std::size_t>(route)] =
            &rpc_durations_.Add({{"route", route_label(route)}}, kRpcBuckets);
    }

    auto& heights = family(prometheus::BuildGauge(), "zelta_peer_height",
                           "The height each configured peer last reported; 0 until it has answered.", registry_);
    auto& successes =
        family(prometheus::BuildGauge(), "zelta_peer_last_success_timestamp_seconds",
               "When each configured peer last answered a status request, in Unix time; 0 if never.", registry_);
    auto& errors = family(prometheus::BuildCounter(), "zelta_peer_sync_errors_total",
                          "Sync attempts with each configured peer that ended in an error: no connection, a "
                          "failed read or write, a reply other than the one asked for, or a refused block.",
                          registry_);
    // Only these addresses get series. try_emplace leaves an address listed twice with its first
    // entry.
    for (const std::string& address : facts.peers) {
        const prometheus::Labels labels{{"peer", address}};
        peers_.try_emplace(address, PeerSeries{&heights.Add(labels), &successes.Add(labels), &errors.Add(labels)});
    }
}

void NodeMetrics::block_mined() { blocks_mined_.Increment(); }

void NodeMetrics::block_imported() { blocks_imported_.Increment(); }

void NodeMetrics::block_rejected(const std::string& address, metrics::Rejection reason) {
    // Adding an existing label set returns that series, so this finds the reason's counter or, for
    // a reason outside kRejections such as reward, creates it. The refusal also counts as a sync
    // error for the peer when that peer is configured.
    blocks_rejected_.Add({{"reason", rejection_label(reason)}}).Increment();
    if (const PeerSeries* series = peer(address)) series->sync_errors->Increment();
}

void NodeMetrics::peer_answered(const std::string& address, std::uint64_t height) {
    const PeerSeries* series = peer(address);
    // A report about an address that is not a configured peer is dropped.
    if (series == nullptr) return;
    series->height->Set(static_cast<double>(height));
    // The timestamp is taken when the report arrives, not when the peer sent its answer.
    series->last_success->Set(unix_seconds_now());
}

void NodeMetrics::peer_sync_failed(const std::string& address) {
    if (const PeerSeries* series = peer(address)) series->sync_errors->Increment();
}

void NodeMetrics::announced_block_imported(std::chrono::steady_clock::duration took) {
    // Null unless the node runs with --announce.
    if (announce_delay_ != nullptr) announce_delay_->Observe(seconds(took));
}

void NodeMetrics::chain_saved(std::chrono::steady_clock::duration took, bool saved) {
    // The duration is observed for failed saves too; a failure also increments the failure
    // counter.
    save_duration_.Observe(seconds(took));
    if (!saved) save_failures_.Increment();
}

void NodeMetrics::rpc_request(rpc::Route route, std::uint16_t status, std::chrono::steady_clock::duration took) {
    requests(route, status).Increment();
    // Every route in kAllRoutes got its histogram in the constructor, so this pointer is set for
    // any route listed there.
    duration_by_route_[static_cast<std::size_t>(route)]->Observe(seconds(took));
}

const NodeMetrics::PeerSeries* NodeMetrics::peer(const std::string& address) const {
    const auto found = peers_.find(address);
    // Null for an unknown address; callers then skip the report.
    return found == peers_.end() ? nullptr : &found->second;
}

prometheus::Counter& NodeMetrics::requests(rpc::Route route, std::uint16_t status) {
    for (const AnswerCount& known : answer_counts_) {
        // answer_counts_ is not changed after the constructor, so this scan only reads.
        if (known.route == route && known.status == status) return *known.count;
    }
    // The server gives no other answer; should it ever, the series is made then.
    return make_requests(route, status);
}

prometheus::Counter& NodeMetrics::make_requests(rpc::Route route, std::uint16_t status) {
    // The status goes on the page in decimal, for example 404 as code="404".
    return rpc_requests_.Add({{"route", route_label(route)}, {"code", std::to_string(status)}});
}

std::vector<MetricFamily> NodeMetrics::figures_read_now() const {
    std::vector<MetricFamily> families;
    {
        // This block scope ends the chain read at its closing brace, so the hash count, tallies
        // and process stats are gathered without holding the chain.
        MetricFamily height =
            read_family("zelta_chain_height", "Height of the tip of this node's chain.", MetricType::Gauge);
        MetricFamily reward =
            read_family("zelta_chain_mined_reward_zlt", "Sum of the rewards of every mined block of the chain, in ZLT.",
                        MetricType::Gauge);
        const auto chain = chain_->read();
        add_value(height, static_cast<double>(chain->tip_height()));
        // The height and the reward come from the same read, so both describe the same tip.
        add_value(reward, static_cast<double>(chain.total_mined_reward()));
        families.push_back(std::move(height));
        families.push_back(std::move(reward));
    }
    MetricFamily hashes = read_family("zelta_hashes_total",
                                      "Proof-of-work hashes computed by the nonce search; its rate is the hash rate.",
                                      MetricType::Counter);
    // A process-wide count, reported as a counter; its rate over time is the hash rate.
    add_value(hashes, static_cast<double>(zlt_core::nonce_search_hashes()));
    families.push_back(std::move(hashes));

    MetricFamily open =
        read_family("zelta_connections_open", "Connections each server holds open right now.", MetricType::Gauge);
    MetricFamily evicted =
        read_family("zelta_connections_evicted_total",
                    "Connections each server closed, at its limit, to make room for a newcomer.", MetricType::Counter);
    // Each tally field is a separate relaxed load, so a server's open and evicted figures may come
    // from slightly different moments.
    for (const metrics::Server server : {metrics::Server::p2p, metrics::Server::rpc, metrics::Server::metrics}) {
        const net::ConnectionTally& tally = metrics::connections(server);
        const std::vector<ClientMetric::Label> labels{{"server", server_label(server)}};
        add_value(open, static_cast<double>(tally.open.load(std::memory_order_relaxed)), labels);
        add_value(evicted, static_cast<double>(tally.evicted.load(std::memory_order_relaxed)), labels);
    }
    families.push_back(std::move(open));
    families.push_back(std::move(evicted));

    // Each field is optional; add_if_known shows only the ones that were read.
    const ProcessStats process = read_process_stats();
    add_if_known(families, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                 process.resident_memory_bytes);
    add_if_known(families, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                 process.open_descriptors);
    add_if_known(families, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                 MetricType::Counter, process.cpu_seconds);
    add_if_known(families, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                 MetricType::Gauge, process.start_time_seconds);
    return families;
}

std::string NodeMetrics::page() const {
    // The registry's series are snapshotted first, then the scrape-time figures are read and
    // appended.
    std::vector<MetricFamily> families = registry_.Collect();
    std::vector<MetricFamily> now = figures_read_now();
    families.insert(families.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
    // Sorting by name interleaves both sets alphabetically, so process_* families come before
    // zelta_* ones.
    std::ranges::sort(families, {}, &MetricFamily::name);
    // Uses the text exposition format that matches kContentType.
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace zlt_node
