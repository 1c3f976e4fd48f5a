#pragma once
// The shared chain handle: the node's one Chain, its query index and its
// file, behind two locks.
//
//  - The chain lock (a reader-writer lock) guards the chain and its index.
//    Readers (RPC, inbound P2P, the peer threads' look at the local height)
//    hold it shared; a change holds it exclusively only for the moment of
//    the append itself.
//  - The writers' lock orders every change and every save. A writer holds
//    it across validation, append, console line and save, so saves never
//    overlap and each writes the state the chain had when it was taken: the
//    file only ever holds a real state, and never an older one over a newer.
//
// Readers therefore never wait for a save or for a nonce search (which runs
// with no lock at all); writers order themselves on the writers' lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/chain_file.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/chain_index.hpp"
#include "zlt_core/explorer_index.hpp"
#include "zlt_core/thread_safety.hpp"

/// Marks a function that must never run with a chain's locks held: every
/// network read or write, whose peer may take its time.
#define ZLT_EXCLUDES_CHAIN_LOCKS(handle) ZLT_EXCLUDES((handle)->writers_lock(), (handle)->chain_lock())

namespace zlt_node {

class SharedChain;

/// Shared ownership of the one chain; every thread holds its own copy.
using ChainHandle = std::shared_ptr<SharedChain>;

/// A block to mine on the tip as it was read, and the stop that is requested
/// the moment that tip stops being the tip.
struct MiningCandidate {
    zlt_core::Block block;
    std::stop_token tip_moved;
};

using SaveResult = std::expected<void, std::string>;

/// Told of every save of the chain file once it has ended: how long it took
/// and how it went (the node's metrics).
using SaveObserver = std::function<void(std::chrono::steady_clock::duration took, const SaveResult& saved)>;

/// What every writer operation of SharedChain gives back.
struct WriteOutcome {
    enum class Kind {
        written,      // the whole change is on the chain, saved as `saved` says
        refused,      // a block was refused (`refusal`); the blocks before it are on the chain
        chain_moved,  // nothing changed: the chain is not as the change needs (its tip moved, it grew,
                      // the block at the fork differs, or the branch does not end above the tip)
    };
    Kind kind = Kind::chain_moved;
    std::size_t appended = 0;      // blocks put on the chain (a switch: the branch; an adoption: the genesis)
    std::uint64_t replaced = 0;    // blocks a switch took off
    std::uint64_t tip_height = 0;  // the chain's height once changed (only when appended > 0)
    SaveResult saved;              // the save's result (only when appended > 0)
    std::optional<zlt_core::BlockRefusal> refusal;  // with Kind::refused

    /// The whole change is on the chain.
    bool written() const { return kind == Kind::written; }
};

/// What a writer operation tells its after-save callback: once for each block
/// it appended, in order, or once for the new tip of an adoption or a switch.
/// The call comes with the writers' lock held, which keeps the block (the
/// chain's own) in place, and without the chain lock; it must not change the
/// chain.
struct SavedBlock {
    const SaveResult& saved;
    const zlt_core::Block& block;  // on the chain now, at its height
    std::uint64_t total_mined;     // the whole chain's mined reward as saved
    std::uint64_t replaced;        // blocks a switch took off; 0 for any other change
};
using AfterSave = std::function<void(const SavedBlock&)>;

class SharedChain {
public:
    /// Read-only access with the chain lock held shared for the guard's life.
    class ZLT_SCOPED_CAPABILITY ReadLocked {
    public:
        explicit ReadLocked(SharedChain& owner) ZLT_ACQUIRE_SHARED(owner.chain_lock_);
        ~ReadLocked() ZLT_RELEASE();
        ReadLocked(const ReadLocked&) = delete;
        ReadLocked& operator=(const ReadLocked&) = delete;

        const zlt_core::Chain& operator*() const { return *chain_; }
        const zlt_core::Chain* operator->() const { return chain_; }

        /// Chain::get_block_by_height, from the index.
        const zlt_core::Block* block_by_height(std::uint64_t height) const;
        /// Chain::balance_of_address, from the index.
        std::uint64_t balance_of_address(std::string_view address) const { return index_->balance_of_address(address); }
        /// Chain::total_mined_reward, from the index.
        std::uint64_t total_mined_reward() const { return index_->total_mined_reward(); }
        /// The explorer's index, or null unless keep_explorer_index() was called.
        const zlt_core::ExplorerIndex* explorer_index() const { return explorer_; }
        /// The block whose header hash is `hash`, from the explorer's index
        /// (null without it, or when no block has that hash).
        const zlt_core::Block* block_by_hash(const zlt_core::Hash32& hash) const;

    private:
        SharedChain& owner_;
        const zlt_core::Chain* chain_;
        const zlt_core::ChainIndex* index_;
        const zlt_core::ExplorerIndex* explorer_;
    };

    /// Any change to the chain, with both locks held for the guard's life.
    /// The index is rebuilt from the whole chain when the guard goes, and the
    /// next save replaces the whole file, so this is for rare changes (and
    /// tests); the node's own changes go through the writer operations below.
    class ZLT_SCOPED_CAPABILITY Locked {
    public:
        explicit Locked(SharedChain& owner) ZLT_ACQUIRE(owner.writers_lock_, owner.chain_lock_);
        ~Locked() ZLT_RELEASE();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        zlt_core::Chain& operator*() const { return *chain_; }
        zlt_core::Chain* operator->() const { return chain_; }

    private:
        SharedChain& owner_;
        zlt_core::Chain* chain_;
    };

    /// The shared chain, saved to `file` after every change (a chain without
    /// a file, for queries only, fails every save). `policy`: the rules that
    /// blocks from peers must meet, and that the miner's candidates meet.
    static ChainHandle make(zlt_core::Chain chain, std::optional<ChainFile> file = std::nullopt,
                            zlt_core::BlockPolicy policy = {}) {
        return std::make_shared<SharedChain>(std::move(chain), std::move(file), std::move(policy));
    }

    SharedChain(zlt_core::Chain chain, std::optional<ChainFile> file, zlt_core::BlockPolicy policy = {});
    SharedChain(const SharedChain&) = delete;
    SharedChain& operator=(const SharedChain&) = delete;

    /// Takes the chain lock shared to query the chain; released with the guard.
    [[nodiscard]] ReadLocked read() ZLT_ACQUIRE_SHARED(chain_lock_) ZLT_NO_THREAD_SAFETY_ANALYSIS {
        return ReadLocked(*this);
    }

    /// Takes every lock to change the chain in any way; released with the guard.
    [[nodiscard]] Locked lock() ZLT_ACQUIRE(writers_lock_, chain_lock_) ZLT_NO_THREAD_SAFETY_ANALYSIS {
        return Locked(*this);
    }

    /// The two locks, for annotations: code that must never hold them (every
    /// network read or write) says so with ZLT_EXCLUDES.
    const zlt_core::Mutex& writers_lock() const ZLT_RETURN_CAPABILITY(writers_lock_) { return writers_lock_; }
    const zlt_core::SharedMutex& chain_lock() const ZLT_RETURN_CAPABILITY(chain_lock_) { return chain_lock_; }

    /// The next block on the current tip, and the stop requested when that
    /// tip moves. The search for its nonce needs no lock. Waits while mining
    /// is paused.
    MiningCandidate mining_candidate(std::string_view coinbase_address,
                                     const zlt_core::UnixClock& clock = zlt_core::system_unix_seconds)
        ZLT_EXCLUDES(pause_lock_, chain_lock_);

    /// The tip's height now, from a shared read.
    std::uint64_t tip_height() ZLT_EXCLUDES(chain_lock_) { return read()->tip_height(); }

    /// The tip's height now, and the stop requested when the tip next moves
    /// (a pause of mining requests it too). A wait for a higher tip looks
    /// again whenever the stop is requested, and holds no lock meanwhile.
    struct TipWatch {
        std::uint64_t height;
        std::stop_token moved;
    };
    TipWatch watch_tip() ZLT_EXCLUDES(chain_lock_);

    // The writer operations. Each holds the writers' lock from its check of
    // the chain to its after-save callback, saves only when it changed the
    // chain, and calls `after_save` only after that save.

    /// Appends a mined `block` if the tip it was built on (`built_on`, from
    /// its candidate) is still the tip; chain_moved (no append, no save, no
    /// call) when the tip has moved.
    [[nodiscard]] WriteOutcome append_mined(zlt_core::Block block, const std::stop_token& built_on,
                                            const AfterSave& after_save) ZLT_EXCLUDES(writers_lock_, chain_lock_);

    /// Validates `block` against the tip and appends it; or refuses it and
    /// changes nothing. `known_pow`: the block's proof-of-work hash when the
    /// caller computed it beforehand (Chain::check_next_block), so no RandomX
    /// hash runs under the lock.
    [[nodiscard]] WriteOutcome import_block(zlt_core::Block block, const AfterSave& after_save,
                                            const std::optional<zlt_core::Hash32>& known_pow = std::nullopt)
        ZLT_EXCLUDES(writers_lock_, chain_lock_);

    /// A block to import with its proof-of-work hash, computed beforehand.
    struct PendingImport {
        zlt_core::Block block;
        zlt_core::Hash32 pow{};
    };

    /// import_block for several blocks at once, in order, with one save for
    /// them all: each is validated against the tip the one before it made and
    /// appended, up to the first refusal; then the chain is saved once, and
    /// `after_save` is called for each appended block in order. A crash
    /// before the save has ended loses the whole group and nothing below it.
    [[nodiscard]] WriteOutcome import_blocks(std::vector<PendingImport> blocks, const AfterSave& after_save)
        ZLT_EXCLUDES(writers_lock_, chain_lock_);

    /// Checks a peer's genesis block before it is adopted: nothing without
    /// strict rules (a peer's genesis is taken as it comes); with them, as
    /// the first block of a chain (height 0, no previous hash, merkle root,
    /// the block rules with the clock's), all but proof of work.
    std::expected<void, zlt_core::BlockRefusal> check_peer_genesis(const zlt_core::Block& genesis) const;

    /// The rules blocks from peers must meet; fixed for the chain's life.
    const zlt_core::BlockPolicy& policy() const { return policy_; }

    /// Replaces the chain by `genesis` while it is still at height 0 (a chain
    /// that has grown never loses a block: chain_moved).
    [[nodiscard]] WriteOutcome adopt_genesis(zlt_core::Block genesis, const AfterSave& after_save)
        ZLT_EXCLUDES(writers_lock_, chain_lock_);

    /// Replaces every block above the block at `fork_height` by `branch`,
    /// whose blocks follow that block one after another and have been checked
    /// (links, merkle roots, proof of work), as long as that block is still
    /// the one whose header hash is `fork_hash` and the branch ends above the
    /// tip; the save replaces the whole file. chain_moved otherwise.
    [[nodiscard]] WriteOutcome switch_to_branch(std::uint64_t fork_height, const zlt_core::Hash32& fork_hash,
                                                std::vector<zlt_core::Block> branch, const AfterSave& after_save)
        ZLT_EXCLUDES(writers_lock_, chain_lock_);

    /// While one lives, the miner does not search: the search under way is
    /// stopped (its tip is about to move) and mining_candidate waits until
    /// the last pause has ended. A sync attempt holds one while it has blocks
    /// to import, so verification has the processors to itself.
    class MiningPause {
    public:
        explicit MiningPause(SharedChain& owner) ZLT_EXCLUDES(owner.pause_lock_, owner.chain_lock_);
        ~MiningPause() ZLT_EXCLUDES(owner_.pause_lock_);
        MiningPause(const MiningPause&) = delete;
        MiningPause& operator=(const MiningPause&) = delete;

    private:
        SharedChain& owner_;
    };

    [[nodiscard]] MiningPause pause_mining() ZLT_EXCLUDES(pause_lock_, chain_lock_) { return MiningPause(*this); }

    /// Runs `work` with the writers' lock held: no change and no save is under
    /// way while it runs (a save already begun is waited for).
    template <class Work>
    decltype(auto) with_writes_held(Work&& work) ZLT_EXCLUDES(writers_lock_) {
        zlt_core::ExclusiveLock<zlt_core::Mutex> hold(writers_lock_);
        return std::forward<Work>(work)();
    }

    /// From now on the explorer's index (blocks by header hash, the blocks
    /// paying each address) is kept beside the chain's own, through every
    /// append, switch and adoption. Only the explorer asks for it: without
    /// it, nothing of it exists.
    void keep_explorer_index() ZLT_EXCLUDES(writers_lock_, chain_lock_);

    /// Runs `hook` at the start of every save, with the writers' lock held
    /// (a test holds a save open).
    void set_before_save(std::function<void()> hook) ZLT_EXCLUDES(writers_lock_);

    /// From now on every save is reported to `observer`, under the writers' lock.
    void observe_saves(SaveObserver observer) ZLT_EXCLUDES(writers_lock_);

private:
    /// Checks `block` as the next block (by the chain's policy) and appends
    /// it, or gives the refusal and changes nothing.
    std::expected<void, zlt_core::BlockRefusal> check_and_append(zlt_core::Block block,
                                                                 const std::optional<zlt_core::Hash32>& known_pow)
        ZLT_REQUIRES(writers_lock_) ZLT_EXCLUDES(chain_lock_);
    /// Appends `block` (already checked) and keeps index and tip stop current.
    void append(zlt_core::Block block) ZLT_REQUIRES(writers_lock_) ZLT_EXCLUDES(chain_lock_);
    /// Puts `block` on top of the chain and into the index.
    void push_block(zlt_core::Block block) ZLT_REQUIRES(chain_lock_);
    /// Rebuilds the index after a change of any kind; the next save replaces the file.
    void rebuild_after_change() ZLT_REQUIRES(writers_lock_, chain_lock_);
    /// Stops a search on the old tip; the next candidate watches a fresh stop.
    void tip_moved() ZLT_REQUIRES(chain_lock_);
    /// Saves the chain and tells `after_save` of its last `told` blocks, in
    /// order: the end of every writer operation that changed the chain.
    WriteOutcome save_and_tell(WriteOutcome outcome, std::size_t told, const AfterSave& after_save)
        ZLT_REQUIRES(writers_lock_) ZLT_EXCLUDES(chain_lock_);
    /// Saves the chain to its file (and reports the save to the observer).
    SaveResult save() ZLT_REQUIRES(writers_lock_) ZLT_EXCLUDES(chain_lock_);
    SaveResult write_file() ZLT_REQUIRES(writers_lock_) ZLT_EXCLUDES(chain_lock_);

    // Set once at construction, read without a lock.
    const zlt_core::BlockPolicy policy_;
    zlt_core::Mutex writers_lock_ ZLT_ACQUIRED_BEFORE(chain_lock_);
    // Counts the pauses of mining; taken before the chain lock.
    zlt_core::Mutex pause_lock_ ZLT_ACQUIRED_BEFORE(chain_lock_);
    std::condition_variable_any pause_ended_;
    std::size_t mining_pauses_ ZLT_GUARDED_BY(pause_lock_) = 0;
    zlt_core::SharedMutex chain_lock_;

    zlt_core::Chain chain_ ZLT_GUARDED_BY(chain_lock_);
    zlt_core::ChainIndex index_ ZLT_GUARDED_BY(chain_lock_);
    std::optional<zlt_core::ExplorerIndex> explorer_index_ ZLT_GUARDED_BY(chain_lock_);
    std::stop_source tip_stop_ ZLT_GUARDED_BY(chain_lock_);
    // Only writers save, so the writers' lock is enough: a save holds no lock
    // that a reader needs.
    std::optional<ChainFile> file_ ZLT_GUARDED_BY(writers_lock_);
    std::function<void()> before_save_ ZLT_GUARDED_BY(writers_lock_);
    SaveObserver save_observer_ ZLT_GUARDED_BY(writers_lock_);
};

}  // namespace zlt_node
