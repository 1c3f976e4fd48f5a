/*
 * Tracks served connections in a map keyed by increasing ids under one mutex. Slot objects call
 * back into it to change their entry's waiting state, to ask whether they were evicted, and to
 * erase their entry when destroyed. admit may shut down the longest-waiting admitted connection
 * and mark it closing rather than erase it, so its entry and descriptor stay counted until its own
 * Slot goes. Every change to the map also updates the tally's open count.
 */
#include "platform/connection_slots.hpp"

#include <sys/socket.h>

namespace zlt_node::net {

ConnectionSlots::Slot::~Slot() {
    // A moved-from slot has a null owner, so only the last holder releases the entry.
    if (owner_ != nullptr) owner_->release(id_);
}

void ConnectionSlots::Slot::waiting() {
    if (owner_ != nullptr) owner_->set_waiting(id_, true);
}

void ConnectionSlots::Slot::busy() {
    if (owner_ != nullptr) owner_->set_waiting(id_, false);
}

bool ConnectionSlots::Slot::evicted() const { return owner_ != nullptr && !owner_->holds(id_); }

bool ConnectionSlots::holds(std::uint64_t id) {
    const zlt_core::ExclusiveLock lock(mutex_);
    const auto entry = entries_.find(id);
    return entry != entries_.end() && !entry->second.closing;
}

void ConnectionSlots::release(std::uint64_t id) {
    const zlt_core::ExclusiveLock lock(mutex_);
    entries_.erase(id);
    count_open();
}

void ConnectionSlots::count_open() const {
    if (tally_ != nullptr) tally_->open.store(entries_.size(), std::memory_order_relaxed);
}

void ConnectionSlots::set_waiting(std::uint64_t id, bool waiting) {
    const zlt_core::ExclusiveLock lock(mutex_);
    const auto entry = entries_.find(id);
    // A closing entry keeps its old state, so an evicted connection cannot make itself busy or
    // waiting again.
    if (entry == entries_.end() || entry->second.closing) return;  // evicted meanwhile
    entry->second.waiting = waiting;
    entry->second.since = std::chrono::steady_clock::now();
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::try_acquire() {
    const zlt_core::ExclusiveLock lock(mutex_);
    // Closing entries count against capacity here, unlike in admit, which counts only open ones.
    if (entries_.size() >= capacity_) return std::nullopt;
    const std::uint64_t id = next_id_++;
    // fd -1 and waiting false keep admit from ever choosing this entry to evict.
    entries_.emplace(id, Entry{-1, false, false, std::chrono::steady_clock::now()});
    count_open();
    return Slot(this, id);
}

ConnectionSlots::Admission ConnectionSlots::admit(const Socket& connection) {
    const zlt_core::ExclusiveLock lock(mutex_);
    Admission admission;
    std::size_t closing = 0;
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->second.closing) {
            ++closing;
            continue;
        }
        if (!entry->second.waiting || entry->second.fd < 0) continue;
        if (oldest == entries_.end() || entry->second.since < oldest->second.since) oldest = entry;
    }
    std::size_t open = entries_.size() - closing;
    if (open >= capacity_) {
        // Without a waiting candidate, or with kMaxClosing evictions still unclosed, the admission
        // returns with no slot.
        if (oldest == entries_.end() || closing >= kMaxClosing) return admission;
        // Safe while the entry exists: its owner gives the slot up before it
        // closes the descriptor, so the number cannot name another file yet.
        ::shutdown(oldest->second.fd, SHUT_RDWR);
        oldest->second.closing = true;
        --open;
        admission.evicted = true;
        if (tally_ != nullptr) tally_->evicted.fetch_add(1, std::memory_order_relaxed);
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{connection.fd(), true, false, std::chrono::steady_clock::now()});
    count_open();
    admission.slot.emplace(Slot(this, id));
    // For example, with capacity 4, four waiting entries and none closing: one entry is evicted,
    // open drops to 3, and the newcomer makes admission.open 4.
    admission.open = open + 1;
    return admission;
}

}  // namespace zlt_node::net
