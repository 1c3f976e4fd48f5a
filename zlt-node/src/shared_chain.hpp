#pragma once
// The shared chain handle: the node's one Chain behind the chain lock. The
// chain is private; the only ways to it are lock() (to change it) and read()
// (to query it), whose guards hold the chain lock for exactly as long as the
// caller can see the chain.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zlt_core/chain.hpp"

namespace zlt_node {

class SharedChain;

/// Shared ownership of the one chain; every thread holds its own copy.
using ChainHandle = std::shared_ptr<SharedChain>;

class SharedChain {
public:
    /// Changing access while the chain lock is held.
    class Locked {
    public:
        zlt_core::Chain& operator*() const { return owner_->chain_; }
        zlt_core::Chain* operator->() const { return &owner_->chain_; }

    private:
        friend class SharedChain;
        explicit Locked(SharedChain& owner) : lock_(owner.mutex_), owner_(&owner) {
            // Whoever may change the chain makes the remembered total stale.
            owner_->total_mined_memo_.reset();
        }

        std::unique_lock<std::mutex> lock_;
        SharedChain* owner_;
    };

    /// Read-only access while the chain lock is held.
    class ReadLocked {
    public:
        const zlt_core::Chain& operator*() const { return owner_->chain_; }
        const zlt_core::Chain* operator->() const { return &owner_->chain_; }

        /// Chain::total_mined_reward, remembered until the chain is next
        /// locked for a change: status queries arrive far more often than
        /// blocks, and the sum scans the whole chain under the lock.
        std::uint64_t total_mined_reward() const {
            auto& memo = owner_->total_mined_memo_;
            if (!memo) memo = owner_->chain_.total_mined_reward();
            return *memo;
        }

    private:
        friend class SharedChain;
        explicit ReadLocked(SharedChain& owner) : lock_(owner.mutex_), owner_(&owner) {}

        std::unique_lock<std::mutex> lock_;
        SharedChain* owner_;
    };

    static ChainHandle make(zlt_core::Chain chain) {
        return std::make_shared<SharedChain>(std::move(chain));
    }

    explicit SharedChain(zlt_core::Chain chain) : chain_(std::move(chain)) {}
    SharedChain(const SharedChain&) = delete;
    SharedChain& operator=(const SharedChain&) = delete;

    /// Takes the chain lock to change the chain; released with the guard.
    [[nodiscard]] Locked lock() { return Locked(*this); }

    /// Takes the chain lock to query the chain; released with the guard.
    [[nodiscard]] ReadLocked read() { return ReadLocked(*this); }

private:
    std::mutex mutex_;
    zlt_core::Chain chain_;                          // guarded by mutex_
    std::optional<std::uint64_t> total_mined_memo_;  // guarded by mutex_
};

}  // namespace zlt_node
