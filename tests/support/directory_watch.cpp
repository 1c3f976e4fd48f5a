/*
 * Uses one non-blocking inotify descriptor to watch a directory for IN_CREATE events;
 * wait_for_created polls it until the deadline and reads events in batches, checking each created
 * name against a prefix.
 */
#include "support/directory_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zlt_test {

DirectoryWatch::DirectoryWatch(const std::filesystem::path& directory)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // A failure is only recorded; later waits then see no events and return nothing at their
    // timeout.
    if (!inotify_.valid() || ::inotify_add_watch(inotify_.fd(), directory.c_str(), IN_CREATE) < 0) {
        ADD_FAILURE() << "cannot watch " << directory << ": " << std::strerror(errno);
    }
}

std::optional<std::string> DirectoryWatch::wait_for_created(std::string_view prefix,
                                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The alignment lets each event header be read in place from the buffer.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{.fd = inotify_.fd(), .events = POLLIN, .revents = 0};
        // A poll timeout or interruption loops back so the deadline check decides whether to stop.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::read(inotify_.fd(), buffer.data(), buffer.size());
        if (got <= 0) continue;
        // Events vary in length: a fixed header followed by `len` bytes of padded name.
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            if (event->len > 0) {
                const std::string name(event->name);
                // Non-matching events are consumed for good; after a match, any events later in
                // the same batch are dropped.
                if (name.starts_with(prefix)) return name;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace zlt_test
