#pragma once
// The subcommands that read the chain of a data directory beside a running
// node, as `info` does, and end: export-hashes and verify.

#include <memory>
#include <optional>

#include "program/cli.hpp"
#include "storage/hash_list.hpp"
#include "zlt_core/exit_status.hpp"

namespace zlt_node {

/// The list named by --assume-valid: none without the option; nothing at
/// all, after the line that says why, when the list cannot be used.
std::optional<std::shared_ptr<const HashList>> read_assume_valid(const Cli& cli);

/// Writes the header hash of every block of the chain to the file named on
/// the command line (hash_list.hpp); one line on standard output.
zlt_core::ExitStatus run_export_hashes(const Cli& cli);

/// Checks every block of the chain, with progress on standard error, and
/// prints one result line on standard output.
zlt_core::ExitStatus run_verify(const Cli& cli);

}  // namespace zlt_node
