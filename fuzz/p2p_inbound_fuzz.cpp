// What a connected peer sends to the inbound server: bytes in arbitrary
// segments, cut into lines within the request line limit, then taken and
// answered as the connection handler takes and answers them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/console_format.hpp"
#include "platform/line_reader.hpp"
#include "protocols/p2p_answers.hpp"
#include "protocols/p2p_protocol.hpp"

namespace {

using zlt_node::p2p::kMaxRequestLineBytes;

void handle_line(const std::string& line, zlt_node::SharedChain& chain) {
    zlt_fuzz::check(line.size() <= kMaxRequestLineBytes, "a line longer than the limit got through");
    const auto received = zlt_node::p2p::trim_received_line(line);
    if (!received) return;  // not UTF-8: the connection would end here
    using zlt_node::p2p::RequestAnswer;
    const RequestAnswer answer = zlt_node::p2p::answer_request(*received, chain);
    if (answer.kind == RequestAnswer::Kind::unknown_message) {
        // The handler reports the line (kept off the fuzzer's output here).
        const std::string shown = zlt_node::escape_text(*received);
        for (const char c : shown) {
            zlt_fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control byte in a console line");
        }
        return;
    }
    if (answer.kind == RequestAnswer::Kind::reply) {
        const std::string& reply = answer.reply;
        zlt_fuzz::check(reply.ends_with('\n') && reply.find('\n') == reply.size() - 1,
                        "a reply is not exactly one line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const zlt_node::ChainHandle chain = zlt_fuzz::sample_chain();
    zlt_node::net::LineSplitter splitter(kMaxRequestLineBytes);
    for (const std::string_view segment :
         zlt_fuzz::segments(std::string_view(reinterpret_cast<const char*>(data), size))) {
        splitter.append(segment);
        while (true) {
            auto line = splitter.next_line();
            if (!line) return 0;  // over-long: the connection would end here
            if (!line->complete()) break;
            handle_line(line->text, *chain);
        }
    }
    if (const auto last = splitter.take_rest()) handle_line(*last, *chain);
    return 0;
}
