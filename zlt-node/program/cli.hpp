#pragma once
// The command line: the node's whole configuration.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/allowed_cpus.hpp"
#include "zlt_core/exit_status.hpp"
#include "zlt_core/randomx_engine.hpp"

namespace zlt_node {

enum class Subcommand { info, export_hashes, verify };

/// The most nonce-search threads the command line accepts.
inline constexpr unsigned kMaxMiningThreads = 1024;
/// The deepest fork --reorg-depth may allow.
inline constexpr unsigned kMaxReorgDepth = 10'000;
/// The bounds of --sync-interval, in seconds.
inline constexpr unsigned kMinSyncIntervalSeconds = 1;
inline constexpr unsigned kMaxSyncIntervalSeconds = 3'600;

struct Cli {
    std::string data_dir = "./data";
    std::string p2p_bind = "0.0.0.0:4000";
    std::string rpc_bind = "0.0.0.0:4001";
    /// Where the Prometheus metrics page is served; no metrics server without it.
    std::optional<std::string> metrics_bind;
    std::string coinbase_address = "zlt1devminer0000000000000000000000000000";
    std::vector<std::string> peer;
    /// The pause between two sync attempts with one peer.
    unsigned sync_interval_seconds = 15;
    /// How many blocks below the tip a peer's longer chain may fork and still
    /// be switched to; 0 never switches.
    unsigned reorg_depth = 0;
    bool no_mining = false;
    /// One search thread per CPU the process may run on, unless told otherwise.
    unsigned mining_threads = std::min(allowed_cpu_count(), kMaxMiningThreads);
    zlt_core::RandomXMode randomx_mode = zlt_core::RandomXMode::light;
    /// Blocks from peers must also meet the block rules (zlt_core/block_rules.hpp),
    /// and a loaded chain is checked by them at start-up.
    bool strict_blocks = false;
    /// The file holding the network's genesis block: a new chain starts with
    /// it, a loaded chain must, and no peer's genesis is adopted.
    std::optional<std::string> genesis;
    std::optional<Subcommand> subcommand;
    /// Where the block explorer (pages and JSON API) is served; no explorer without it.
    std::optional<std::string> explorer_bind;
    /// Peers tell each other of new blocks at once instead of waiting to be
    /// asked (the "ANNOUNCE" request).
    bool announce = false;
    /// export-hashes: the file the list of block hashes is written to.
    std::string export_hashes_file;
    /// A list of block hashes (written by export-hashes) whose blocks are
    /// taken without computing their proof of work.
    std::optional<std::string> assume_valid;

    bool operator==(const Cli&) const = default;
};

/// What parsing decided: run with a Cli, or end now with text for stdout or
/// stderr and an exit status (help and version: success; usage errors: usage_error).
struct CliExit {
    zlt_core::ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

/// Parses the arguments after the program path; `program_name` is the file
/// name the program was started under (used in the usage line).
std::variant<Cli, CliExit> parse_cli(std::string_view program_name, std::span<const std::string> arguments);

}  // namespace zlt_node
