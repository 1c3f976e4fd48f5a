// What an RPC client sends: bytes in arbitrary segments, gathered as the
// server gathers a request head, then routed and answered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "protocols/rpc_routes.hpp"

namespace {

using zlt_node::rpc::HeadState;

// The bytes the server reads for the head when the input arrives in these
// segments: until the head ends or its byte limit is reached.
std::string gather_head(std::string_view input, bool whole) {
    std::string head;
    const auto pieces = whole ? std::vector<std::string_view>{input} : zlt_fuzz::segments(input);
    for (std::string_view piece : pieces) {
        if (zlt_node::rpc::scan_request_head(head) != HeadState::incomplete) break;
        head += piece.substr(0, zlt_node::rpc::kMaxRequestHeadBytes - head.size());
    }
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const zlt_node::ChainHandle chain = zlt_fuzz::sample_chain();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;

    const std::string head = gather_head(input, /*whole=*/false);
    zlt_fuzz::check(head.size() <= zlt_node::rpc::kMaxRequestHeadBytes, "more than the head limit was read");
    const HeadState state = zlt_node::rpc::scan_request_head(head);
    const auto reply = zlt_node::rpc::reply_to_head(head, state, *chain);
    zlt_fuzz::check(reply.status == 200 || reply.status == 400 || reply.status == 404,
                    "a status the server never sends");

    // However the bytes were cut into segments, a head that ended is
    // answered as if it had come in one piece.
    const std::string whole = gather_head(input.substr(1), /*whole=*/true);
    if (state != HeadState::incomplete) {
        const auto whole_reply = zlt_node::rpc::reply_to_head(whole, zlt_node::rpc::scan_request_head(whole), *chain);
        zlt_fuzz::check(whole_reply == reply, "the reply depends on how the request was segmented");
    }
    return 0;
}
