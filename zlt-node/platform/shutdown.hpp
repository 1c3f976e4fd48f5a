#pragma once
// The clean stop. SIGTERM and SIGINT are blocked in every thread and taken by
// one watcher thread with sigwait(); the watcher lets a save of the chain file
// that is under way finish, keeps any other from starting, prints the stop
// line and ends the process with status 0. A blocked signal is queued even for
// a process running as PID 1 of a PID namespace, where the kernel drops
// signals left at their default action, so the node stops there too.

#include <cstdint>
#include <functional>

namespace zlt_node::shutdown {

/// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
/// starts afterwards. Call it before the process has a second thread.
void block_stop_signals();

/// Run by the watcher once a stop signal has arrived. It must wait for a save
/// under way and keep new ones from starting, normally by taking the lock that
/// saves are made under and calling stop_now() while holding it.
using StopAction = std::function<void()>;

/// Starts the watcher thread. If it cannot be started, the signals are
/// unblocked again so that they still end the process, just not cleanly.
void start_stop_watcher(StopAction on_stop);

/// Prints "Stopped at height <height>" and ends the process at once with
/// status 0; no other thread runs another step, so nothing starts after it.
[[noreturn]] void stop_now(std::uint64_t height);

/// The same for a stop that comes while the chain is still being loaded,
/// before anything can be saved: "Stopped while loading the chain".
[[noreturn]] void stop_while_loading();

}  // namespace zlt_node::shutdown
