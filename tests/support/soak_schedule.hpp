#pragma once
// The faults of a network soak, drawn from a seed: the same seed gives the
// same faults at the same instants, so a failure can be replayed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zlt_test {

enum class FaultKind {
    kill,             // kill -9, and a restart on the same data directory after a pause
    freeze,           // SIGSTOP, and SIGCONT after a while
    partition,        // the miners cut into two groups, healed after a while
    slow_link,        // one link's delay raised, then back
    broken_line,      // one link's connection cut halfway through a line
    file_size_limit,  // a restart under a file-size limit, later one without it
    forged_blocks,    // a fake peer offers forged blocks to one node for a while
};

inline constexpr FaultKind kFaultKinds[] = {FaultKind::kill,         FaultKind::freeze,      FaultKind::partition,
                                            FaultKind::slow_link,    FaultKind::broken_line, FaultKind::file_size_limit,
                                            FaultKind::forged_blocks};

std::string_view fault_name(FaultKind kind);

struct Fault {
    std::chrono::milliseconds at{0};  // from the start of the faults
    FaultKind kind = FaultKind::kill;
    std::size_t node = 0;                // the node struck; for a link, the side that connects
    std::size_t other = 0;               // a link's far end
    std::set<std::size_t> side{};        // a partition's first group (the rest is the other)
    std::chrono::milliseconds lasts{0};  // until the fault is undone (0: it is over at once)
    std::chrono::milliseconds delay{0};  // a slow link's delay each way
    std::uint64_t file_size_slack = 0;   // bytes a limited node may add to its chain file

    std::chrono::milliseconds ends() const { return at + lasts; }
};

struct ScheduleOptions {
    std::size_t nodes = 5;
    std::chrono::seconds length{150};            // no fault starts later
    std::chrono::milliseconds mean_gap{6000};    // between two faults' starts
    std::size_t most_nodes_struck_at_once = 2;   // killed, frozen or limited
    std::chrono::seconds restart_allowance{15};  // a restarted node counts as struck this much longer
};

/// The faults, in order of their start. Faults overlap; at most one partition
/// at a time, and no node is struck by two process faults at once.
std::vector<Fault> draw_fault_schedule(std::uint64_t seed, const ScheduleOptions& options);

/// One line: "kill -9 node 3, restart after 4.2 s".
std::string describe(const Fault& fault);

}  // namespace zlt_test
