/*
 * Answers explorer API targets with a status and a JSON body, built by appending into one string.
 * api_reply splits the target at the first '?' and picks a route by its path. Each chain route
 * takes one read hold of the SharedChain and builds its whole body under that hold, so every
 * figure in one reply comes from the same chain state. Query numbers go through query_value and
 * query_number. Bad input yields a 400 with a fixed error body, and a missing block yields a 404.
 * Hashes go out as quoted lower-case hex, and addresses go through append_json_string.
 */
#include "protocols/explorer_api.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "protocols/http_status.hpp"
#include "zlt_core/decimal.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/hex.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::explorer {
namespace {

using http::kBadRequest;
using http::kNotFound;
using http::kOk;
using Read = SharedChain::ReadLocked;

// Fixed error bodies; error() copies one into the reply it returns.
constexpr std::string_view kNotFoundBody = R"({"error":"Not found"})";
constexpr std::string_view kBlockNotFoundBody = R"({"error":"block not found"})";
constexpr std::string_view kInvalidHeightBody = R"({"error":"invalid height"})";
constexpr std::string_view kInvalidHashBody = R"({"error":"invalid hash"})";
constexpr std::string_view kInvalidAddressBody = R"({"error":"invalid address"})";
constexpr std::string_view kInvalidQueryBody = R"({"error":"invalid query"})";

ApiReply error(std::uint16_t status, std::string_view body) { return {status, std::string(body)}; }

// The value of `key` in a query part "a=1&b=2"; the last one wins.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
    // Each pair is split off at '&'. A pair with no '=' or with another key is skipped, and a
    // later match overwrites an earlier one, so "limit=5&limit=7" yields "7".
    std::optional<std::string_view> value;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // With no '&' left, the pair just taken was the last one, and emptying the query ends the
        // loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == key) value = pair.substr(equals + 1);
    }
    return value;
}

// A query number: plain digits within [min, max], `fallback` when absent.
// Nothing when present but out of range or not a number.
std::optional<std::uint64_t> query_number(std::string_view query, std::string_view key, std::uint64_t fallback,
                                          std::uint64_t min, std::uint64_t max) {
    const auto text = query_value(query, key);
    // Only an absent key falls back. A present value outside the range, such as limit=0 against a
    // minimum of 1, gives nothing, and the callers answer 400.
    if (!text) return fallback;
    const auto number = zlt_core::parse_decimal(*text, {});
    if (!number || *number < min || *number > max) return std::nullopt;
    return number;
}

void append_hash(std::string& out, const zlt_core::Hash32& hash) {
    out += '"';
    out += zlt_core::to_lower_hex(hash);
    out += '"';
}

// Every output of every transaction: who was paid, how much.
void append_payments(std::string& out, const zlt_core::Block& block) {
    // The outputs of all transactions go into one flat array; the first flag puts commas only
    // between entries, even across transaction boundaries.
    out += '[';
    bool first = true;
    for (const zlt_core::Transaction& tx : block.transactions) {
        for (const zlt_core::TxOutput& output : tx.outputs) {
            if (!first) out += ',';
            first = false;
            out += R"({"address":)";
            zlt_core::append_json_string(out, output.address);
            fmt::format_to(std::back_inserter(out), R"(,"value":{}}})", output.value);
        }
    }
    out += ']';
}

void append_summary(std::string& out, const zlt_core::Block& block) {
    fmt::format_to(std::back_inserter(out), R"({{"height":{},"hash":)", block.header.height);
    append_hash(out, zlt_core::hash_block_header(block.header));
    fmt::format_to(std::back_inserter(out), R"(,"timestamp":{},"outputs":)", block.header.timestamp);
    append_payments(out, block);
    out += '}';
}

// A neighbour that is not in the chain is written as a JSON null.
void append_optional_height(std::string& out, const zlt_core::Block* block) {
    if (block == nullptr) {
        out += "null";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", block->header.height);
    }
}

// The previous and next heights are looked up in the `chain` hold passed in, so it should be the
// hold that found `block`.
std::string block_detail(const Read& chain, const zlt_core::Block& block) {
    const zlt_core::BlockHeader& header = block.header;
    std::string out = fmt::format(R"({{"height":{},"hash":)", header.height);
    append_hash(out, zlt_core::hash_block_header(header));
    fmt::format_to(std::back_inserter(out), R"(,"header":{{"version":{},"height":{},"prev_block_hash":)",
                   header.version, header.height);
    append_hash(out, header.prev_block_hash);
    out += R"(,"merkle_root":)";
    append_hash(out, header.merkle_root);
    fmt::format_to(std::back_inserter(out), R"(,"timestamp":{},"difficulty":{},"nonce":{}}},"transactions":[)",
                   header.timestamp, header.difficulty, header.nonce);
    // Transactions, and within each its inputs and outputs, get a comma only before entries after
    // the first.
    for (std::size_t i = 0; i < block.transactions.size(); ++i) {
        const zlt_core::Transaction& tx = block.transactions[i];
        if (i > 0) out += ',';
        out += R"({"txid":)";
        append_hash(out, zlt_core::hash_transaction(tx));
        fmt::format_to(std::back_inserter(out), R"(,"version":{},"inputs":[)", tx.version);
        for (std::size_t j = 0; j < tx.inputs.size(); ++j) {
            if (j > 0) out += ',';
            out += R"({"prev_txid":)";
            append_hash(out, tx.inputs[j].prev_txid);
            fmt::format_to(std::back_inserter(out), R"(,"output_index":{}}})", tx.inputs[j].output_index);
        }
        out += R"(],"outputs":[)";
        for (std::size_t j = 0; j < tx.outputs.size(); ++j) {
            if (j > 0) out += ',';
            fmt::format_to(std::back_inserter(out), R"({{"value":{},"address":)", tx.outputs[j].value);
            zlt_core::append_json_string(out, tx.outputs[j].address);
            out += '}';
        }
        fmt::format_to(std::back_inserter(out), R"(],"lock_time":{}}})", tx.lock_time);
    }
    out += R"(],"previous":)";
    // Height 0 has no previous block; the check keeps height - 1 from wrapping to the largest
    // uint64 value.
    append_optional_height(out, header.height == 0 ? nullptr : chain.block_by_height(header.height - 1));
    out += R"(,"next":)";
    // At the tip there is no block at height + 1, so "next" comes out null.
    append_optional_height(out, chain.block_by_height(header.height + 1));
    out += '}';
    return out;
}

// Hashes per second implied by the time the last blocks took: each block
// costs kExpectedHashesPerBlock hashes on average. 0 when the time is not
// known (fewer than two blocks, or no time between them).
std::uint64_t recent_hash_rate(const Read& chain) {
    const std::uint64_t tip = chain->tip_height();
    // At most kHashRateBlocks intervals, and fewer on a short chain: with tip 40 the span is 40
    // blocks, back to height 0.
    const std::uint64_t span_blocks = std::min<std::uint64_t>(tip, kHashRateBlocks);
    if (span_blocks == 0) return 0;
    const zlt_core::Block* newest = chain.block_by_height(tip);
    const zlt_core::Block* oldest = chain.block_by_height(tip - span_blocks);
    // Equal or backward timestamps would make the unsigned difference zero or wrap, so these cases
    // give 0 instead of dividing.
    if (newest == nullptr || oldest == nullptr || newest->header.timestamp <= oldest->header.timestamp) return 0;
    // This is integer division. For example, 100 blocks at 256 hashes each over 25600 seconds
    // gives 1 hash per second; a rate below 1 rounds down to 0.
    return span_blocks * kExpectedHashesPerBlock / (newest->header.timestamp - oldest->header.timestamp);
}

ApiReply status_reply(SharedChain& shared) {
    // One hold covers the tip, the total, the rate and the tip block, so all four describe the
    // same chain.
    const Read chain = shared.read();
    const std::uint64_t tip = chain->tip_height();
    std::string out = fmt::format(R"({{"height":{},"total_mined":{},"hash_rate":{},"tip_hash":)", tip,
                                  chain.total_mined_reward(), recent_hash_rate(chain));
    const zlt_core::Block* tip_block = chain.block_by_height(tip);
    // A tip height with no block behind it gives a null hash and a null timestamp.
    if (tip_block == nullptr) {
        out += R"(null,"tip_timestamp":null})";
    } else {
        append_hash(out, zlt_core::hash_block_header(tip_block->header));
        fmt::format_to(std::back_inserter(out), R"(,"tip_timestamp":{}}})", tip_block->header.timestamp);
    }
    return {kOk, std::move(out)};
}

// The blocks from height `from` down, at most `limit` of them, newest first.
ApiReply blocks_reply(std::string_view query, SharedChain& shared) {
    // The limit is checked before the hold is taken. `from` is parsed after it, because its
    // fallback is the current tip.
    const auto limit = query_number(query, "limit", kDefaultBlocksPerPage, 1, kMaxBlocksPerPage);
    if (!limit) return error(kBadRequest, kInvalidQueryBody);
    const Read chain = shared.read();
    const auto from = query_number(query, "from", chain->tip_height(), 0, std::numeric_limits<std::uint64_t>::max());
    if (!from) return error(kBadRequest, kInvalidQueryBody);
    // A `from` above the tip starts the page at the tip.
    const std::uint64_t top = std::min(*from, chain->tip_height());
    std::string out = R"({"blocks":[)";
    bool first = true;
    // `taken <= top` stops at height 0 before top - taken can wrap. For example, from=3 with limit
    // 20 lists heights 3, 2, 1 and 0.
    for (std::uint64_t taken = 0; taken < *limit && taken <= top; ++taken) {
        const zlt_core::Block* block = chain.block_by_height(top - taken);
        // A height with no block is skipped and nothing takes its place, so a page can hold fewer
        // than `limit` blocks.
        if (block == nullptr) continue;
        if (!first) out += ',';
        first = false;
        append_summary(out, *block);
    }
    out += "]}";
    return {kOk, std::move(out)};
}

// The detail of the block that `find` picks from the chain (nullptr: none).
template <class FindBlock>
ApiReply found_block_reply(SharedChain& shared, FindBlock find) {
    // The lookup and block_detail share this one hold, so the block pointer and its neighbours are
    // read from one state.
    const Read chain = shared.read();
    const zlt_core::Block* block = find(chain);
    if (block == nullptr) return error(kNotFound, kBlockNotFoundBody);
    return {kOk, block_detail(chain, *block)};
}

ApiReply block_by_height_reply(std::string_view height_text, SharedChain& shared) {
    const auto height = parse_height(height_text);
    if (!height) return error(kBadRequest, kInvalidHeightBody);
    // The lambda captures `height` by reference; found_block_reply calls it before this function
    // returns.
    return found_block_reply(shared, [&](const Read& chain) { return chain.block_by_height(*height); });
}

ApiReply block_by_hash_reply(std::string_view hex, SharedChain& shared) {
    // Any text that hash_from_lower_hex rejects gives a 400 before the chain is read.
    const auto hash = zlt_core::hash_from_lower_hex(hex);
    if (!hash) return error(kBadRequest, kInvalidHashBody);
    return found_block_reply(shared, [&](const Read& chain) { return chain.block_by_hash(*hash); });
}

// Sums every output to `address` across all transactions of the block, so a block that pays it
// twice reports the total.
std::uint64_t paid_in(const zlt_core::Block& block, std::string_view address) {
    std::uint64_t received = 0;  // wraps like the balance
    for (const zlt_core::Transaction& tx : block.transactions) {
        for (const zlt_core::TxOutput& output : tx.outputs) {
            if (output.address == address) received += output.value;
        }
    }
    return received;
}

// The address's balance and one page of the blocks that paid it, newest first.
ApiReply address_reply(std::string_view encoded, std::string_view query, SharedChain& shared) {
    // The address in the path may be percent-encoded; an escape that is cut short or not hex gives
    // a 400.
    const auto address = percent_decode(encoded);
    if (!address) return error(kBadRequest, kInvalidAddressBody);
    const auto page = query_number(query, "page", 0, 0, std::numeric_limits<std::uint64_t>::max());
    if (!page) return error(kBadRequest, kInvalidQueryBody);
    const Read chain = shared.read();
    const zlt_core::ExplorerIndex* index = chain.explorer_index();
    // Without an explorer index there are no positions, so the reply still carries the balance,
    // with zero blocks.
    const auto positions = index == nullptr ? std::span<const std::uint32_t>() : index->positions_paying(*address);
    std::string out = R"({"address":)";
    zlt_core::append_json_string(out, *address);
    fmt::format_to(std::back_inserter(out), R"(,"balance":{},"blocks_total":{},"page":{},"page_size":{},"blocks":[)",
                   chain.balance_of_address(*address), positions.size(), *page, kAddressBlocksPerPage);
    // This keeps page * kAddressBlocksPerPage from overflowing: a page past the last full page
    // skips everything. With 45 positions, page 2 skips 40 and lists 5, while page 3 exceeds 45 /
    // 20 = 2 and lists none.
    const std::uint64_t skipped =
        *page > positions.size() / kAddressBlocksPerPage ? positions.size() : *page * kAddressBlocksPerPage;
    for (std::uint64_t shown = 0; shown < kAddressBlocksPerPage && skipped + shown < positions.size(); ++shown) {
        // Positions are read from the end of the span, and each one indexes chain->blocks
        // directly. With 45 positions and page 2, shown 0 reads positions[4] and shown 4 reads
        // positions[0].
        const zlt_core::Block& block = chain->blocks[positions[positions.size() - 1 - skipped - shown]];
        if (shown > 0) out += ',';
        fmt::format_to(std::back_inserter(out), R"({{"height":{},"hash":)", block.header.height);
        append_hash(out, zlt_core::hash_block_header(block.header));
        fmt::format_to(std::back_inserter(out), R"(,"timestamp":{},"received":{}}})", block.header.timestamp,
                       paid_in(block, *address));
    }
    out += "]}";
    return {kOk, std::move(out)};
}

ApiReply peers_reply(const PeerSnapshot& peers) {
    std::string out = R"({"peers":[)";
    bool first = true;
    // An empty PeerSnapshot gives an empty list; otherwise it is called once per reply.
    for (const PeerContact& peer : peers ? peers() : std::vector<PeerContact>{}) {
        if (!first) out += ',';
        first = false;
        out += R"({"address":)";
        zlt_core::append_json_string(out, peer.address);
        out += R"(,"height":)";
        // Height and last contact are optional each on its own, and a missing one is written as
        // null.
        out += peer.height ? std::to_string(*peer.height) : "null";
        out += R"(,"last_contact":)";
        out += peer.last_contact ? std::to_string(*peer.last_contact) : "null";
        out += '}';
    }
    out += "]}";
    return {kOk, std::move(out)};
}

// The heights and times of the last `count` blocks, oldest first: what the
// picture of block times is drawn from.
ApiReply intervals_reply(std::string_view query, SharedChain& shared) {
    // The minimum of 2 ensures there is at least one interval between two blocks.
    const auto count = query_number(query, "count", kDefaultIntervalBlocks, 2, kMaxIntervalBlocks);
    if (!count) return error(kBadRequest, kInvalidQueryBody);
    const Read chain = shared.read();
    const std::uint64_t tip = chain->tip_height();
    // Heights 0 to tip make tip + 1 blocks, and the branch keeps the subtraction from wrapping.
    // Tip 999 with count 300 starts at height 700; tip 99 starts at 0 and lists all 100 blocks.
    const std::uint64_t lowest = tip + 1 > *count ? tip + 1 - *count : 0;
    std::string out = R"({"blocks":[)";
    bool first = true;
    for (std::uint64_t height = lowest; height <= tip; ++height) {
        const zlt_core::Block* block = chain.block_by_height(height);
        if (block == nullptr) continue;
        if (!first) out += ',';
        first = false;
        fmt::format_to(std::back_inserter(out), R"({{"height":{},"timestamp":{}}})", height, block->header.timestamp);
    }
    out += "]}";
    return {kOk, std::move(out)};
}

// kBlockHashPrefix must be tested before kBlockPrefix, which it begins with; otherwise
// "/api/block/hash/..." would be read as a height.
constexpr std::string_view kBlockHashPrefix = "/api/block/hash/";
constexpr std::string_view kBlockPrefix = "/api/block/";
constexpr std::string_view kAddressPrefix = "/api/address/";

}  // namespace

ApiReply api_reply(std::string_view target, SharedChain& chain, const PeerSnapshot& peers) {
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // Only the first '?' splits the target. The path picks the route, and the query part goes to
    // the routes that read parameters.
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
    // These four routes must match the whole path; the three routes below take the rest of the
    // path after their prefix.
    if (path == "/api/status") return status_reply(chain);
    if (path == "/api/blocks") return blocks_reply(query, chain);
    if (path == "/api/peers") return peers_reply(peers);
    if (path == "/api/intervals") return intervals_reply(query, chain);
    if (path.starts_with(kBlockHashPrefix)) return block_by_hash_reply(path.substr(kBlockHashPrefix.size()), chain);
    if (path.starts_with(kBlockPrefix)) return block_by_height_reply(path.substr(kBlockPrefix.size()), chain);
    if (path.starts_with(kAddressPrefix)) return address_reply(path.substr(kAddressPrefix.size()), query, chain);
    return error(kNotFound, kNotFoundBody);
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only '%' escapes are decoded; '+' and every other byte pass through unchanged.
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 rejects it.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = zlt_core::hex_digit_value(text[i + 1], zlt_core::HexCase::either);
        const int low = zlt_core::hex_digit_value(text[i + 2], zlt_core::HexCase::either);
        if (high < 0 || low < 0) return std::nullopt;
        // The high digit is shifted four bits and or-ed with the low one, so "%41" gives 4 << 4 |
        // 1 = 0x41.
        decoded += static_cast<char>(high << 4 | low);
        // Together with the loop's ++i, this moves past all three characters of the escape.
        i += 2;
    }
    return decoded;
}

}  // namespace zlt_node::explorer
