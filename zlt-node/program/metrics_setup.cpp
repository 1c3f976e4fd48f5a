/*
 * Runs only with --metrics-bind: builds one registry from facts about this node and the chain,
 * makes the services report into it, counts each chain save, then serves its page.
 */
#include "program/metrics_setup.hpp"

#include "program/version.hpp"
#include "services/metrics.hpp"
#include "services/metrics_server.hpp"
#include "services/node_metrics.hpp"

namespace zlt_node {

void start_metrics(const Cli& cli, const ChainHandle& chain) {
    if (!cli.metrics_bind) return;
    // The thread count is reported as 0 under --no-mining, since run_node then sleeps instead of
    // searching.
    const NodeFacts facts{.version = std::string(kVersion),
                          .peers = cli.peer,
                          .mining_threads = cli.no_mining ? 0u : cli.mining_threads,
                          .announce = cli.announce};
    // Never freed: reported to and read by threads that run as long as the process.
    auto* const metrics = new NodeMetrics(facts, chain);
    metrics::report_to(*metrics);
    // The callback keeps the raw pointer; the registry is never freed, so it stays valid for every
    // later save.
    chain->observe_saves([metrics](std::chrono::steady_clock::duration took, const SaveResult& saved) {
        metrics->chain_saved(took, saved.has_value());
    });
    metrics::start_metrics_server(*cli.metrics_bind, *metrics);
}

}  // namespace zlt_node
