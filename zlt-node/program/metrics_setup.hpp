#pragma once
// Start-up of the metrics, when --metrics-bind asks for them: the registry,
// the services' reports and the chain's saves counted into it, and the
// server of its page.

#include "program/cli.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node {

/// Runs once at start-up, before the other services start, and only with
/// --metrics-bind: without it there is no metrics thread, port or line.
void start_metrics(const Cli& cli, const ChainHandle& chain);

}  // namespace zlt_node
