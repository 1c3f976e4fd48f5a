#pragma once
// The pipelined fetch of a run of the peer's blocks on a sync attempt's one
// connection: a window of "GET_BLOCK height=" lines is in flight
// (fetch_window.hpp), and the peer answers them in the order they came. Each
// block read goes to the verification threads for its proof of work while
// later replies arrive; its import follows in height order, once every block
// before it is in (block_import.hpp). The outcome is the one a fetch of one
// block at a time would have: at the first problem the blocks before it are
// imported and the replies after it are dropped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "services/block_import.hpp"
#include "services/fetch_window.hpp"
#include "services/peer_connection.hpp"
#include "storage/hash_list.hpp"
#include "zlt_core/parallel_pow.hpp"

namespace zlt_node::p2p {

class BlockFetch {
public:
    /// `assume_valid`: the trusted list of hashes, or null.
    BlockFetch(const std::string& peer, SharedChain& chain, PeerConnection& connection, const HashList* assume_valid)
        : peer_(peer), chain_(chain), connection_(connection), assume_valid_(assume_valid), import_(peer, chain) {}

    /// Fetches and imports heights `first` to `last` (first <= last). A
    /// problem with one height counts only once every block below it is
    /// imported: a refusal among those ends the fetch first. Every failure to
    /// read or write is the error; every protocol problem prints its own line
    /// and ends the fetch normally.
    std::expected<void, std::string> fetch_and_import(std::uint64_t first, std::uint64_t last)
        ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());

private:
    // Why fetching ended before the last height, at the height where a fetch
    // of one block at a time would have met it: a protocol problem, whose line
    // for standard error is printed before the fetch ends normally; or a
    // failure to read or write, which ends the attempt as an error.
    struct Problem {
        enum class Kind { line_to_print, connection_error };
        Kind kind;
        std::string text;
    };

    std::optional<Problem> send_requests(FetchWindow& window) ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());
    std::optional<Problem> read_next_block(FetchWindow& window, zlt_core::ParallelPow& verifier)
        ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());
    ImportOutcome import_ready_blocks(FetchWindow& window) ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());
    ImportOutcome import_first_held(FetchWindow& window) ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());
    ImportOutcome import_hashed_group(FetchWindow& window) ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());
    std::expected<void, std::string> report(const Problem& problem);

    const std::string& peer_;
    SharedChain& chain_;
    PeerConnection& connection_;
    const HashList* assume_valid_;
    PeerBlockImport import_;
};

}  // namespace zlt_node::p2p
