#pragma once
// Reads a page in the Prometheus text format as the tests need it: the value
// of each sample, and the families that announce their help and type.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zlt_test {

struct MetricsPage {
    /// Each sample's value by its series as written: the name, then its
    /// labels in braces in the page's order, e.g. `zelta_peer_height{peer="a:1"}`.
    std::map<std::string, double> samples;
    /// The names of the families with a `# HELP` line, and with a `# TYPE` line.
    std::set<std::string> helped;
    std::map<std::string, std::string> types;

    /// The value of `series`, or nothing when the page lacks it.
    std::optional<double> value(const std::string& series) const;
    /// The family a sample's name belongs to: a histogram's `_bucket`, `_sum`
    /// and `_count` series belong to the histogram.
    std::string family_of(std::string_view sample_name) const;
};

MetricsPage read_metrics_page(std::string_view text);

}  // namespace zlt_test
