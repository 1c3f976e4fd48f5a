#include "platform/shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/threads.hpp"
#include "zlt_core/exit_status.hpp"

namespace zlt_node::shutdown {
namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

void watch(const StopAction& on_stop) {
    const sigset_t signals = stop_signals();
    int received = 0;
    // sigwait fails only for an invalid set; keep waiting whatever happens.
    while (sigwait(&signals, &received) != 0) {
    }
    on_stop();
    // An action that returns without stopping has nothing left to wait for.
    std::_Exit(zlt_core::exit_code(zlt_core::ExitStatus::success));
}

}  // namespace

void block_stop_signals() {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void start_stop_watcher(StopAction on_stop) {
    auto started = spawn_detached([on_stop = std::move(on_stop)] { watch(on_stop); });
    if (started) return;
    console::err("no clean stop on SIGTERM or SIGINT: {}", started.error());
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void stop_now(std::uint64_t height) {
    // A server thread may be printing its listening line at this moment; the
    // stop line is still the last one.
    console::out_last_line_and_exit(fmt::format("Stopped at height {}", height), zlt_core::ExitStatus::success);
}

void stop_while_loading() {
    console::out_last_line_and_exit("Stopped while loading the chain", zlt_core::ExitStatus::success);
}

}  // namespace zlt_node::shutdown
