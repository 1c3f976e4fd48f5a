#include "program/chain_commands.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/shutdown.hpp"
#include "program/progress_line.hpp"
#include "program/proof_of_work_setup.hpp"
#include "services/chain_verify.hpp"
#include "storage/chain_reading.hpp"
#include "storage/hash_list.hpp"
#include "zlt_core/block_rules.hpp"

namespace zlt_node {
namespace {

// The chain of the data directory, read without a lock (a node may be
// appending to it); or, after the line that says why, the status to end
// with: there is no chain file, or one that holds no chain.
std::expected<zlt_core::Chain, zlt_core::ExitStatus> read_data_dir_chain(const Cli& cli) {
    const std::string chain_path = chain_file_path(cli.data_dir);
    if (!is_regular_file(chain_path)) {
        console::err("No chain file at {}", chain_path);
        return std::unexpected(zlt_core::ExitStatus::cannot_start);
    }
    auto loaded = load_chain(chain_path);
    if (!loaded) {
        console::err("Chain file {} cannot be used ({})", chain_path, loaded.error());
        return std::unexpected(zlt_core::ExitStatus::chain_at_fault);
    }
    return std::move(*loaded);
}

// The block rules (--strict-blocks) for the block at `position`, with the
// timestamps of the blocks before it; no clock rule: a stored chain's blocks
// were taken when they were not ahead.
std::optional<std::string> break_of_block_rules(const zlt_core::Chain& chain, std::size_t position) {
    const zlt_core::RecentTimestamps before(std::span(chain.blocks.data(), position));
    const auto checked = zlt_core::check_block_rules(chain.blocks[position], before.values(), std::nullopt);
    if (!checked) return checked.error().text();
    return std::nullopt;
}

}  // namespace

std::optional<std::shared_ptr<const HashList>> read_assume_valid(const Cli& cli) {
    if (!cli.assume_valid) return std::shared_ptr<const HashList>();
    auto list = read_hash_list(*cli.assume_valid);
    if (!list) {
        console::err("Assume-valid list {} cannot be used: {}", *cli.assume_valid, list.error());
        return std::nullopt;
    }
    return std::make_shared<const HashList>(std::move(*list));
}

zlt_core::ExitStatus run_export_hashes(const Cli& cli) {
    const auto chain = read_data_dir_chain(cli);
    if (!chain) return chain.error();
    const HashList list = HashList::of_chain(*chain);
    if (auto written = write_hash_list(cli.export_hashes_file, list); !written) {
        console::err("Failed to write {}: {}", cli.export_hashes_file, written.error());
        return zlt_core::ExitStatus::cannot_start;
    }
    console::out("Exported {} block hashes (heights 0 to {}) to {}", list.size(), chain->tip_height(),
                 cli.export_hashes_file);
    return zlt_core::ExitStatus::success;
}

zlt_core::ExitStatus run_verify(const Cli& cli) {
    shutdown::block_stop_signals();
    // Read before the stop watcher starts: a stop while reading ends the
    // process with the signal's default, which is at once too.
    const auto assume_valid = read_assume_valid(cli);
    if (!assume_valid) return zlt_core::ExitStatus::cannot_start;
    const auto chain = read_data_dir_chain(cli);
    if (!chain) return chain.error();

    const std::uint64_t total = chain->blocks.size();
    // Read by the stop watcher's thread for its last line.
    const auto checked = std::make_shared<std::atomic<std::uint64_t>>(0);
    ProgressLine progress(total);
    const std::string stop_prefix(progress.interrupting_prefix());
    shutdown::start_stop_watcher([checked, total, stop_prefix] {
        console::err_last_line_and_exit(
            fmt::format("{}Verify stopped after {} of {} blocks", stop_prefix, checked->load(), total),
            zlt_core::ExitStatus::interrupted);
    });
    prepare_proof_of_work(cli, DatasetLines::standard_error);

    const VerifySettings settings{
        .assume_valid = assume_valid->get(),
        .threads = cli.mining_threads,
        .block_rules = cli.strict_blocks ? VerifySettings::BlockRules(break_of_block_rules) : nullptr,
        .progress =
            [&](std::uint64_t done) {
                checked->store(done, std::memory_order_relaxed);
                progress.update(done);
            },
    };
    const auto verified = verify_chain(*chain, settings);
    progress.finish(checked->load());
    if (!verified) {
        console::out("Block #{} is at fault: {}", verified.error().height, verified.error().reason);
        return zlt_core::ExitStatus::chain_at_fault;
    }
    if (assume_valid->get() != nullptr) {
        console::out("Verified {} blocks (heights 0 to {}); {} on the assume-valid list without their proof of work",
                     verified->blocks, chain->tip_height(), verified->vouched);
    } else {
        console::out("Verified {} blocks (heights 0 to {})", verified->blocks, chain->tip_height());
    }
    return zlt_core::ExitStatus::success;
}

}  // namespace zlt_node
