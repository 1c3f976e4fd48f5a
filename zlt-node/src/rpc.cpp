// Temporary: the RPC server is being written; until it lands, start-up calls
// this empty starter so the program links.
#include "rpc.hpp"

namespace zlt_node::rpc {

void start_rpc_server(std::string, ChainHandle) {}

}  // namespace zlt_node::rpc
