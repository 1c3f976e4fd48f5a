#include "storage/shared_chain.hpp"

#include <span>

#include "zlt_core/block_rules.hpp"
#include "zlt_core/hashing.hpp"

namespace zlt_node {

using zlt_core::Block;
using zlt_core::ExclusiveLock;
using zlt_core::Mutex;
using zlt_core::SharedLock;
using zlt_core::SharedMutex;

namespace {

// A change of `appended` blocks, not saved yet.
WriteOutcome written(std::size_t appended) {
    WriteOutcome outcome;
    outcome.kind = WriteOutcome::Kind::written;
    outcome.appended = appended;
    return outcome;
}

}  // namespace

SharedChain::ReadLocked::ReadLocked(SharedChain& owner) : owner_(owner) {
    owner_.chain_lock_.lock_shared();
    chain_ = &owner_.chain_;
    index_ = &owner_.index_;
    explorer_ = owner_.explorer_index_ ? &*owner_.explorer_index_ : nullptr;
}

SharedChain::ReadLocked::~ReadLocked() { owner_.chain_lock_.unlock_shared(); }

const Block* SharedChain::ReadLocked::block_by_height(std::uint64_t height) const {
    const auto position = index_->position_of_height(height);
    return position ? &chain_->blocks[*position] : nullptr;
}

const Block* SharedChain::ReadLocked::block_by_hash(const zlt_core::Hash32& hash) const {
    if (explorer_ == nullptr) return nullptr;
    const auto position = explorer_->position_of_hash(hash, *chain_);
    return position ? &chain_->blocks[*position] : nullptr;
}

SharedChain::Locked::Locked(SharedChain& owner) : owner_(owner) {
    owner_.writers_lock_.lock();
    owner_.chain_lock_.lock();
    chain_ = &owner_.chain_;
}

SharedChain::Locked::~Locked() {
    owner_.rebuild_after_change();
    owner_.chain_lock_.unlock();
    owner_.writers_lock_.unlock();
}

SharedChain::SharedChain(zlt_core::Chain chain, std::optional<ChainFile> file, zlt_core::BlockPolicy policy)
    : policy_(std::move(policy)), chain_(std::move(chain)), index_(chain_), file_(std::move(file)) {}

MiningCandidate SharedChain::mining_candidate(std::string_view coinbase_address, const zlt_core::UnixClock& clock) {
    // The pause lock stays held until the candidate is taken: a pause that
    // begins after the wait stops this candidate's search.
    ExclusiveLock<Mutex> counting(pause_lock_);
    while (mining_pauses_ > 0) pause_ended_.wait(pause_lock_);
    SharedLock reading(chain_lock_);
    return {chain_.next_block_candidate(coinbase_address, clock, policy_), tip_stop_.get_token()};
}

SharedChain::TipWatch SharedChain::watch_tip() {
    SharedLock reading(chain_lock_);
    return {chain_.tip_height(), tip_stop_.get_token()};
}

WriteOutcome SharedChain::append_mined(Block block, const std::stop_token& built_on, const AfterSave& after_save) {
    ExclusiveLock<Mutex> writing(writers_lock_);
    // Every move of the tip requests this stop, under the writers' lock.
    if (built_on.stop_requested()) return {};
    append(std::move(block));
    // The line comes after the save, so that a block the console reported is
    // on disk (or its save failure follows the line); a stop waits for both,
    // since it holds this lock.
    return save_and_tell(written(1), 1, after_save);
}

WriteOutcome SharedChain::import_block(Block block, const AfterSave& after_save,
                                       const std::optional<zlt_core::Hash32>& known_pow) {
    ExclusiveLock<Mutex> writing(writers_lock_);
    if (auto appended = check_and_append(std::move(block), known_pow); !appended) {
        WriteOutcome refused;
        refused.kind = WriteOutcome::Kind::refused;
        refused.refusal = appended.error();
        return refused;
    }
    return save_and_tell(written(1), 1, after_save);
}

WriteOutcome SharedChain::import_blocks(std::vector<PendingImport> blocks, const AfterSave& after_save) {
    ExclusiveLock<Mutex> writing(writers_lock_);
    WriteOutcome done = written(0);
    for (PendingImport& pending : blocks) {
        if (auto appended = check_and_append(std::move(pending.block), pending.pow); !appended) {
            done.kind = WriteOutcome::Kind::refused;
            done.refusal = appended.error();
            break;
        }
        ++done.appended;
    }
    const std::size_t appended = done.appended;
    if (appended == 0) return done;
    return save_and_tell(std::move(done), appended, after_save);
}

std::expected<void, zlt_core::BlockRefusal> SharedChain::check_peer_genesis(const Block& genesis) const {
    if (!policy_.strict) return {};
    // A genesis block has no proof of work to check: a hash that meets every
    // target stands in for it.
    return zlt_core::check_block(genesis, zlt_core::BlockLink{}, zlt_core::Hash32{},
                                 zlt_core::RulesInput{{}, policy_.clock()});
}

WriteOutcome SharedChain::adopt_genesis(Block genesis, const AfterSave& after_save) {
    ExclusiveLock<Mutex> writing(writers_lock_);
    {
        ExclusiveLock<SharedMutex> changing(chain_lock_);
        if (chain_.tip_height() != 0) return {};
        chain_.blocks.clear();
        chain_.blocks.push_back(std::move(genesis));
        rebuild_after_change();
    }
    return save_and_tell(written(1), 1, after_save);
}

WriteOutcome SharedChain::switch_to_branch(std::uint64_t fork_height, const zlt_core::Hash32& fork_hash,
                                           std::vector<Block> branch, const AfterSave& after_save) {
    ExclusiveLock<Mutex> writing(writers_lock_);
    WriteOutcome switched = written(branch.size());
    {
        ExclusiveLock<SharedMutex> changing(chain_lock_);
        // Other writers may have changed the chain since the branch was found.
        const auto fork = index_.position_of_height(fork_height);
        if (!fork || zlt_core::hash_block_header(chain_.blocks[*fork].header) != fork_hash) return {};
        if (branch.empty() || branch.back().header.height <= chain_.tip_height()) return {};
        switched.replaced = chain_.blocks.size() - (*fork + 1);
        while (chain_.blocks.size() > *fork + 1) {
            index_.remove_last(chain_.blocks.back(), chain_.blocks.size() - 1);
            if (explorer_index_) explorer_index_->remove_last(chain_.blocks.back(), chain_.blocks.size() - 1);
            chain_.blocks.pop_back();
        }
        for (Block& block : branch) push_block(std::move(block));
        if (file_) file_->chain_replaced();  // blocks in the middle of the file changed
        tip_moved();
    }
    return save_and_tell(std::move(switched), 1, after_save);
}

SharedChain::MiningPause::MiningPause(SharedChain& owner) : owner_(owner) {
    ExclusiveLock<Mutex> counting(owner_.pause_lock_);
    ++owner_.mining_pauses_;
    ExclusiveLock<SharedMutex> changing(owner_.chain_lock_);
    owner_.tip_moved();
}

SharedChain::MiningPause::~MiningPause() {
    ExclusiveLock<Mutex> counting(owner_.pause_lock_);
    if (--owner_.mining_pauses_ == 0) owner_.pause_ended_.notify_all();
}

void SharedChain::keep_explorer_index() {
    // The writers' lock keeps the chain as it is while the index is built
    // (a hash for every block) under a shared hold, so readers go on; only
    // putting it in place takes the chain lock exclusively.
    ExclusiveLock<Mutex> writing(writers_lock_);
    std::optional<zlt_core::ExplorerIndex> built;
    {
        SharedLock reading(chain_lock_);
        if (explorer_index_) return;
        built.emplace(chain_);
    }
    ExclusiveLock<SharedMutex> changing(chain_lock_);
    explorer_index_ = std::move(built);
}

void SharedChain::set_before_save(std::function<void()> hook) {
    ExclusiveLock<Mutex> writing(writers_lock_);
    before_save_ = std::move(hook);
}

std::expected<void, zlt_core::BlockRefusal> SharedChain::check_and_append(
    Block block, const std::optional<zlt_core::Hash32>& known_pow) {
    {
        // Shared is enough: only writers change the chain, and this is the one.
        SharedLock reading(chain_lock_);
        if (auto checked = chain_.check_next_block(block, known_pow, policy_); !checked) return checked;
    }
    append(std::move(block));
    return {};
}

void SharedChain::append(Block block) {
    ExclusiveLock<SharedMutex> changing(chain_lock_);
    push_block(std::move(block));
    tip_moved();
}

void SharedChain::push_block(Block block) {
    chain_.blocks.push_back(std::move(block));
    index_.add(chain_.blocks.back(), chain_.blocks.size() - 1);
    if (explorer_index_) explorer_index_->add(chain_.blocks.back(), chain_.blocks.size() - 1);
}

void SharedChain::rebuild_after_change() {
    index_ = zlt_core::ChainIndex(chain_);
    if (explorer_index_) explorer_index_ = zlt_core::ExplorerIndex(chain_);
    if (file_) file_->chain_replaced();
    tip_moved();
}

void SharedChain::tip_moved() {
    tip_stop_.request_stop();
    tip_stop_ = std::stop_source();
}

void SharedChain::observe_saves(SaveObserver observer) {
    ExclusiveLock<Mutex> writing(writers_lock_);
    save_observer_ = std::move(observer);
}

WriteOutcome SharedChain::save_and_tell(WriteOutcome outcome, std::size_t told, const AfterSave& after_save) {
    outcome.saved = save();
    std::span<const Block> told_blocks;
    std::uint64_t total_mined = 0;
    {
        SharedLock reading(chain_lock_);
        outcome.tip_height = chain_.tip_height();
        total_mined = index_.total_mined_reward();
        told_blocks = std::span<const Block>(chain_.blocks).last(told);
    }
    // The calls write console lines, so they come after the chain lock is
    // let go. The blocks stay where they are meanwhile: only a writer changes
    // the chain, and this one holds the writers' lock.
    for (const Block& block : told_blocks) after_save(SavedBlock{outcome.saved, block, total_mined, outcome.replaced});
    return outcome;
}

SaveResult SharedChain::save() {
    if (before_save_) before_save_();
    const auto started = std::chrono::steady_clock::now();
    SaveResult saved = write_file();
    if (save_observer_) save_observer_(std::chrono::steady_clock::now() - started, saved);
    return saved;
}

SaveResult SharedChain::write_file() {
    if (!file_) return std::unexpected("the chain has no file");
    // Only writers change the chain, and this is the one: readers go on
    // while the file is written.
    SharedLock reading(chain_lock_);
    return file_->save(chain_);
}

}  // namespace zlt_node
