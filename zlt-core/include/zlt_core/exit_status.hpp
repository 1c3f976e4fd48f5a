#pragma once
// The statuses the zeltad process ends with, one list for every place that
// ends it: the command line, start-up, a stop by signal, and the RandomX
// set-up here in the core, which ends the process itself when it fails.

namespace zlt_core {

enum class ExitStatus : int {
    /// `info`, `export-hashes`, `verify` (every block valid), help or version printed; or the node stopped by SIGTERM
    /// or SIGINT.
    success = 0,
    /// An unexpected fault: the RandomX machine could not be built.
    fault = 1,
    /// The command line could not be used; the message names the problem.
    usage_error = 2,
    /// The node could not start: its data directory could not be made or
    /// locked, its chain file could neither be used nor set aside, or a
    /// server thread could not be started.
    cannot_start = 101,
    /// The node would not start on a chain its rules refuse: the loaded chain
    /// breaks the block rules (--strict-blocks), the genesis file cannot be
    /// used, or the loaded chain starts with another genesis than that file's.
    /// The chain file is left exactly as it was.
    chain_refused = 102,
    /// `verify` found a block at fault, or a chain file it cannot read.
    chain_at_fault = 3,
    /// `verify` was stopped by SIGTERM or SIGINT before it was done.
    interrupted = 130,
};

/// The number the process ends with.
constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace zlt_core
