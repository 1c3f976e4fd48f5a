#pragma once
// How many connections a server serves at once, and which one gives way to
// a newcomer at that limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/socket_io.hpp"
#include "zlt_core/thread_safety.hpp"

namespace zlt_node::net {

/// What a server's connections come to, for its metrics: kept current by
/// the server's ConnectionSlots, read by anyone at any time.
struct ConnectionTally {
    /// Connections holding a place right now (evicted ones until their
    /// threads have closed them).
    std::atomic<std::size_t> open{0};
    /// Connections shut down so far to make room for a newcomer.
    std::atomic<std::uint64_t> evicted{0};
};

/// Bounds the number of connections a server serves at once. A Slot is held
/// for a connection's whole life and gives its place back when destroyed.
/// When all places are taken, a newcomer may take the place of the connection
/// that has waited longest without completing a request: that connection is
/// shut down, which ends its blocked read at once.
class ConnectionSlots {
public:
    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

        /// From now on the connection waits for a request and may be evicted
        /// when it has waited longest.
        void waiting();
        /// The connection is working on a request and is not evicted.
        void busy();
        /// True once the connection was shut down to make room for another:
        /// what it reads or writes from then on means nothing.
        bool evicted() const;

    private:
        friend class ConnectionSlots;
        Slot(ConnectionSlots* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        ConnectionSlots* owner_;
        std::uint64_t id_;
    };

    /// `tally`, when given, is kept current and must outlive the slots.
    explicit ConnectionSlots(std::size_t capacity, ConnectionTally* tally = nullptr)
        : capacity_(capacity), tally_(tally) {}
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    /// A slot, or nothing when `capacity` connections are already served.
    /// The slot is never evicted.
    std::optional<Slot> try_acquire() ZLT_EXCLUDES(mutex_);

    /// A slot for `connection`, which waits for its first request from now.
    /// At capacity, the waiting connection that has waited longest is shut
    /// down to make room (`evicted` tells); nothing when none is waiting, or
    /// while too many evicted connections have not closed yet.
    /// The caller keeps `connection` open for as long as the slot lives.
    struct Admission {
        std::optional<Slot> slot;
        bool evicted = false;
        std::size_t open = 0;  // connections served once this one is in
    };
    Admission admit(const Socket& connection) ZLT_EXCLUDES(mutex_);

private:
    // Evicted connections keep their descriptors until their threads have
    // seen the shutdown; at most this many such connections at once, so a
    // flood faster than those threads cannot pile descriptors up.
    static constexpr std::size_t kMaxClosing = 32;

    struct Entry {
        int fd;  // -1: never evicted
        bool waiting;
        bool closing;  // shut down, its thread not yet ended
        std::chrono::steady_clock::time_point since;
    };

    void release(std::uint64_t id) ZLT_EXCLUDES(mutex_);
    void set_waiting(std::uint64_t id, bool waiting) ZLT_EXCLUDES(mutex_);
    bool holds(std::uint64_t id) ZLT_EXCLUDES(mutex_);
    /// Brings the tally up to date after a change of the entries.
    void count_open() const ZLT_REQUIRES(mutex_);

    const std::size_t capacity_;
    ConnectionTally* const tally_;
    zlt_core::Mutex mutex_;
    std::map<std::uint64_t, Entry> entries_ ZLT_GUARDED_BY(mutex_);
    std::uint64_t next_id_ ZLT_GUARDED_BY(mutex_) = 0;
};

}  // namespace zlt_node::net
