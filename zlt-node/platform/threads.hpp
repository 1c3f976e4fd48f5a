#pragma once
// The servers' threads: one per listener, per connection and per peer, each
// left to run on its own.

#include <expected>
#include <functional>
#include <string>

namespace zlt_node {

/// Starts a detached thread running `work`; the failure to start one is a value.
std::expected<void, std::string> spawn_detached(std::function<void()> work);

}  // namespace zlt_node
