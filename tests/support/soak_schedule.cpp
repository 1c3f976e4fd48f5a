/*
 * Draws the soak's fault schedule from one mt19937_64 seeded by the caller, so the same seed and
 * options give the same faults. Each step takes a gap, a kind, the nodes, then kind-specific
 * times, always in that order, and only then drops a fault that clashes with a running partition
 * or would strike too many processes; dropped faults have still used their draws, so changing any
 * draw shifts every later fault. fault_name and describe turn a fault into text for logs.
 */
#include "support/soak_schedule.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace zlt_test {
namespace {

using std::chrono::milliseconds;

// Only these three kinds count against most_nodes_struck_at_once and keep a node busy.
bool strikes_a_process(FaultKind kind) {
    return kind == FaultKind::kill || kind == FaultKind::freeze || kind == FaultKind::file_size_limit;
}

class Draw {
public:
    explicit Draw(std::uint64_t seed) : engine_(seed) {}

    // Both ends are included; uniform_int_distribution needs low <= high, so options.nodes must be
    // at least 2 for the node draws below.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(engine_);
    }
    milliseconds between(milliseconds low, milliseconds high) {
        return milliseconds(between(static_cast<std::uint64_t>(low.count()), static_cast<std::uint64_t>(high.count())));
    }
    milliseconds gap(milliseconds mean) {
        // Exponential with rate 1/mean, so gaps average about `mean`; the result is truncated to
        // whole milliseconds and floored at 500 ms, e.g. a draw of 230.7 ms with a 6000 ms mean
        // gives 500 ms.
        const double drawn = std::exponential_distribution<double>(1.0 / static_cast<double>(mean.count()))(engine_);
        return std::max(milliseconds(500), milliseconds(static_cast<long long>(drawn)));
    }

private:
    std::mt19937_64 engine_;
};

// What a process fault keeps busy, and until when.
struct Struck {
    std::size_t node;
    milliseconds until;
};

}  // namespace

std::string_view fault_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::kill: return "kill -9";
        case FaultKind::freeze: return "freeze";
        case FaultKind::partition: return "partition";
        case FaultKind::slow_link: return "slow link";
        case FaultKind::broken_line: return "line cut";
        case FaultKind::file_size_limit: return "file-size limit";
        case FaultKind::forged_blocks: return "forged blocks";
    }
    return "?";
}

std::vector<Fault> draw_fault_schedule(std::uint64_t seed, const ScheduleOptions& options) {
    Draw draw(seed);
    std::vector<Fault> faults;
    std::vector<Struck> struck;
    milliseconds partition_until{0};
    const auto node_count = static_cast<std::uint64_t>(options.nodes);
    // The first fault comes one gap after the start, not at 0; no fault starts at or after
    // `length`, though one may last beyond it.
    for (milliseconds at = draw.gap(options.mean_gap); at < options.length; at += draw.gap(options.mean_gap)) {
        // Nodes whose busy time has passed by this instant are freed before the fault is placed.
        std::erase_if(struck, [&](const Struck& busy) { return busy.until <= at; });
        Fault fault{.at = at, .kind = kFaultKinds[draw.between(0, std::size(kFaultKinds) - 1)]};
        fault.node = draw.between(0, node_count - 1);
        // Adding 1 to nodes - 1 before the modulo means `other` never equals `node`: with 5 nodes,
        // node 3 and a draw of 4 give (3 + 4) % 5 = 2.
        fault.other = (fault.node + draw.between(1, node_count - 1)) % node_count;
        switch (fault.kind) {
            case FaultKind::kill: fault.lasts = draw.between(milliseconds(500), milliseconds(8000)); break;
            case FaultKind::freeze: fault.lasts = draw.between(milliseconds(2000), milliseconds(8000)); break;
            case FaultKind::partition:
                fault.lasts = draw.between(milliseconds(5000), milliseconds(25000));
                // One group of 1 to nodes - 1 miners, each in or out by the draw.
                while (fault.side.empty() || fault.side.size() == options.nodes) {
                    fault.side.clear();
                    for (std::size_t node = 0; node < options.nodes; ++node) {
                        if (draw.between(0, 1) == 1) fault.side.insert(node);
                    }
                }
                break;
            case FaultKind::slow_link:
                fault.lasts = draw.between(milliseconds(5000), milliseconds(20000));
                fault.delay = draw.between(milliseconds(200), milliseconds(900));
                break;
            // `lasts` stays 0: the cut is over at once.
            case FaultKind::broken_line: break;
            case FaultKind::file_size_limit:
                fault.lasts = draw.between(milliseconds(8000), milliseconds(25000));
                fault.file_size_slack = draw.between(500, 8000);
                break;
            case FaultKind::forged_blocks: fault.lasts = draw.between(milliseconds(5000), milliseconds(15000)); break;
        }
        if (fault.kind == FaultKind::partition) {
            // A skipped partition does not move partition_until, and the loop still advances `at`
            // by a fresh gap.
            if (at < partition_until) continue;  // one partition at a time: this instant passes quietly
            partition_until = fault.ends();
        }
        if (strikes_a_process(fault.kind)) {
            const auto busy = [&](std::size_t node) {
                return std::ranges::any_of(struck, [&](const Struck& s) { return s.node == node; });
            };
            // At the cap the fault is dropped, not postponed.
            if (struck.size() >= options.most_nodes_struck_at_once) continue;
            while (busy(fault.node)) fault.node = (fault.node + 1) % options.nodes;
            // A frozen process is not restarted, so only kill and file-size limit keep the node
            // busy for restart_allowance (15 s by default) past the fault's end.
            const milliseconds restart = fault.kind == FaultKind::freeze ? milliseconds(0) : options.restart_allowance;
            struck.push_back({fault.node, fault.ends() + restart});
        }
        faults.push_back(std::move(fault));
    }
    return faults;
}

std::string describe(const Fault& fault) {
    const double lasts = std::chrono::duration<double>(fault.lasts).count();
    switch (fault.kind) {
        case FaultKind::kill: return fmt::format("kill -9 node {}, restart after {:.1f} s", fault.node, lasts);
        case FaultKind::freeze: return fmt::format("SIGSTOP node {}, SIGCONT after {:.1f} s", fault.node, lasts);
        case FaultKind::partition: {
            std::string groups;
            // Indices are joined with no separator, e.g. side {0, 3} prints as "{03}"; the doubled
            // braces in the format are literal braces.
            for (const std::size_t node : fault.side) groups += fmt::format("{}", node);
            return fmt::format("partition {{{}}} from the rest for {:.1f} s", groups, lasts);
        }
        case FaultKind::slow_link:
            return fmt::format("link {}->{} at {} ms each way for {:.1f} s", fault.node, fault.other,
                               fault.delay.count(), lasts);
        case FaultKind::broken_line:
            return fmt::format("link {}->{} cut halfway through its next line", fault.node, fault.other);
        case FaultKind::file_size_limit:
            return fmt::format("restart node {} with {} bytes of file-size room, for {:.1f} s", fault.node,
                               fault.file_size_slack, lasts);
        case FaultKind::forged_blocks:
            return fmt::format("forged blocks offered to node {} for {:.1f} s", fault.node, lasts);
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

}  // namespace zlt_test
