// The network soak at any length and seed: five miners with fork choice and a
// sync-only follower under faults drawn from the seed, every invariant
// checked about once a second and at the end. Prints the faults by kind, the
// time the miners took to agree after each healed partition (median and
// worst), the blocks mined, replaced and refused, and every invariant with
// its count of violations. Exits with 1 when any invariant was violated.
//
//   build/bench/network_soak [--minutes M] [--seed S]   (3 minutes; a seed from the clock)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "support/network_soak.hpp"

int main(int argc, char** argv) {
    double minutes = 3;
    std::uint64_t seed = std::random_device{}();
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string_view name(argv[at]);
        if (name == "--minutes") minutes = std::stod(argv[at + 1]);
        if (name == "--seed") seed = std::stoull(argv[at + 1]);
    }
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    // About half a minute of the run goes to the calm start, the last fault
    // being undone and the agreement at the end.
    const auto fault_time = std::chrono::seconds(std::max<long long>(10, static_cast<long long>(minutes * 60) - 30));
    const zlt_test::SoakReport report = zlt_test::run_network_soak({.seed = seed, .fault_time = fault_time});
    zlt_test::print_soak_report(report, stdout);
    for (const auto& [invariant, count] : report.violations_by_invariant) {
        if (count != 0) return 1;
    }
    return 0;
}
