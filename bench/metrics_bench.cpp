// What the metrics cost the miner, in one run:
//
//   build/bench/metrics_bench [--seconds N]    (default 60)
//
//  - BM_HashRateMetricsOffAndOn: the node's nonce search runs without a
//    pause on every CPU, candidate after candidate, for N seconds; meanwhile
//    the metrics are switched off and on every second. While on, the node's
//    page is rendered every 100 ms (ten times as often as a Prometheus
//    server scraping every second would ask). The hashes of each second come
//    from the search's own count (what zelta_hashes_total shows), so
//    off_hps and on_hps are the hash rates of the off and on seconds, and
//    on_vs_off their ratio; switching every second lets a changing load from
//    elsewhere on the machine weigh on both alike. The count itself is kept
//    either way: one relaxed addition per batch of nonces.
//    On a machine that others load too, the rates wander by more than the
//    metrics can cost, so the processor time is counted as well:
//    scrape_cpu_share is the rendering thread's share of all the processor
//    time the process used in the on seconds, and on_vs_off_by_cpu, 1 less
//    that share, the hash rate the on seconds would keep if every cycle of
//    the rendering came out of the search's.
//  - BM_RenderPage: the time to build the whole page once (registry, chain
//    read, /proc), i.e. one scrape's work without the socket.
//  - BM_ReportRpcRequest: what the RPC server adds to each request with the
//    metrics on (the request counted and its time observed), on one thread
//    and on two at once; next to the processor time a request takes (tens of
//    microseconds, bench/metrics_overhead.sh) it gives the cost per request.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/allowed_cpus.hpp"
#include "services/node_metrics.hpp"
#include "support/ledger_samples.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/nonce_search.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zlt_node::NodeMetrics;

constexpr auto kScrapeEvery = 100ms;

zlt_core::BlockHeader candidate(std::uint64_t index) {
    return zlt_test::samples::hashing_header(7, 1765497600 + index);
}

// A node's metrics as they would be: a chain, two peers, mining threads.
NodeMetrics& sample_metrics() {
    static NodeMetrics* const metrics = [] {
        const auto chain = zlt_node::SharedChain::make(zlt_core::Chain::new_chain());
        auto* made = new NodeMetrics({.version = "bench",
                                      .peers = {"192.0.2.1:4000", "192.0.2.2:4000"},
                                      .mining_threads = zlt_node::allowed_cpu_count()},
                                     chain);
        made->rpc_request(zlt_node::rpc::Route::status, 200, 50us);
        made->chain_saved(2ms, true);
        return made;
    }();
    return *metrics;
}

double cpu_seconds(clockid_t clock) {
    timespec used{};
    ::clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Renders the page every kScrapeEvery until destroyed; adds the processor
// time its thread used to `cpu`.
class Scraper {
public:
    Scraper(const NodeMetrics& metrics, double& cpu)
        : thread_([&metrics, &cpu](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::string page = metrics.page();
                  benchmark::DoNotOptimize(page);
                  std::this_thread::sleep_for(kScrapeEvery);
              }
              cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
          }) {}

private:
    std::jthread thread_;
};

int seconds_to_run = 60;

// Searches candidate after candidate until stopped, like a miner that never pauses.
class Miner {
public:
    explicit Miner(unsigned threads)
        : thread_([threads](std::stop_token stop) {
              zlt_core::NonceSearchSettings settings;
              settings.threads = threads;
              for (std::uint64_t index = 1; !stop.stop_requested(); ++index) {
                  benchmark::DoNotOptimize(zlt_core::search_smallest_nonce(candidate(index), stop, settings));
              }
          }) {}

private:
    std::jthread thread_;
};

void BM_HashRateMetricsOffAndOn(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    // Makes the search's machines before timing.
    zlt_core::NonceSearchSettings settings;
    settings.threads = threads;
    zlt_core::search_smallest_nonce(candidate(0), {}, settings);
    const NodeMetrics& metrics = sample_metrics();

    double seconds[2] = {0, 0};  // off, on
    std::uint64_t hashes[2] = {0, 0};
    double process_cpu_on = 0;
    double scraper_cpu = 0;
    for (auto _ : state) {
        const Miner miner(threads);
        for (int second = 0; second < seconds_to_run; ++second) {
            const bool on = second % 2 == 1;
            const std::uint64_t hashes_before = zlt_core::nonce_search_hashes();
            const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
            const auto start = Clock::now();
            {
                std::optional<Scraper> scraper;
                if (on) scraper.emplace(metrics, scraper_cpu);
                std::this_thread::sleep_for(1s);
            }
            seconds[on] += std::chrono::duration<double>(Clock::now() - start).count();
            hashes[on] += zlt_core::nonce_search_hashes() - hashes_before;
            if (on) process_cpu_on += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
        }
    }
    const double off_hps = static_cast<double>(hashes[0]) / seconds[0];
    const double on_hps = static_cast<double>(hashes[1]) / seconds[1];
    state.counters["hashes"] = static_cast<double>(hashes[0] + hashes[1]);
    state.counters["off_hps"] = off_hps;
    state.counters["on_hps"] = on_hps;
    state.counters["on_vs_off"] = on_hps / off_hps;
    state.counters["scrape_cpu_share"] = scraper_cpu / process_cpu_on;
    state.counters["on_vs_off_by_cpu"] = 1 - scraper_cpu / process_cpu_on;
}

void BM_RenderPage(benchmark::State& state) {
    const NodeMetrics& metrics = sample_metrics();
    for (auto _ : state) {
        std::string page = metrics.page();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMicrosecond);

void BM_ReportRpcRequest(benchmark::State& state) {
    NodeMetrics& metrics = sample_metrics();
    for (auto _ : state) {
        const auto started = Clock::now();
        metrics.rpc_request(zlt_node::rpc::Route::status, 200, Clock::now() - started);
    }
}
BENCHMARK(BM_ReportRpcRequest)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds_to_run = std::max(2, std::atoi(argv[++i]));
        } else {
            arguments.push_back(argv[i]);
        }
    }
    auto* search = benchmark::RegisterBenchmark("BM_HashRateMetricsOffAndOn", BM_HashRateMetricsOffAndOn);
    search->Arg(zlt_node::allowed_cpu_count())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
