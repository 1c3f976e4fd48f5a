#pragma once
// Start-up of the block explorer, when --explorer-bind asks for it: the
// chain's explorer index, the peers' contacts, and the server.

#include "program/cli.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node {

/// Runs once at start-up, after the chain is loaded and before the peer
/// threads start, and only with --explorer-bind: without it there is no
/// explorer index, thread, port or line.
void start_explorer(const Cli& cli, const ChainHandle& chain);

}  // namespace zlt_node
