#include "platform/process_stats.hpp"

#include <unistd.h>

#include <ctime>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "zlt_core/decimal.hpp"

namespace zlt_node {
namespace {

std::optional<std::string> read_whole(const char* path) {
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A whole decimal number of plain digits, or nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) { return zlt_core::parse_decimal(text, {}); }

// The fields of /proc/self/stat after the command name, which may itself hold
// blanks and parentheses and so ends at the last ')'. Field 3 of proc(5),
// the state, is element 0.
std::optional<std::vector<std::string>> stat_fields_after_name() {
    const auto stat = read_whole("/proc/self/stat");
    if (!stat) return std::nullopt;
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(name_end + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// proc(5) numbers the fields from 1; the command name is field 2.
constexpr std::size_t kStartTimeField = 22;
constexpr std::size_t kFirstFieldAfterName = 3;

std::optional<std::uint64_t> resident_memory_bytes() {
    const auto statm = read_whole("/proc/self/statm");
    if (!statm) return std::nullopt;
    std::istringstream fields(*statm);
    std::uint64_t total_pages = 0;
    std::uint64_t resident_pages = 0;
    if (!(fields >> total_pages >> resident_pages)) return std::nullopt;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return std::nullopt;
    return resident_pages * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> open_descriptors() {
    const auto names = names_in_directory("/proc/self/fd");
    if (!names) return std::nullopt;
    // The directory being read is open too, and is not the process's own.
    return names->empty() ? 0 : names->size() - 1;
}

std::optional<double> cpu_seconds() {
    timespec used{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return std::nullopt;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The boot time (btime in /proc/stat) plus the start in clock ticks after boot.
std::optional<double> start_time_seconds() {
    const auto fields = stat_fields_after_name();
    const std::size_t index = kStartTimeField - kFirstFieldAfterName;
    if (!fields || fields->size() <= index) return std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;

    const auto system_stat = read_whole("/proc/stat");
    if (!system_stat) return std::nullopt;
    std::istringstream lines(*system_stat);
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view kBootTime = "btime ";
        if (!line.starts_with(kBootTime)) continue;
        const auto boot = parse_number(std::string_view(line).substr(kBootTime.size()));
        const auto ticks_after_boot = parse_number((*fields)[index]);
        if (!boot || !ticks_after_boot) return std::nullopt;
        return static_cast<double>(*boot) +
               static_cast<double>(*ticks_after_boot) / static_cast<double>(ticks_per_second);
    }
    return std::nullopt;
}

}  // namespace

ProcessStats read_process_stats() {
    return {resident_memory_bytes(), open_descriptors(), cpu_seconds(), start_time_seconds()};
}

}  // namespace zlt_node
