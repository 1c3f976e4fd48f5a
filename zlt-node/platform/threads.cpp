/*
 * Runs work on a thread that nothing joins, and turns the std::system_error that std::thread
 * throws when it cannot start into an error text.
 */
#include "platform/threads.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace zlt_node {

std::expected<void, std::string> spawn_detached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

}  // namespace zlt_node
