#include "program/node.hpp"

#include <csignal>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/console.hpp"
#include "platform/console_format.hpp"
#include "platform/descriptors.hpp"
#include "platform/directories.hpp"
#include "platform/directory_lock.hpp"
#include "platform/shutdown.hpp"
#include "program/chain_commands.hpp"
#include "program/cli.hpp"
#include "program/explorer_setup.hpp"
#include "program/genesis_file.hpp"
#include "program/metrics_setup.hpp"
#include "program/proof_of_work_setup.hpp"
#include "services/mining.hpp"
#include "services/p2p.hpp"
#include "services/rpc.hpp"
#include "storage/chain_file_lock.hpp"
#include "storage/chain_reading.hpp"
#include "storage/shared_chain.hpp"
#include "storage/startup_chain.hpp"
#include "zlt_core/block_rules.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/emission.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/thread_safety.hpp"

namespace zlt_node {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTicker = "ZLT";
// Shown to the user only: nothing paces, checks or adjusts by it.
constexpr auto kTargetBlockTime = 10s;
// After each block mined; a search that lost its tip to a peer's block does
// not pause.
constexpr auto kPauseAfterBlock = 2s;
constexpr auto kSyncOnlySleepStep = 60s;

// The usage line names the program by the file name it was started under.
std::string_view program_file_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) return "zeltad";
    const std::string_view path = argv[0];
    const std::string_view name = path.substr(path.rfind('/') + 1);
    return name.empty() ? std::string_view("zeltad") : name;
}

// Help, version and usage texts are whole blocks; each goes out in one write.
void print_block(void (*write_line)(std::string_view), std::string_view text) {
    if (text.empty()) return;
    if (text.ends_with('\n')) text.remove_suffix(1);
    write_line(text);
}

// The lines that the start-up and the info summary share.
void print_common_settings(const Cli& cli) {
    console::out("Ticker: {}", kTicker);
    console::out("Target block time: {} seconds", kTargetBlockTime.count());
    console::out("Data dir: {}", cli.data_dir);
    console::out("P2P bind: {}", cli.p2p_bind);
    console::out("RPC bind: {}", cli.rpc_bind);
}

void print_settings(const Cli& cli) {
    console::out("Starting Zelta (ZLT) node...");
    print_common_settings(cli);
    console::out("Coinbase address: {}", cli.coinbase_address);
    console::out("Sync-only (no mining): {}", cli.no_mining);
    console::out_line("");
}

void announce_mined_block(const zlt_core::Block& block, std::uint64_t total_mined) {
    const std::uint64_t height = block.header.height;
    console::out("Mined block #{} \u2192 reward: {} {} | total_mined: {} {} | hash: {}", height,
                 zlt_core::block_reward(height), kTicker, total_mined, kTicker,
                 format_hash_bytes(zlt_core::hash_block(block)));
}

[[noreturn]] void run_mining_loop(const ChainHandle& handle, const std::string& coinbase_address) {
    for (;;) {
        // Work dropped for a moved tip is followed at once by a search on the new tip.
        if (mine_one_block(*handle, coinbase_address, announce_mined_block) == MiningTurn::mined) {
            std::this_thread::sleep_for(kPauseAfterBlock);
        }
    }
}

// The chain changes only through the peer threads, which save it themselves.
[[noreturn]] void run_sync_only() {
    console::out_line("Running in sync-only mode (no mining loop).");
    for (;;) std::this_thread::sleep_for(kSyncOnlySleepStep);
}

// What a stop waits for: nothing while the chain is being loaded (nothing
// has been written yet, and a long load should not hold the stop up); once
// the chain is shared, a save under way, and no new save may begin.
class StopTarget {
public:
    void chain_loaded(ChainHandle handle) ZLT_EXCLUDES(mutex_) {
        zlt_core::ExclusiveLock<zlt_core::Mutex> holding(mutex_);
        handle_ = std::move(handle);
    }

    void stop() ZLT_EXCLUDES(mutex_) {
        ChainHandle handle;
        {
            zlt_core::ExclusiveLock<zlt_core::Mutex> holding(mutex_);
            handle = handle_;
        }
        if (!handle) shutdown::stop_while_loading();
        // Every change and every save holds the writers' lock: holding it
        // until the process has ended, the stop waits for a save under way
        // and lets none begin.
        handle->with_writes_held([&handle] { shutdown::stop_now(handle->read()->tip_height()); });
    }

private:
    zlt_core::Mutex mutex_;
    ChainHandle handle_ ZLT_GUARDED_BY(mutex_);
};

// The locks that keep every other node off this node's files; held until the
// process ends. Nothing when the node must not start (its line printed).
struct FileLocks {
    DirectoryLock data_dir;
    ChainFileDirectoryLock chain_file_directory;
};

std::optional<FileLocks> lock_files(const Cli& cli, const std::string& chain_path) {
    auto data_dir = DirectoryLock::take(cli.data_dir);
    if (!data_dir) {
        if (data_dir.error().in_use()) {
            console::err("data dir {} is in use by another zeltad process", cli.data_dir);
        } else {
            console::err("failed to lock data dir {}: {}", cli.data_dir, data_dir.error().text);
        }
        return std::nullopt;
    }
    auto chain_file_directory = lock_chain_file_directory(chain_path, *data_dir);
    if (!chain_file_directory) {
        if (chain_file_directory.error().in_use()) {
            console::err("chain file {} is in use by another zeltad process", chain_path);
        } else {
            console::err("failed to lock the directory of chain file {}: {}", chain_path,
                         chain_file_directory.error().text);
        }
        return std::nullopt;
    }
    return FileLocks{std::move(*data_dir), std::move(*chain_file_directory)};
}

// A visitor made of one lambda per alternative.
template <class... Lambdas>
struct Overloaded : Lambdas... {
    using Lambdas::operator()...;
};

// The chain the node goes on with, whether its file may be appended to, and
// whether it came from the file (or is a new chain).
struct ChainToGoOnWith {
    zlt_core::Chain chain;
    std::optional<ChainFileState> on_disk;
    bool loaded = false;
};

// Prints what start-up did about the chain file and takes the chain it left;
// the status to stop with when the node must not start.
std::expected<ChainToGoOnWith, zlt_core::ExitStatus> take_startup_chain(StartupChain startup) {
    for (const std::string& line : startup.repairs) console::err_line(line);
    using Result = std::expected<ChainToGoOnWith, zlt_core::ExitStatus>;
    return std::visit(Overloaded{
                          [](StartupChain::Loaded& loaded) -> Result {
                              return ChainToGoOnWith{std::move(loaded.chain), loaded.on_disk, true};
                          },
                          [](StartupChain::NewChain& fresh) -> Result {
                              if (fresh.left_in_place) console::err_line(*fresh.left_in_place);
                              return ChainToGoOnWith{std::move(fresh.chain), std::nullopt};
                          },
                          [](StartupChain::FileSetAside& aside) -> Result {
                              console::err_line(aside.line);
                              return ChainToGoOnWith{std::move(aside.chain), std::nullopt};
                          },
                          [](StartupChain::Salvaged& salvaged) -> Result {
                              console::err_line(salvaged.line);
                              return ChainToGoOnWith{std::move(salvaged.chain), salvaged.on_disk, true};
                          },
                          [](StartupChain::Stop& stop) -> Result {
                              console::err_line(stop.line);
                              return std::unexpected(stop.status);
                          },
                      },
                      startup.outcome);
}

// The pinned genesis (--genesis) in place of a new chain's own, or the
// status to stop with when a loaded chain starts with another one. Nothing
// is written: a new chain is saved with its first block, as ever.
std::expected<void, zlt_core::ExitStatus> apply_pinned_genesis(ChainToGoOnWith& starting,
                                                               const zlt_core::Block& genesis,
                                                               const std::string& genesis_path,
                                                               const std::string& chain_path) {
    if (!starting.loaded) {
        starting.chain.blocks = {genesis};
        return {};
    }
    if (starting.chain.blocks.front() == genesis) return {};
    console::err("Chain file {} starts with another genesis block than {}; not starting, and the file is left as it is",
                 chain_path, genesis_path);
    return std::unexpected(zlt_core::ExitStatus::chain_refused);
}

// With --strict-blocks the loaded chain must meet the block rules, all but
// proof of work and the clock's: a clock set back must not stop a node
// whose blocks were taken when they were not ahead.
std::expected<void, zlt_core::ExitStatus> check_loaded_chain(const zlt_core::Chain& chain,
                                                             const std::string& chain_path, unsigned threads) {
    const auto checked = zlt_core::check_chain_rules(chain.blocks, threads);
    if (checked) return {};
    console::err("Chain file {} breaks the block rules at block #{} ({}); not starting, and the file is left as it is",
                 chain_path, checked.error().position, checked.error().refusal.text());
    return std::unexpected(zlt_core::ExitStatus::chain_refused);
}

// Returns only when the node cannot start; otherwise it runs for ever.
zlt_core::ExitStatus run_node(const Cli& cli) {
    shutdown::block_stop_signals();
    print_settings(cli);
    // Checked before the data directory is touched: a node told the wrong
    // network's file makes nothing.
    std::optional<zlt_core::Block> pinned_genesis;
    if (cli.genesis) {
        auto genesis = read_genesis_file(*cli.genesis, cli.strict_blocks);
        if (!genesis) {
            console::err("Genesis file {} cannot be used ({}); not starting", *cli.genesis, genesis.error());
            return zlt_core::ExitStatus::chain_refused;
        }
        pinned_genesis = std::move(*genesis);
    }
    if (auto made = create_directory_with_parents(cli.data_dir); !made) {
        console::err("failed to create data dir {}: {}", cli.data_dir, made.error());
        return zlt_core::ExitStatus::cannot_start;
    }

    const auto assume_valid = read_assume_valid(cli);
    if (!assume_valid) return zlt_core::ExitStatus::cannot_start;

    // Taken before anything is read or written.
    const std::string chain_path = chain_file_path(cli.data_dir);
    const auto locks = lock_files(cli, chain_path);
    if (!locks) return zlt_core::ExitStatus::cannot_start;
    // A flood of connections must never leave a save without a descriptor;
    // the servers size their connection caps from this limit.
    if (auto raised = raise_descriptor_limit(); !raised) {
        console::err("failed to raise the open file limit: {}", raised.error());
    }

    const auto stop_target = std::make_shared<StopTarget>();
    shutdown::start_stop_watcher([stop_target] { stop_target->stop(); });

    auto starting = take_startup_chain(open_chain_at_startup(chain_path, zlt_core::system_unix_seconds()));
    if (!starting) return starting.error();
    if (pinned_genesis) {
        if (auto pinned = apply_pinned_genesis(*starting, *pinned_genesis, *cli.genesis, chain_path); !pinned) {
            return pinned.error();
        }
    }
    if (cli.strict_blocks) {
        // On the threads that check received blocks' proof of work, which
        // have nothing else to do yet.
        if (auto checked = check_loaded_chain(starting->chain, chain_path, cli.mining_threads); !checked) {
            return checked.error();
        }
    }

    const ChainHandle handle = SharedChain::make(std::move(starting->chain), ChainFile(chain_path, starting->on_disk),
                                                 zlt_core::BlockPolicy{.strict = cli.strict_blocks});
    {
        const auto chain = handle->read();
        console::out("Loaded chain at height {} (total_mined: {} {})", chain->tip_height(), chain.total_mined_reward(),
                     kTicker);
    }
    stop_target->chain_loaded(handle);
    if (*assume_valid) {
        console::out("Assume-valid list: {} block hashes from {}", (*assume_valid)->size(), *cli.assume_valid);
    }

    prepare_proof_of_work(cli);
    start_metrics(cli, handle);
    rpc::start_rpc_server(cli.rpc_bind, handle);
    start_explorer(cli, handle);
    p2p::start_p2p_server(cli.p2p_bind, handle, {.announce = cli.announce});
    if (!cli.peer.empty()) {
        console::out("Configured peers: {}", format_text_list(cli.peer));
        p2p::start_outbound_peers(cli.peer, handle,
                                  {.interval = std::chrono::seconds(cli.sync_interval_seconds),
                                   .reorg_depth = cli.reorg_depth,
                                   .adopt_peer_genesis = !cli.genesis,
                                   .announce = cli.announce,
                                   .assume_valid = *assume_valid});
    }

    if (cli.no_mining) run_sync_only();
    run_mining_loop(handle, cli.coinbase_address);
}

// Reads only: the data directory is not created and an unusable chain file
// stays as it is; the summary then shows the chain the next start would go
// on with: the whole blocks of a damaged file, or a new chain.
zlt_core::ExitStatus run_info(const Cli& cli) {
    const std::string chain_path = chain_file_path(cli.data_dir);
    zlt_core::Chain chain;
    if (auto loaded = load_chain_keeping_whole_blocks(chain_path); !loaded) {
        console::err("Chain file {} cannot be used ({}); showing a new chain", chain_path, loaded.error());
        chain = zlt_core::Chain::new_chain();
    } else {
        if (loaded->damage) {
            const std::size_t blocks = loaded->chain.blocks.size();
            console::err(
                "Chain file {} cannot be read whole ({}); showing its first {} block{}, which the next start "
                "keeps",
                chain_path, *loaded->damage, blocks, blocks == 1 ? "" : "s");
        }
        chain = std::move(loaded->chain);
    }
    console::out_line("Zelta (ZLT) node");
    print_common_settings(cli);
    console::out("Current height: {}", chain.tip_height());
    console::out("Total mined reward: {} {}", chain.total_mined_reward(), kTicker);
    return zlt_core::ExitStatus::success;
}

}  // namespace

zlt_core::ExitStatus run_main(int argc, char** argv) {
    // A peer that goes away mid-write must cost that connection an error, not
    // the process its life.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a chain file that outgrows a file-size limit (ulimit -f) must
    // cost that save an error ("File too large"), not the process its life.
    std::signal(SIGXFSZ, SIG_IGN);

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = parse_cli(program_file_name(argc, argv), arguments);
    if (const auto* exit = std::get_if<CliExit>(&parsed)) {
        print_block(console::out_line, exit->stdout_text);
        print_block(console::err_line, exit->stderr_text);
        return exit->status;
    }
    const Cli& cli = std::get<Cli>(parsed);
    if (cli.subcommand) {
        switch (*cli.subcommand) {
            case Subcommand::info: return run_info(cli);
            case Subcommand::export_hashes: return run_export_hashes(cli);
            case Subcommand::verify: return run_verify(cli);
        }
    }
    return run_node(cli);
}

}  // namespace zlt_node
