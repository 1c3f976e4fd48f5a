#pragma once
// The shared chain handle: the node's one Chain behind the chain lock. The
// chain is private; the only way to it is lock(), whose guard keeps the lock
// for exactly as long as the caller can see the chain.

#include <memory>
#include <mutex>
#include <utility>

#include "zlt_core/chain.hpp"

namespace zlt_node {

class SharedChain;

/// Shared ownership of the one chain; every thread holds its own copy.
using ChainHandle = std::shared_ptr<SharedChain>;

class SharedChain {
public:
    /// Access to the chain while the chain lock is held.
    class Locked {
    public:
        zlt_core::Chain& operator*() const { return *chain_; }
        zlt_core::Chain* operator->() const { return chain_; }

    private:
        friend class SharedChain;
        Locked(std::mutex& mutex, zlt_core::Chain& chain) : lock_(mutex), chain_(&chain) {}

        std::unique_lock<std::mutex> lock_;
        zlt_core::Chain* chain_;
    };

    static ChainHandle make(zlt_core::Chain chain) {
        return std::make_shared<SharedChain>(std::move(chain));
    }

    explicit SharedChain(zlt_core::Chain chain) : chain_(std::move(chain)) {}
    SharedChain(const SharedChain&) = delete;
    SharedChain& operator=(const SharedChain&) = delete;

    /// Takes the chain lock; it is released when the guard goes out of scope.
    [[nodiscard]] Locked lock() { return Locked(mutex_, chain_); }

private:
    std::mutex mutex_;
    zlt_core::Chain chain_;
};

}  // namespace zlt_node
