#include "services/block_fetch.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/socket_io.hpp"
#include "protocols/p2p_protocol.hpp"
#include "services/reply_problems.hpp"
#include "services/vouched_pow.hpp"

namespace zlt_node::p2p {
namespace {

// Enough requests in flight to keep every verification thread busy across a
// long round trip; few enough that what a fault throws away stays small.
// Replies read and not yet imported stay in memory: while they take 16 MiB
// no more is requested or read (one more reply may add up to 64 MiB).
constexpr FetchLimits kFetchLimits{
    .max_in_flight = 64, .max_held_bytes = std::size_t{16} << 20, .reply_timeout = kReplyTimeout};

}  // namespace

std::expected<void, std::string> BlockFetch::fetch_and_import(std::uint64_t first, std::uint64_t last) {
    // Threads start as headers come, so a short fetch starts few.
    zlt_core::ParallelPow verifier;
    FetchWindow window(first, last, kFetchLimits, SteadyClock::now());
    std::optional<Problem> problem;
    std::optional<Problem> unsent;  // the first requests that could not go out
    while (!problem) {
        if (import_ready_blocks(window) == ImportOutcome::refused) return {};
        if (!unsent) unsent = send_requests(window);
        if (window.may_read()) {
            problem = read_next_block(window, verifier);
        } else if (!window.awaits_reply() && unsent) {
            problem = std::move(unsent);  // every reply asked for before them is read
        } else if (window.holds_blocks()) {
            if (import_first_held(window) == ImportOutcome::refused) return {};
        } else {
            break;  // every height fetched and imported
        }
    }
    while (window.holds_blocks()) {
        if (import_first_held(window) == ImportOutcome::refused) return {};
    }
    if (!problem) return {};
    return report(*problem);
}

// Requests every height the window has room for, in one write. A write that
// fails is the problem of the first height it asked for.
std::optional<BlockFetch::Problem> BlockFetch::send_requests(FetchWindow& window) {
    const std::uint64_t count = window.room();
    if (count == 0) return std::nullopt;
    std::string requests;
    for (std::uint64_t offset = 0; offset < count; ++offset) {
        requests += block_request_line(window.next_request() + offset);
    }
    if (auto sent = net::write_all(connection_.socket, requests); !sent) {
        return Problem{Problem::Kind::connection_error, sent.error()};
    }
    window.requested(count, SteadyClock::now());
    return std::nullopt;
}

// Reads the next reply; its block goes to the verification threads and into
// the window.
std::optional<BlockFetch::Problem> BlockFetch::read_next_block(FetchWindow& window, zlt_core::ParallelPow& verifier) {
    const std::uint64_t height = window.next_read();
    auto reply = read_trimmed_line_until(connection_.reader, window.reply_deadline());
    if (!reply) return Problem{Problem::Kind::connection_error, std::move(reply.error().text)};
    auto block = block_in_reply(*reply, peer_, height);
    if (!block) return Problem{Problem::Kind::line_to_print, std::move(block.error())};
    auto pow = proof_of_work_for(block->header, assume_valid_, verifier);
    window.read(ReceivedBlock{height, std::move(*block), std::move(pow), reply->text.size()}, SteadyClock::now());
    return std::nullopt;
}

// Imports the held blocks, in order, as long as the first one's proof of
// work is done. With a list of trusted hashes most blocks need no hashing and
// would wait on a save each: they are held until every reply asked for is
// read, and then imported together with one save.
ImportOutcome BlockFetch::import_ready_blocks(FetchWindow& window) {
    if (assume_valid_ != nullptr) return window.may_read() ? ImportOutcome::imported : import_hashed_group(window);
    while (window.holds_blocks() && window.first_held_is_hashed()) {
        if (import_first_held(window) == ImportOutcome::refused) return ImportOutcome::refused;
    }
    return ImportOutcome::imported;
}

// Imports the first held block, once its proof of work is done.
ImportOutcome BlockFetch::import_first_held(FetchWindow& window) {
    ReceivedBlock next = window.take_first_held();
    return import_.import_one(std::move(next.block), next.height, next.pow.get());
}

// The held blocks whose proof of work is done (or vouched for), imported with
// one save.
ImportOutcome BlockFetch::import_hashed_group(FetchWindow& window) {
    std::vector<SharedChain::PendingImport> group;
    std::uint64_t first_height = 0;
    while (window.holds_blocks() && window.first_held_is_hashed()) {
        ReceivedBlock next = window.take_first_held();
        if (group.empty()) first_height = next.height;
        group.push_back({std::move(next.block), next.pow.get()});
    }
    if (group.empty()) return ImportOutcome::imported;
    return import_.import_group(std::move(group), first_height);
}

// The end of fetching before the last height.
std::expected<void, std::string> BlockFetch::report(const Problem& problem) {
    if (problem.kind == Problem::Kind::connection_error) return std::unexpected(problem.text);
    report_reply_problem(peer_, problem.text);
    return {};
}

}  // namespace zlt_node::p2p
