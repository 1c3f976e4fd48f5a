/*
 * Keeps, for each configured peer, the height from its last status answer and the Unix time of
 * that answer, so the list can be read as a whole. One process-wide Contacts, reached through an
 * atomic pointer, is created by keep(). After that, answered() records into it and snapshot()
 * copies it. Before keep(), answered() does nothing and snapshot() returns an empty list. Entries
 * stay in the order they were first added.
 */
#include "services/peer_contacts.hpp"

#include <algorithm>
#include <atomic>

#include "zlt_core/chain.hpp"
#include "zlt_core/thread_safety.hpp"

namespace zlt_node::peer_contacts {
namespace {

class Contacts {
public:
    void add(const std::string& peer) ZLT_EXCLUDES(mutex_) {
        zlt_core::ExclusiveLock<zlt_core::Mutex> holding(mutex_);
        // An address already listed is not added again, so a peer given twice has a single entry.
        if (find(peer) == contacts_.end())
            contacts_.push_back({.address = peer, .height = std::nullopt, .last_contact = std::nullopt});
    }

    void answered(const std::string& peer, std::uint64_t height, std::uint64_t now) ZLT_EXCLUDES(mutex_) {
        zlt_core::ExclusiveLock<zlt_core::Mutex> holding(mutex_);
        auto found = find(peer);
        // An answer from a peer that was never listed is appended at the end rather than dropped.
        if (found == contacts_.end())
            found = contacts_.insert(contacts_.end(),
                                     {.address = peer, .height = std::nullopt, .last_contact = std::nullopt});
        found->height = height;
        found->last_contact = now;
    }

    std::vector<explorer::PeerContact> snapshot() const ZLT_EXCLUDES(mutex_) {
        zlt_core::ExclusiveLock<zlt_core::Mutex> holding(mutex_);
        // Returns a copy taken under the lock, so callers read it without holding mutex_.
        return contacts_;
    }

private:
    std::vector<explorer::PeerContact>::iterator find(const std::string& peer) ZLT_REQUIRES(mutex_) {
        return std::ranges::find(contacts_, peer, &explorer::PeerContact::address);
    }

    mutable zlt_core::Mutex mutex_;
    // A handful: one per --peer.
    std::vector<explorer::PeerContact> contacts_ ZLT_GUARDED_BY(mutex_);
};

// Never freed: reported to by peer threads that run as long as the process.
std::atomic<Contacts*> kept{nullptr};

}  // namespace

void keep(const std::vector<std::string>& peers) {
    Contacts* contacts = kept.load();
    // Created only on the first call; a later call reuses it and lists any peers it does not hold
    // yet.
    if (contacts == nullptr) {
        contacts = new Contacts();
        kept.store(contacts);
    }
    for (const std::string& peer : peers) contacts->add(peer);
}

void answered(const std::string& peer, std::uint64_t height) {
    if (Contacts* contacts = kept.load()) contacts->answered(peer, height, zlt_core::system_unix_seconds());
}

std::vector<explorer::PeerContact> snapshot() {
    if (const Contacts* contacts = kept.load()) return contacts->snapshot();
    return {};
}

}  // namespace zlt_node::peer_contacts
