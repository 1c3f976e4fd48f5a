// Temporary: the outbound peer threads are being written; until they land,
// start-up calls this empty starter so the program links.
#include "p2p.hpp"

namespace zlt_node::p2p {

void start_outbound_peers(std::vector<std::string>, ChainHandle, std::string) {}

}  // namespace zlt_node::p2p
