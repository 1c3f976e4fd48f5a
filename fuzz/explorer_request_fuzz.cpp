// What a browser or a tool sends to the block explorer: a request head,
// answered from a small chain whose payees hold markup and escapes. Every
// answer has a status the server sends, and every JSON body parses: a text
// from a block never breaks out of its string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/reader.h>

#include "fuzz/fuzz_support.hpp"
#include "protocols/explorer_pages.hpp"
#include "protocols/http_head.hpp"

namespace {

// The sample chain, with payees that a careless page or body would break on.
zlt_node::ChainHandle hostile_chain() {
    zlt_node::ChainHandle chain = zlt_fuzz::sample_chain();
    {
        auto locked = chain->lock();
        locked->blocks[1].transactions[0].outputs[0].address = "<script>\"\\\n\x01</script>";
        locked->blocks[2].transactions[0].outputs[0].address = "caf\xc3\xa9 %41/?&";
    }
    chain->keep_explorer_index();
    return chain;
}

std::vector<zlt_node::explorer::PeerContact> no_peers() { return {}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const zlt_node::ChainHandle chain = hostile_chain();
    std::string_view head(reinterpret_cast<const char*>(data), size);
    head = head.substr(0, zlt_node::http::kMaxRequestHeadBytes);

    const auto state = zlt_node::http::scan_request_head(head);
    const auto response = zlt_node::explorer::explorer_response(head, state, *chain, no_peers);
    zlt_fuzz::check(response.status == 200 || response.status == 400 || response.status == 404,
                    "a status the explorer never sends");
    if (response.content_type.starts_with("application/json")) {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> ignore;
        rapidjson::StringStream body(response.body.c_str());
        zlt_fuzz::check(!reader.Parse(body, ignore).IsError(), "a JSON body that does not parse");
    }
    return 0;
}
