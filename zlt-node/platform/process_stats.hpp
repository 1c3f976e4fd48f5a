#pragma once
// What the system knows about this process, read from /proc when asked: the
// figures that every Prometheus client exports under process_*.

#include <cstdint>
#include <optional>

namespace zlt_node {

/// Each figure is missing when the system would not tell it.
struct ProcessStats {
    std::optional<std::uint64_t> resident_memory_bytes;
    std::optional<std::uint64_t> open_descriptors;
    /// User and system time of every thread, in seconds.
    std::optional<double> cpu_seconds;
    /// When the process started, in seconds since 1970-01-01T00:00:00Z.
    std::optional<double> start_time_seconds;
};

ProcessStats read_process_stats();

}  // namespace zlt_node
