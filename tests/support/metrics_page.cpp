/*
 * Parses a Prometheus text page line by line into a MetricsPage: "# HELP" lines add a family name
 * to `helped`, "# TYPE" lines map a family name to the text after it, and every other non-empty
 * line not starting with '#' becomes a sample. `family_of` relies on `types`, so it only resolves
 * histogram series after the page's TYPE lines have been read.
 */
#include "support/metrics_page.hpp"

#include <charconv>
#include <sstream>

namespace zlt_test {
namespace {

constexpr std::string_view kHelp = "# HELP ";
constexpr std::string_view kType = "# TYPE ";

// With no blank, `find` gives npos and the whole text is the word.
std::string first_word(std::string_view text) { return std::string(text.substr(0, text.find(' '))); }

}  // namespace

std::optional<double> MetricsPage::value(const std::string& series) const {
    const auto found = samples.find(series);
    if (found == samples.end()) return std::nullopt;
    return found->second;
}

std::string MetricsPage::family_of(std::string_view sample_name) const {
    // E.g. "x_count" gives "x" only when "x" was typed "histogram"; otherwise the name is returned
    // unchanged.
    for (const std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        if (!sample_name.ends_with(suffix)) continue;
        const std::string base(sample_name.substr(0, sample_name.size() - suffix.size()));
        const auto type = types.find(base);
        if (type != types.end() && type->second == "histogram") return base;
    }
    return std::string(sample_name);
}

MetricsPage read_metrics_page(std::string_view text) {
    MetricsPage page;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        const std::string_view view = line;
        if (view.starts_with(kHelp)) {
            page.helped.insert(first_word(view.substr(kHelp.size())));
        } else if (view.starts_with(kType)) {
            const std::string_view rest = view.substr(kType.size());
            page.types[first_word(rest)] = std::string(rest.substr(rest.find(' ') + 1));
        } else if (!view.empty() && !view.starts_with('#')) {
            // Label values never hold a blank here, so the value follows the last one.
            const std::size_t blank = view.rfind(' ');
            // A number `from_chars` cannot read, such as one with a leading '+', leaves the value
            // at 0.
            double value = 0;
            const std::string_view number = view.substr(blank + 1);
            std::from_chars(number.data(), number.data() + number.size(), value);
            // The key is the series exactly as written, labels included; a series written twice
            // keeps the later value.
            page.samples[std::string(view.substr(0, blank))] = value;
        }
    }
    return page;
}

}  // namespace zlt_test
