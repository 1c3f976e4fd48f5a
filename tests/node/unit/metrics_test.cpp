// The node's metrics in this process: the page a NodeMetrics writes after a
// known sequence of events, the figures it reads when asked, the reasons of
// refused blocks, the saves the shared chain reports, and the responses of
// the metrics server.

#include "services/node_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "services/metrics.hpp"
#include "services/metrics_server.hpp"
#include "storage/shared_chain.hpp"
#include "support/fixtures.hpp"
#include "support/metrics_page.hpp"
#include "support/test_support.hpp"
#include "zlt_core/nonce_search.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_node {
namespace {

using namespace std::chrono_literals;
using metrics::Rejection;
using rpc::Route;
using zlt_test::MetricsPage;

// Wall-clock seconds since the Unix epoch as a double, the unit of the page's timestamp series, so
// the two can be compared directly.
double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A NodeMetrics over a shared chain made from the six-block fixture; pages are parsed back into
// samples so tests look values up by series name.
class NodeMetricsPage : public ::testing::Test {
protected:
    // Members initialise in declaration order, and chain_ is declared before metrics_, so the
    // chain exists when metrics_ takes it.
    NodeMetricsPage() : chain_(SharedChain::make(zlt_test::chain_5())), metrics_(kFacts, chain_) {}

    MetricsPage page() const { return zlt_test::read_metrics_page(metrics_.page()); }

    // Only the peers named here get series of their own; events for any other peer are left out of
    // the per-peer series.
    static inline const NodeFacts kFacts{.version = "9.8.7", .peers = {"a:4000", "b:4000"}, .mining_threads = 3};
    ChainHandle chain_;
    NodeMetrics metrics_;
};

TEST_F(NodeMetricsPage, ShowsTheSeriesAndValuesOfAKnownSequenceOfEvents) {
    metrics_.block_mined();
    metrics_.block_mined();
    metrics_.block_imported();
    metrics_.block_rejected("a:4000", Rejection::proof_of_work);
    // An unconfigured peer's refusal still counts in the totals by reason: the height series below
    // reads 1.
    metrics_.block_rejected("not-configured:1", Rejection::height);
    const double before_answer = unix_now();
    // The two clock readings bracket the answer, so the peer's last-success timestamp must lie
    // between them, give or take a second.
    metrics_.peer_answered("a:4000", 12);
    const double after_answer = unix_now();
    metrics_.peer_answered("not-configured:1", 99);
    // Peer b fails twice and never answers, so its error count is 2 while its height and
    // last-success timestamp stay 0.
    metrics_.peer_sync_failed("b:4000");
    metrics_.peer_sync_failed("b:4000");
    // The sum is 3 ms + 40 ms = 0.043 s; buckets are cumulative, so 3 ms first counts under le
    // 0.005 (1), and both count under le 0.05 (2); the one false outcome makes the failure count
    // 1.
    metrics_.chain_saved(3ms, true);
    metrics_.chain_saved(40ms, false);
    // 50 us falls within le 0.0001 and 2 ms does not, so that status bucket reads 1 while le +Inf
    // reads 2.
    metrics_.rpc_request(Route::status, 200, 50us);
    metrics_.rpc_request(Route::status, 200, 2ms);
    metrics_.rpc_request(Route::block, 404, 80us);
    metrics_.rpc_request(Route::other, 400, 30us);

    const MetricsPage got = page();
    // Peer a's error count is 1 although it never reported a sync failure: its proof-of-work
    // refusal counts there. Zero rows, such as the merkle_root reason or code 200 on the block
    // route, are series present before any such event.
    const std::vector<std::pair<std::string, double>> expected{
        {R"(zelta_build_info{version="9.8.7"})", 1},
        {"zelta_chain_height", 5},
        {"zelta_chain_mined_reward_zlt", 36000},
        {"zelta_blocks_mined_total", 2},
        {"zelta_blocks_imported_total", 1},
        {R"(zelta_blocks_rejected_total{reason="proof_of_work"})", 1},
        {R"(zelta_blocks_rejected_total{reason="height"})", 1},
        {R"(zelta_blocks_rejected_total{reason="merkle_root"})", 0},
        {R"(zelta_blocks_rejected_total{reason="previous_hash"})", 0},
        {R"(zelta_blocks_rejected_total{reason="other"})", 0},
        {"zelta_chain_save_duration_seconds_count", 2},
        {"zelta_chain_save_duration_seconds_sum", 0.043},
        {R"(zelta_chain_save_duration_seconds_bucket{le="0.0025"})", 0},
        {R"(zelta_chain_save_duration_seconds_bucket{le="0.005"})", 1},
        {R"(zelta_chain_save_duration_seconds_bucket{le="0.05"})", 2},
        {"zelta_chain_save_failures_total", 1},
        {"zelta_mining_threads", 3},
        {R"(zelta_peer_height{peer="a:4000"})", 12},
        {R"(zelta_peer_height{peer="b:4000"})", 0},
        {R"(zelta_peer_last_success_timestamp_seconds{peer="b:4000"})", 0},
        {R"(zelta_peer_sync_errors_total{peer="a:4000"})", 1},
        {R"(zelta_peer_sync_errors_total{peer="b:4000"})", 2},
        {R"(zelta_rpc_requests_total{code="200",route="status"})", 2},
        {R"(zelta_rpc_requests_total{code="404",route="block"})", 1},
        {R"(zelta_rpc_requests_total{code="200",route="block"})", 0},
        {R"(zelta_rpc_requests_total{code="400",route="other"})", 1},
        {R"(zelta_rpc_request_duration_seconds_count{route="status"})", 2},
        {R"(zelta_rpc_request_duration_seconds_bucket{route="status",le="0.0001"})", 1},
        {R"(zelta_rpc_request_duration_seconds_bucket{route="status",le="+Inf"})", 2},
        {R"(zelta_rpc_request_duration_seconds_count{route="balance"})", 0},
    };
    for (const auto& [series, value] : expected) {
        const auto found = got.value(series);
        // ASSERT stops the loop at a missing series, so the value comparison is never made on an
        // empty optional.
        ASSERT_TRUE(found.has_value()) << "missing " << series;
        EXPECT_DOUBLE_EQ(*found, value) << series;
    }
    // The timestamp depends on the clock, so it is checked against the bracket taken around the
    // answer rather than as an exact value.
    const double answered = got.value(R"(zelta_peer_last_success_timestamp_seconds{peer="a:4000"})").value_or(0);
    EXPECT_GE(answered, before_answer - 1);
    EXPECT_LE(answered, after_answer + 1);

    // A peer that is not configured gets no series of its own.
    for (const auto& [series, value] : got.samples) {
        // Peer-labelled series are made only for configured peers, so the unconfigured address
        // must not appear in any series name.
        EXPECT_EQ(series.find("not-configured"), std::string::npos) << series;
        // Only answers the server can give are listed before they happen.
        EXPECT_EQ(series.find(R"(code="200",route="other")"), std::string::npos) << series;
    }
}

TEST_F(NodeMetricsPage, EverySeriesBelongsToAFamilyWithHelpAndType) {
    // One request on the balance route gives the page samples with route labels beyond the
    // pre-listed zero rows.
    metrics_.rpc_request(Route::balance, 200, 1ms);
    const MetricsPage got = page();
    ASSERT_FALSE(got.samples.empty());
    for (const auto& [series, value] : got.samples) {
        // Labels are cut off at the first brace before asking for the family, so the help and type
        // lines are looked up by family rather than by each raw series name.
        const std::string family = got.family_of(series.substr(0, series.find('{')));
        EXPECT_TRUE(got.helped.contains(family)) << series;
        EXPECT_TRUE(got.types.contains(family)) << series;
        EXPECT_TRUE(family.starts_with("zelta_") || family.starts_with("process_")) << series;
        // Counter families must end in _total, the Prometheus naming rule for counters.
        if (got.types.contains(family) && got.types.at(family) == "counter") {
            EXPECT_TRUE(family.ends_with("_total")) << family;
        }
    }
    // Every family the page is meant to have.
    for (const char* family : {"zelta_chain_height",
                               "zelta_chain_mined_reward_zlt",
                               "zelta_blocks_mined_total",
                               "zelta_blocks_imported_total",
                               "zelta_blocks_rejected_total",
                               "zelta_chain_save_duration_seconds",
                               "zelta_chain_save_failures_total",
                               "zelta_hashes_total",
                               "zelta_mining_threads",
                               "zelta_peer_height",
                               "zelta_peer_last_success_timestamp_seconds",
                               "zelta_peer_sync_errors_total",
                               "zelta_rpc_requests_total",
                               "zelta_rpc_request_duration_seconds",
                               "zelta_connections_open",
                               "zelta_connections_evicted_total",
                               "zelta_build_info",
                               "process_resident_memory_bytes",
                               "process_open_fds",
                               "process_cpu_seconds_total",
                               "process_start_time_seconds"}) {
        EXPECT_TRUE(got.types.contains(family)) << family;
    }
}

// What is not reported is read when the page is asked for: the chain as it is
// now, the nonce search's count, the servers' tallies, the process.
TEST_F(NodeMetricsPage, ReadsTheChainTheHashCountConnectionsAndProcessWhenAsked) {
    // The nonce search's hash count is process-wide and may grow meanwhile, so only a lower bound
    // is checked against it.
    const std::uint64_t hashes_before = zlt_core::nonce_search_hashes();
    // The block is pushed straight into the chain under its lock with no checks; the page must
    // then read height 6 and a reward 1000000 higher.
    chain_->lock()->blocks.push_back(zlt_test::load_fixture_block("chain_5_next_pays_million.json"));
    // This tally belongs to the whole process, not to this test, so its open count is restored
    // after the page is read and the eviction count is checked only as a lower bound.
    net::ConnectionTally& tally = metrics::connections(metrics::Server::metrics);
    const std::size_t open_before = tally.open.load();
    tally.open += 2;
    tally.evicted += 1;
    const double asked_at = unix_now();

    const MetricsPage got = page();
    // The restore runs before the assertions, so a failing check cannot leave the shared count
    // raised.
    tally.open -= 2;
    EXPECT_EQ(got.value("zelta_chain_height"), 6);
    EXPECT_EQ(got.value("zelta_chain_mined_reward_zlt"), 36000 + 1000000);
    EXPECT_GE(got.value("zelta_hashes_total").value_or(-1), static_cast<double>(hashes_before));
    EXPECT_EQ(got.value(R"(zelta_connections_open{server="metrics"})"), static_cast<double>(open_before + 2));
    EXPECT_GE(got.value(R"(zelta_connections_evicted_total{server="metrics"})").value_or(0), 1);
    EXPECT_TRUE(got.value(R"(zelta_connections_open{server="p2p"})").has_value());
    EXPECT_TRUE(got.value(R"(zelta_connections_open{server="rpc"})").has_value());

    // A running test process holds more than 1 MiB resident.
    EXPECT_GT(got.value("process_resident_memory_bytes").value_or(0), 1 << 20);
    EXPECT_GE(got.value("process_open_fds").value_or(0), 3) << "at least the standard streams";
    EXPECT_GT(got.value("process_cpu_seconds_total").value_or(0), 0);
    const double started = got.value("process_start_time_seconds").value_or(0);
    EXPECT_LE(started, asked_at + 1);
    // The start time must lie within the last 24 hours of the moment the page was asked for.
    EXPECT_GT(started, asked_at - 24 * 3600) << "this test process started today";
}

// Each refusal of the chain's checks maps to its reason; the refusals are
// produced by the real checks.
TEST(Rejections, EachRefusalOfTheChainHasItsReason) {
    const zlt_core::Chain& chain = zlt_test::chain_5();
    const zlt_core::Block next = zlt_test::load_fixture_block("chain_5_next_pays_million.json");
    // The fixture block is a valid next block, so each case below fails only for the one field it
    // changes.
    ASSERT_TRUE(chain.check_next_block(next).has_value());

    zlt_core::Block unlinked = next;
    unlinked.header.prev_block_hash.fill(0);
    zlt_core::Block wrong_root = next;
    wrong_root.header.merkle_root.fill(0);
    zlt_core::Block wrong_nonce = next;
    wrong_nonce.header.timestamp += 1;  // the header no longer meets the target
    ASSERT_FALSE(zlt_core::meets_target(zlt_core::pow_hash(wrong_nonce.header))) << "pick another timestamp";

    const struct {
        const zlt_core::Block& block;
        Rejection reason;
    } cases[] = {{chain.blocks.back(), Rejection::height},
                 {unlinked, Rejection::previous_hash},
                 {wrong_root, Rejection::merkle_root},
                 {wrong_nonce, Rejection::proof_of_work}};
    for (const auto& c : cases) {
        const auto refusal = chain.check_next_block(c.block);
        ASSERT_FALSE(refusal.has_value());
        // The refusal's text is streamed on failure so the cause shows when the mapping is wrong.
        EXPECT_EQ(metrics::rejection_of(refusal.error()), c.reason) << refusal.error().text();
    }
}

// The shared chain reports every save to its observer, failed ones too; the
// metrics count them.
TEST(ChainSaves, AreTimedAndCountedWithTheirOutcome) {
    zlt_test::TempDir dir;
    // This directory does not exist yet, so the first save below has nowhere to go and fails.
    const std::filesystem::path chain_dir = dir / "made later";
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5(), ChainFile((chain_dir / "chain.json").string()));
    NodeMetrics metrics({}, chain);
    std::vector<bool> observed;
    // The observer gets each save's duration and result and passes both on to the metrics, so page
    // and vector record the same sequence.
    chain->observe_saves([&](std::chrono::steady_clock::duration took, const SaveResult& saved) {
        EXPECT_GE(took.count(), 0);
        observed.push_back(saved.has_value());
        metrics.chain_saved(took, saved.has_value());
    });

    const auto ignore = [](const SavedBlock&) {};
    zlt_core::Block next = zlt_test::load_fixture_block("chain_5_next_pays_million.json");
    // The append itself succeeds while its save fails, which gives the first observed outcome
    // false.
    ASSERT_TRUE(chain->append_mined(next, {}, ignore).written());  // no directory to save in yet
    std::filesystem::create_directory(chain_dir);
    next.header.height = 7;  // not checked by the miner's append
    ASSERT_TRUE(chain->append_mined(next, {}, ignore).written());

    // One failed save then one good one: count 2, failures 1.
    EXPECT_EQ(observed, (std::vector<bool>{false, true}));
    const MetricsPage got = zlt_test::read_metrics_page(metrics.page());
    EXPECT_EQ(got.value("zelta_chain_save_duration_seconds_count"), 2);
    EXPECT_EQ(got.value("zelta_chain_save_failures_total"), 1);
}

TEST(MetricsServer, OnlyAGetOfTheMetricsPathGetsThePage) {
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5());
    const NodeMetrics metrics({}, chain);
    // The filler makes the head exceed kMaxRequestHeadBytes, so scanning refuses it with a 400.
    const std::string too_large = "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(http::kMaxRequestHeadBytes, 'x');
    const struct {
        std::string head;
        std::uint16_t status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n", 200},
        {"GET /metrics HTTP/1.0\n\n", 200},
        {"GET /metrics HTTP/1.1\r\n", 200},  // cut short: answered as far as it came
        {"POST /metrics HTTP/1.1\r\n\r\n", 404},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", 404},
        {"get /metrics HTTP/1.1\r\n\r\n", 404},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", 404},
        {"GET /metrics?name=zelta_chain_height HTTP/1.1\r\n\r\n", 404},
        {"GET /status HTTP/1.1\r\n\r\n", 404},
        {"GET\r\n\r\n", 404},
        {too_large, 400},
    };
    for (const auto& c : cases) {
        // The raw head and its scan are both passed in, so method and path checks work on what the
        // scan found.
        const auto response = metrics::respond_to_head(c.head, http::scan_request_head(c.head), metrics);
        EXPECT_EQ(response.status, c.status) << c.head.substr(0, 60);
        if (c.status == 200) {
            EXPECT_EQ(response.content_type, "text/plain; version=0.0.4; charset=utf-8");
            // Parsing the body and finding height 5 shows it is the live page for this chain, not
            // a fixed text.
            EXPECT_EQ(zlt_test::read_metrics_page(response.body).value("zelta_chain_height"), 5);
        } else {
            EXPECT_TRUE(response.content_type.starts_with("text/plain")) << response.content_type;
            // Error bodies carry no metrics, so a wrong request reveals nothing of the page.
            EXPECT_EQ(response.body.find("zelta_"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace zlt_node

namespace zlt_node {
namespace {

// The block rules' refusals each count under a reason of their own, and the
// series appear with their first refusal, so that a page without the rules
// is the page it always was.
TEST(Rejections, TheBlockRulesRefusalsCountByReasonFromTheFirst) {
    using Kind = zlt_core::BlockRefusal::Kind;
    // Each kind of block-rule refusal, the Rejection it maps to, and the label its series carries.
    const struct {
        Kind kind;
        Rejection reason;
        std::string label;
    } cases[] = {
        {Kind::block_version, Rejection::block_version, "block_version"},
        {Kind::difficulty, Rejection::difficulty, "difficulty"},
        {Kind::transaction_count, Rejection::transaction_count, "transaction_count"},
        {Kind::transaction_version, Rejection::transaction_version, "transaction_version"},
        {Kind::transaction_inputs, Rejection::transaction_inputs, "transaction_inputs"},
        {Kind::lock_time, Rejection::lock_time, "lock_time"},
        {Kind::no_outputs, Rejection::no_outputs, "no_outputs"},
        {Kind::outputs_overflow, Rejection::outputs_overflow, "outputs_overflow"},
        {Kind::reward, Rejection::reward, "reward"},
        {Kind::timestamp_not_after_median, Rejection::timestamp_not_after_median, "timestamp_not_after_median"},
        {Kind::timestamp_ahead, Rejection::timestamp_ahead, "timestamp_ahead"},
    };
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5());
    NodeMetrics metrics(NodeFacts{.version = "1", .peers = {"a:4000"}, .mining_threads = 1}, chain);
    // Taken before any refusal, so it shows which reason series exist before their first count.
    const std::string before = metrics.page();
    for (const auto& c : cases) {
        EXPECT_EQ(metrics::rejection_of(zlt_core::BlockRefusal{c.kind}), c.reason) << c.label;
        const std::string series = R"(zelta_blocks_rejected_total{reason=")" + c.label + R"("})";
        // A reason's series is absent until it is first counted, so a page with no such refusals
        // keeps its earlier form.
        EXPECT_EQ(before.find(series), std::string::npos) << series;
        metrics.block_rejected("a:4000", c.reason);
        // One refusal under a configured peer makes that reason's series appear with value 1.
        EXPECT_EQ(zlt_test::read_metrics_page(metrics.page()).value(series), 1) << series;
    }
}

}  // namespace
}  // namespace zlt_node
