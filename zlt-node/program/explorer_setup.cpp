/*
 * Starts the block explorer only with --explorer-bind: the chain's explorer index, the peer list,
 * then the server.
 */
#include "program/explorer_setup.hpp"

#include "services/explorer_server.hpp"
#include "services/peer_contacts.hpp"

namespace zlt_node {

void start_explorer(const Cli& cli, const ChainHandle& chain) {
    if (!cli.explorer_bind) return;
    chain->keep_explorer_index();
    peer_contacts::keep(cli.peer);
    // The lambda asks peer_contacts for a fresh snapshot each time it is called.
    explorer::start_explorer_server(*cli.explorer_bind, chain, [] { return peer_contacts::snapshot(); });
}

}  // namespace zlt_node
