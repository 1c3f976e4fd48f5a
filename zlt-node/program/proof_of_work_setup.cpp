#include "program/proof_of_work_setup.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/allowed_cpus.hpp"
#include "platform/console.hpp"
#include "zlt_core/executable_memory.hpp"
#include "zlt_core/nonce_search.hpp"
#include "zlt_core/parallel_pow.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_node {
namespace {

// The dataset is built once and only at start-up, so it gets every CPU.
void build_fast_mode_dataset(DatasetLines lines) {
    const auto report = lines == DatasetLines::standard_output ? console::out_line : console::err_line;
    const unsigned threads = allowed_cpu_count();
    report(fmt::format("RandomX fast mode: building the 2 GiB dataset on {} threads", threads));
    const auto start = std::chrono::steady_clock::now();
    if (auto built = zlt_core::build_fast_pow_state(threads); !built) {
        console::err("RandomX fast mode unavailable ({}); going on in light mode", built.error());
        return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    report(fmt::format("RandomX fast mode: dataset ready in {:.1f} seconds", took.count()));
}

}  // namespace

void prepare_proof_of_work(const Cli& cli, DatasetLines dataset_lines) {
    if (const auto refusal = zlt_core::executable_memory_refusal()) {
        console::err(
            "RandomX: the JIT compiler cannot be used here ({}); hashing with the interpreted machine, "
            "several times slower",
            *refusal);
    }
    zlt_core::configure_nonce_search(cli.mining_threads);
    // Received blocks are verified on as many threads as blocks are mined:
    // the search pauses while a sync has blocks to import.
    zlt_core::configure_parallel_pow(cli.mining_threads);
    if (cli.randomx_mode == zlt_core::RandomXMode::fast) build_fast_mode_dataset(dataset_lines);
}

}  // namespace zlt_node
