// Temporary: the peer-to-peer server is being written; until it lands,
// start-up calls this empty starter so the program links.
#include "p2p.hpp"

namespace zlt_node::p2p {

void start_p2p_server(std::string, ChainHandle) {}

}  // namespace zlt_node::p2p
