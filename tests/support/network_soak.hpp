#pragma once
// A soak of a network of real zeltad nodes under faults drawn from a seed.
//
// Five miners, each a peer of every other through a DelayRelay of its own,
// mine on one thread each with the options of soak_miner_arguments(); a
// sixth node, sync-only and with none of those options, follows miner 0 as
// an older node of the same network would. While the faults of the seed's
// schedule strike (soak_schedule.hpp), invariants are checked about once a
// second and at the end; each violation carries the time, the node and the
// seed, so that the run can be replayed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zlt_test {

/// The options every miner of a soak runs with, in one place; the
/// network's genesis block is in `genesis_file`.
std::vector<std::string> soak_miner_arguments(const std::string& genesis_file);
/// Whether those options make a node refuse a block that pays more than the
/// schedule: only then is such a block among the forged ones offered.
bool soak_refuses_overpaid_blocks();

struct SoakOptions {
    std::uint64_t seed = 1;
    std::chrono::seconds fault_time{150};  // no fault starts later
    std::chrono::milliseconds link_delay{5};
    /// How long after the last fault ended all miners must hold one chain
    /// from the height the highest held then (or stand tied at one height):
    /// 3 sync intervals + 10 s.
    std::chrono::seconds agreement_bound{16};
    std::uint64_t resident_bytes_bound = std::uint64_t{1536} << 20;
    std::size_t open_descriptors_bound = 256;
    /// Each fault and each violation as it happens, on standard output.
    bool verbose = true;
};

struct SoakViolation {
    double at_seconds = 0;  // since the nodes started
    std::string invariant;
    std::string node;
    std::string what;
};

struct SoakReport {
    std::uint64_t seed = 0;
    double ran_seconds = 0;
    std::map<std::string, int> faults_by_kind;
    std::vector<double> heal_agreement_seconds;  // after each partition healed
    int heals_not_agreed = 0;                    // partitions healed while the miners did not settle before the next
    std::optional<double> agreement_after_faults_seconds;  // one chain, this long after the last fault
    bool tie_after_faults = false;  // no one chain within the bound, but every miner at one height
    int blocks_mined = 0;
    std::uint64_t blocks_replaced = 0;  // by logged switches
    int blocks_refused = 0;             // "rejected block" lines
    bool stopped_on_one_tip = false;    // the miners held one tip when they were stopped
    std::uint64_t final_height = 0;
    std::uint64_t follower_height = 0;
    std::uint64_t follower_on_final_chain_up_to = 0;
    /// Blocks that a miner holds with the final chain's header but another
    /// payee (the address is in no hash): counted, not a violation.
    int same_header_other_payee = 0;
    /// Every invariant, with its count of violations (0 when it held).
    std::map<std::string, int> violations_by_invariant;
    std::vector<SoakViolation> violations;
    std::string kept_files;  // where the chain files went, when a run had a violation
};

/// Starts the network, runs the schedule of `options.seed` and every check,
/// stops the nodes and gives what happened.
SoakReport run_network_soak(const SoakOptions& options);

void print_soak_report(const SoakReport& report, std::FILE* to);

}  // namespace zlt_test
