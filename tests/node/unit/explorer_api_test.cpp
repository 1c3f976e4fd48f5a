// The explorer's JSON API and pages without sockets: a table of requests and
// their answers on a small chain, and the explorer's index following every
// kind of change of the shared chain.

#include "protocols/explorer_api.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocols/explorer_pages.hpp"
#include "protocols/http_status.hpp"
#include "storage/shared_chain.hpp"
#include "support/ledger_samples.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/hex.hpp"

namespace zlt_node::explorer {
namespace {

namespace samples = zlt_test::samples;

// Pays blocks 0 to 29 in the sample chain, so its balance and page sizes below follow from those
// 30 blocks.
constexpr std::string_view kMiner = "zlt1devminer0000000000000000000000000000";
// An address made of markup, which the JSON answers must return as it is, both in block outputs
// and when looked up percent-encoded.
constexpr std::string_view kHostile = "<img src=x onerror=alert(1)>";
// The top height, so the sample chain holds 31 blocks, heights 0 to 30.
constexpr std::uint64_t kTip = 30;

// Genesis (paying the miner 0), blocks 1 to 29 paying it 7200 each (one second apart), and
// block 30 paying an address made of markup.
ChainHandle sample_chain() {
    zlt_core::Chain chain;
    chain.blocks.push_back(samples::paying_block(0, 0, std::string(kMiner)));
    for (std::uint64_t height = 1; height < kTip; ++height) {
        chain.blocks.push_back(samples::paying_block(height, 7200, std::string(kMiner)));
    }
    chain.blocks.push_back(samples::paying_block(kTip, 5, std::string(kHostile)));
    ChainHandle handle = SharedChain::make(std::move(chain));
    // The explorer's index exists only once asked for, as the last test shows, so the address
    // routes need this call.
    handle->keep_explorer_index();
    return handle;
}

std::string hash_at(SharedChain& chain, std::uint64_t height) {
    // Lower-case hex of the header hash, the one form the hash route accepts; the table shows 'A'
    // digits rejected.
    return zlt_core::to_lower_hex(zlt_core::hash_block_header(chain.read().block_by_height(height)->header));
}

std::vector<PeerContact> two_peers() {
    // One peer with every field known and one with height and last contact unset, so the peers
    // answer shows both numbers and JSON nulls.
    return {{.address = "127.0.0.1:4000", .height = 12, .last_contact = 1700000000},
            {.address = "peer.example:4000", .height = std::nullopt, .last_contact = std::nullopt}};
}

// The heights listed in a body, in order ("height":N of each summary).
std::vector<std::uint64_t> listed_heights(std::string_view body) {
    std::vector<std::uint64_t> heights;
    constexpr std::string_view kKey = R"({"height":)";
    // Each match of {"height": is read as a number; stoull stops at the comma, and 20 characters
    // hold the largest 64-bit value. Only keys right after an opening brace count, so a reply that
    // starts with another key lists just its block summaries.
    for (std::size_t at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + 1)) {
        heights.push_back(std::stoull(std::string(body.substr(at + kKey.size(), 20))));
    }
    return heights;
}

// Worked numbers for the table: total mined is 29 * 7200 + 5 = 208805 and the miner's balance 29 *
// 7200 = 208800, since genesis pays 0 and block 30 pays the markup address. Block lists run newest
// first: 20 by default (30 down to 11), from=1 gives 1 then 0, and a from above the tip starts at
// 30. limit must be 1 to 100 and count 2 to 1000, with no sign.
TEST(ExplorerApi, AnswersEachRouteAsTheTableSays) {
    const ChainHandle chain = sample_chain();

    struct Case {
        std::string target;
        std::uint16_t status;
        // An empty piece matches any body, since find("") returns 0.
        std::string body_holds;                   // a piece the body must hold
        std::vector<std::uint64_t> heights = {};  // the heights listed, when given
    };
    // The miner's 30 blocks split into pages of 20: page 0 starts at 29, page 1 holds the last ten
    // (9 to 0), and page 2 is an empty list but still OK. 18446744073709551616 is 2^64, one past
    // the 64-bit range, so it is an invalid height, not a missing block. A hash must be exactly 64
    // hex digits. Percent escapes may use either case (%3d, %3D), but a bad or cut-off escape
    // fails.
    const std::vector<Case> cases = {
        {"/api/status", http::kOk,
         fmt::format(R"({{"height":30,"total_mined":{},"hash_rate":256,"tip_hash":"{}","tip_timestamp":1700000030}})",
                     29 * 7200 + 5, hash_at(*chain, kTip))},
        {"/api/blocks", http::kOk, R"({"blocks":[{"height":30,)", {30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                                                   20, 19, 18, 17, 16, 15, 14, 13, 12, 11}},
        {"/api/blocks?limit=2",
         http::kOk,
         R"("outputs":[{"address":"<img src=x onerror=alert(1)>","value":5}])",
         {30, 29}},
        {"/api/blocks?from=1&limit=5", http::kOk, R"("outputs":[{"address":"zlt1devminer)", {1, 0}},
        {"/api/blocks?from=99999&limit=1", http::kOk, "", {30}},
        {"/api/blocks?limit=100", http::kOk, ""},
        {"/api/blocks?limit=0", http::kBadRequest, R"({"error":"invalid query"})"},
        {"/api/blocks?limit=101", http::kBadRequest, R"({"error":"invalid query"})"},
        {"/api/blocks?limit=+5", http::kBadRequest, R"({"error":"invalid query"})"},
        {"/api/blocks?from=-1", http::kBadRequest, R"({"error":"invalid query"})"},
        {"/api/block/0", http::kOk, R"("previous":null,"next":1})"},
        {"/api/block/+7", http::kOk, R"({"height":7,"hash":")" + hash_at(*chain, 7)},
        {"/api/block/30", http::kOk, R"("previous":29,"next":null})"},
        {"/api/block/31", http::kNotFound, R"({"error":"block not found"})"},
        {"/api/block/18446744073709551616", http::kBadRequest, R"({"error":"invalid height"})"},
        {"/api/block/", http::kBadRequest, R"({"error":"invalid height"})"},
        {"/api/block/-1", http::kBadRequest, R"({"error":"invalid height"})"},
        {"/api/block/hash/" + hash_at(*chain, 5), http::kOk, R"({"height":5,"hash":")" + hash_at(*chain, 5)},
        {"/api/block/hash/" + std::string(64, '0'), http::kNotFound, R"({"error":"block not found"})"},
        {"/api/block/hash/" + std::string(64, 'A'), http::kBadRequest, R"({"error":"invalid hash"})"},
        {"/api/block/hash/" + hash_at(*chain, 5).substr(1), http::kBadRequest, R"({"error":"invalid hash"})"},
        {"/api/block/hash/" + hash_at(*chain, 5) + "0", http::kBadRequest, R"({"error":"invalid hash"})"},
        {"/api/block/hash/" + std::string(63, '0') + "g", http::kBadRequest, R"({"error":"invalid hash"})"},
        {"/api/address/" + std::string(kMiner), http::kOk,
         R"(","balance":208800,"blocks_total":30,"page":0,"page_size":20,"blocks":[{"height":29,)"},
        {"/api/address/" + std::string(kMiner) + "?page=1", http::kOk, R"("page":1,)", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"/api/address/" + std::string(kMiner) + "?page=2", http::kOk, R"("page":2,"page_size":20,"blocks":[]})"},
        {"/api/address/" + std::string(kMiner) + "?page=99999999999999999999", http::kBadRequest,
         R"({"error":"invalid query"})"},
        {"/api/address/%3Cimg%20src%3dx%20onerror%3Dalert(1)%3E",
         http::kOk,
         R"({"address":"<img src=x onerror=alert(1)>","balance":5,"blocks_total":1,)",
         {30}},
        {"/api/address/nobody", http::kOk,
         R"({"address":"nobody","balance":0,"blocks_total":0,"page":0,"page_size":20,"blocks":[]})"},
        {"/api/address/", http::kOk, R"({"address":"","balance":0,)"},
        {"/api/address/%zz", http::kBadRequest, R"({"error":"invalid address"})"},
        {"/api/address/ab%4", http::kBadRequest, R"({"error":"invalid address"})"},
        {"/api/peers", http::kOk,
         R"({"peers":[{"address":"127.0.0.1:4000","height":12,"last_contact":1700000000},)"
         R"({"address":"peer.example:4000","height":null,"last_contact":null}]})"},
        {"/api/intervals?count=3", http::kOk,
         R"({"blocks":[{"height":28,"timestamp":1700000028},{"height":29,"timestamp":1700000029},)"
         R"({"height":30,"timestamp":1700000030}]})"},
        {"/api/intervals", http::kOk, R"({"blocks":[{"height":0,"timestamp":1700000000},)"},
        {"/api/intervals?count=1", http::kBadRequest, R"({"error":"invalid query"})"},
        {"/api/intervals?count=1001", http::kBadRequest, R"({"error":"invalid query"})"},
        {"/api/nothing", http::kNotFound, R"({"error":"Not found"})"},
        {"/api/status/", http::kNotFound, R"({"error":"Not found"})"},
    };
    for (const Case& c : cases) {
        // The peer list comes through a callable, here the function two_peers itself.
        const ApiReply reply = api_reply(c.target, *chain, two_peers);
        EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
        EXPECT_NE(reply.body.find(c.body_holds), std::string::npos) << c.target << ": " << reply.body;
        // A case with no heights given skips the order check; the /api/status body would match the
        // key once.
        if (!c.heights.empty()) {
            EXPECT_EQ(listed_heights(reply.body), c.heights) << c.target;
        }
    }
    // The default address page lists exactly its page size of 20 blocks.
    EXPECT_EQ(listed_heights(api_reply("/api/address/" + std::string(kMiner), *chain, two_peers).body).size(), 20u);
}

TEST(ExplorerApi, ABlockByHashIsTheBlockByHeight) {
    const ChainHandle chain = sample_chain();
    // Genesis, a middle block and the tip: the whole reply, status and body, must equal the one by
    // height.
    for (const std::uint64_t height : {std::uint64_t{0}, std::uint64_t{17}, kTip}) {
        // These routes get an empty peer source, so their answers must not depend on it.
        EXPECT_EQ(api_reply("/api/block/hash/" + hash_at(*chain, height), *chain, {}),
                  api_reply(fmt::format("/api/block/{}", height), *chain, {}));
    }
}

// explorer_response takes both the raw head and its scan, so each case feeds it the same text
// twice.
TEST(ExplorerPages, ServeThePagesTheAssetsAndTheApiOnlyToGets) {
    const ChainHandle chain = sample_chain();
    struct Case {
        std::string head;
        std::uint16_t status;
        std::string_view content_type;
        std::string_view body_holds;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\n", http::kOk, "text/html; charset=utf-8", R"(data-page="front")"},
        {"GET /?q=1 HTTP/1.1\r\n\r\n", http::kOk, "text/html; charset=utf-8", R"(data-page="front")"},
        {"GET /block/12 HTTP/1.1\r\n\r\n", http::kOk, "text/html; charset=utf-8", R"(data-page="block")"},
        {"GET /address/a%20b HTTP/1.1\r\n\r\n", http::kOk, "text/html; charset=utf-8", R"(data-page="address")"},
        {"GET /chart HTTP/1.1\r\n\r\n", http::kOk, "text/html; charset=utf-8", R"(data-page="chart")"},
        {"GET /assets/explorer.js HTTP/1.1\r\n\r\n", http::kOk, "text/javascript; charset=utf-8", "textContent"},
        {"GET /assets/explorer.css HTTP/1.1\r\n\r\n", http::kOk, "text/css; charset=utf-8", "body"},
        {"GET /assets/favicon.svg HTTP/1.1\r\n\r\n", http::kOk, "image/svg+xml", "<svg"},
        {"GET /api/status HTTP/1.1\r\n\r\n", http::kOk, "application/json", R"({"height":30,)"},
        {"GET /assets/../index.html HTTP/1.1\r\n\r\n", http::kNotFound, "text/plain; charset=utf-8", "Not found"},
        {"GET /assets/ HTTP/1.1\r\n\r\n", http::kNotFound, "text/plain; charset=utf-8", "Not found"},
        {"GET /block/ HTTP/1.1\r\n\r\n", http::kNotFound, "text/plain; charset=utf-8", "Not found"},
        {"GET /status HTTP/1.1\r\n\r\n", http::kNotFound, "text/plain; charset=utf-8", "Not found"},
        {"POST / HTTP/1.1\r\n\r\n", http::kNotFound, "text/plain; charset=utf-8", "Not found"},
        {"DELETE /api/status HTTP/1.1\r\n\r\n", http::kNotFound, "text/plain; charset=utf-8", "Not found"},
    };
    for (const Case& c : cases) {
        // The table shows the query string ignored on pages, a climb out of /assets/ and trailing
        // slashes answered Not found, and methods other than GET answered Not found rather than
        // with another status.
        const Response response = explorer_response(c.head, http::scan_request_head(c.head), *chain, two_peers);
        EXPECT_EQ(response.status, c.status) << c.head;
        EXPECT_EQ(response.content_type, c.content_type) << c.head;
        EXPECT_NE(response.body.find(c.body_holds), std::string::npos) << c.head;
    }
    // A header line of kMaxRequestHeadBytes letters with no closing blank line makes the head too
    // large, which is a bad request.
    const std::string too_large = "GET / HTTP/1.1\r\nX: " + std::string(http::kMaxRequestHeadBytes, 'a');
    EXPECT_EQ(explorer_response(too_large, http::scan_request_head(too_large), *chain, two_peers).status,
              http::kBadRequest);
}

TEST(ExplorerPages, NoPageHoldsAnInlineScriptOrLoadsFromAnotherHost) {
    // Each page must load the one script deferred, hold no inline script and no "//" at all (so no
    // URL naming a host), and carry no on...= attribute.
    for (const std::string_view name : {"index.html", "block.html", "address.html", "chart.html"}) {
        const auto page = explorer_asset(name);
        ASSERT_TRUE(page.has_value()) << name;
        EXPECT_NE(page->find(R"(<script src="/assets/explorer.js" defer></script>)"), std::string_view::npos) << name;
        EXPECT_EQ(page->find("<script>"), std::string_view::npos) << name;
        EXPECT_EQ(page->find("//"), std::string_view::npos) << name << " names another host";
        EXPECT_FALSE(std::regex_search(page->begin(), page->end(), std::regex(" on[a-z]+="))) << name;
    }
    const auto script = explorer_asset("explorer.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->find("innerHTML"), std::string_view::npos);
    EXPECT_EQ(script->find("http://"), script->find("http://www.w3.org/2000/svg")) << "the SVG namespace only";
}

// The explorer's index follows appends, a switch to another branch, a genesis
// adoption and a change of any kind: a hash of a block taken off is no longer
// found, and a block put on is.
TEST(ExplorerIndexOfTheSharedChain, FollowsEveryKindOfChange) {
    // True only when the block found under the header hash equals the given block entirely.
    const auto found = [](SharedChain& chain, const zlt_core::Block& block) {
        const auto read = chain.read();
        const zlt_core::Block* at = read.block_by_hash(zlt_core::hash_block_header(block.header));
        return at != nullptr && *at == block;
    };
    // The index gives positions in the blocks vector; they are turned into header heights for
    // comparison.
    const auto paid_heights = [](SharedChain& chain, std::string_view address) {
        const auto read = chain.read();
        std::vector<std::uint64_t> heights;
        for (const std::uint32_t position : read.explorer_index()->positions_paying(address)) {
            heights.push_back(read->blocks[position].header.height);
        }
        return heights;
    };

    zlt_core::Chain start;
    start.blocks.push_back(samples::paying_block(0, 0, "a"));
    const ChainHandle chain = SharedChain::make(start);
    // Before keep_explorer_index the read view has no index at all.
    EXPECT_EQ(chain->read().explorer_index(), nullptr) << "nothing of it exists unless asked for";

    // Adoption of another genesis while at height 0.
    chain->keep_explorer_index();
    zlt_core::Block other_genesis = samples::paying_block(0, 0, "g");
    // A changed timestamp gives this genesis a different header hash from the first one.
    other_genesis.header.timestamp += 1;
    // The save callback does nothing; written() tells that the adoption was made.
    ASSERT_TRUE(chain->adopt_genesis(other_genesis, [](const SavedBlock&) {}).written());
    EXPECT_FALSE(found(*chain, start.blocks[0]));
    EXPECT_TRUE(found(*chain, other_genesis));
    EXPECT_EQ(paid_heights(*chain, "a"), std::vector<std::uint64_t>{});
    EXPECT_EQ(paid_heights(*chain, "g"), std::vector<std::uint64_t>{0});

    // A switch above the genesis block: blocks 1-2 paying "old", then 1-3 paying "new".
    {
        // Blocks appended straight through the lock must still reach the index, as the check on
        // the old tip shows.
        auto locked = chain->lock();
        for (std::uint64_t height = 1; height <= 2; ++height) {
            locked->blocks.push_back(samples::paying_block(height, 7200, "old"));
        }
    }
    const zlt_core::Block old_tip = chain->read()->blocks.back();
    EXPECT_TRUE(found(*chain, old_tip));
    std::vector<zlt_core::Block> branch;
    for (std::uint64_t height = 1; height <= 3; ++height) {
        zlt_core::Block block = samples::paying_block(height, 7200, "new");
        // A changed nonce gives each branch block a hash different from the block of the same
        // height it replaces.
        block.header.nonce += 1000;
        branch.push_back(block);
    }
    // The branch goes on above height 0, with the block kept there named by its hash.
    const auto switched =
        chain->switch_to_branch(0, zlt_core::hash_block_header(other_genesis.header), branch, [](const SavedBlock&) {});
    ASSERT_TRUE(switched.written());
    EXPECT_FALSE(found(*chain, old_tip));
    for (const zlt_core::Block& block : branch) EXPECT_TRUE(found(*chain, block));
    // The index drops the payments of blocks taken off and lists the new ones in height order.
    EXPECT_EQ(paid_heights(*chain, "old"), std::vector<std::uint64_t>{});
    EXPECT_EQ(paid_heights(*chain, "new"), (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zlt_node::explorer
