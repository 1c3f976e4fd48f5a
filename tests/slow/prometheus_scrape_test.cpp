// A real Prometheus server scrapes a mining zeltad every second, both on
// loopback, the server's storage in a temporary folder; its query API then
// shows the node's height and hash rate. Mining and Prometheus's start take
// most of a minute on two cores, so this test carries the label "slow".

#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/metrics_page.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"

namespace zlt_test {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr auto kQueryPatience = 180s;

std::string body_of(const std::string& response) {
    const auto blank = response.find("\r\n\r\n");
    return blank == std::string::npos ? "" : response.substr(blank + 4);
}

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return encoded;
}

// The value of the first sample of an instant query, or nothing while the
// server has none (or does not answer yet).
std::optional<double> query(unsigned port, std::string_view expression) {
    const std::string response = http_exchange(port, "GET /api/v1/query?query=" + url_encoded(expression) +
                                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                         "Connection: close\r\n\r\n");
    rapidjson::Document answer;
    answer.Parse(body_of(response).c_str());
    if (answer.HasParseError() || !answer.IsObject() || !answer.HasMember("data")) return std::nullopt;
    const auto& result = answer["data"]["result"];
    if (!result.IsArray() || result.Empty()) return std::nullopt;
    const auto& value = result[0]["value"];
    if (!value.IsArray() || value.Size() != 2 || !value[1].IsString()) return std::nullopt;
    return std::stod(value[1].GetString());
}

// Asks until the query's value is above zero, or gives the last answer.
std::optional<double> wait_until_positive(unsigned port, std::string_view expression) {
    const auto deadline = std::chrono::steady_clock::now() + kQueryPatience;
    std::optional<double> value;
    while (std::chrono::steady_clock::now() < deadline) {
        value = query(port, expression);
        if (value && *value > 0) break;
        std::this_thread::sleep_for(1s);
    }
    return value;
}

TEST(PrometheusScrape, SeesTheHeightAndHashRateOfAMiningNode) {
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed (package prometheus)";
    const unsigned metrics_port = free_tcp_port();
    const std::string metrics_address = loopback(metrics_port);
    NodeProcess node({.fixture_chain = "chain_5.json",
                      .mining = true,
                      .extra_arguments = {"--metrics-bind", metrics_address, "--mining-threads", "2"}});
    ASSERT_TRUE(node.wait_for_line(Stream::out, "Metrics server listening on http://" + metrics_address))
        << node.text(Stream::err);

    TempDir prometheus_dir;
    write_file(prometheus_dir / "prometheus.yml",
               "global:\n"
               "  scrape_interval: 1s\n"
               "  evaluation_interval: 1s\n"
               "scrape_configs:\n"
               "  - job_name: zeltad\n"
               "    static_configs:\n"
               "      - targets: [\"" +
                   metrics_address + "\"]\n");
    const unsigned prometheus_port = free_tcp_port();
    ChildProcess prometheus(kPrometheus, {"--config.file=" + (prometheus_dir / "prometheus.yml").string(),
                                          "--storage.tsdb.path=" + (prometheus_dir / "data").string(),
                                          "--web.listen-address=" + loopback(prometheus_port)});
    ASSERT_TRUE(wait_for_port(prometheus_port, 60s)) << prometheus.text(Stream::err);

    const auto height = wait_until_positive(prometheus_port, "zelta_chain_height");
    EXPECT_TRUE(height && *height >= 5) << "zelta_chain_height: " << height.value_or(-1) << "\n"
                                        << prometheus.text(Stream::err);
    const auto hash_rate = wait_until_positive(prometheus_port, "rate(zelta_hashes_total[30s])");
    EXPECT_TRUE(hash_rate && *hash_rate > 0) << "rate(zelta_hashes_total[30s]): " << hash_rate.value_or(-1);

    // A block mined is counted once its save is done, which follows its line.
    ASSERT_TRUE(node.wait_for_line(Stream::out, "Mined block #6 ", kQueryPatience)) << node.text(Stream::err);
    MetricsPage page;
    for (int attempt = 0; attempt < 200; ++attempt) {
        page = read_metrics_page(body_of(http_exchange(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n")));
        if (page.value("zelta_blocks_mined_total").value_or(0) >= 1) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(page.value("zelta_blocks_mined_total").value_or(0), 1);
    EXPECT_GE(page.value("zelta_chain_save_duration_seconds_count").value_or(0), 1);
    EXPECT_EQ(page.value("zelta_mining_threads"), 2);
}

}  // namespace
}  // namespace zlt_test
