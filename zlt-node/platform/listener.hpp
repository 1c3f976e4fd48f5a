#pragma once
// One listener for every server of the node (P2P, RPC, metrics): bind the
// address, say so, accept connections for ever and serve each on a thread of
// its own, at most so many at once, the one that waited longest for a
// request giving way to a newcomer at that limit (connection_slots.hpp).
// Servers differ only in their lines and in the work of a connection.
//
// A thread that cannot be started costs what it was to serve. The listener's
// own thread serves the whole run: without it the process stops at once
// (status 101, "failed to spawn thread: ..."), rather than run on without
// the server it was asked for. A connection's thread serves one connection:
// that connection is closed unanswered, reported on the server's line for a
// failed connection, and the server goes on accepting.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "platform/connection_slots.hpp"
#include "platform/socket_io.hpp"
#include "platform/threads.hpp"

namespace zlt_node::net {

/// What one connection's thread runs. The slot is the connection's place
/// among those served at once (its waits and its eviction); it is given up
/// before the connection is closed.
using ConnectionWork =
    std::function<std::expected<void, std::string>(const Socket& connection, ConnectionSlots::Slot& slot)>;

/// Starts a thread that runs on its own.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()> work)>;

/// A server's lines. The four texts are written whole, or followed by ": "
/// and an error text where one belongs.
struct ListenerLines {
    /// Standard error, with the error, when the address cannot be bound;
    /// the listener then ends and the node runs on without the server.
    std::string bind_failed;
    /// Standard output once the address is bound.
    std::string listening;
    /// Standard error, with the error, for a failed accept.
    std::string accept_failed;
    /// Standard error, with the error, for a connection whose work failed or
    /// whose thread could not be started.
    std::string connection_failed;
    /// Standard error, the whole line, for the first connection of an episode
    /// at the limit: the newcomer is closed unanswered once this returns
    /// (`evicted` false), or took the place of the connection that had
    /// waited longest (`evicted` true). The episode lasts until a connection
    /// is admitted without either while at most three quarters of the limit
    /// are in use.
    std::function<std::string(const Socket& newcomer, bool evicted)> limit_reached;
};

struct ListenerSettings {
    std::string bind_address;
    std::size_t max_connections = 0;
    /// Kept current with the server's connections when given; must live as
    /// long as the process.
    ConnectionTally* tally = nullptr;
    ListenerLines lines;
    /// How the listener starts its threads (tests give one that fails).
    ThreadStarter start_thread = spawn_detached;
};

/// Starts the listener thread and returns at once: it binds
/// `settings.bind_address` and serves for ever, running `work` on a thread
/// of its own for each connection and reporting the error it gives.
void start_listener(ListenerSettings settings, ConnectionWork work);

/// The listener's loop over a bound `listener`: accepts for ever and serves
/// each connection as start_listener does.
[[noreturn]] void serve_connections(const Socket& listener, const ListenerSettings& settings,
                                    const ConnectionWork& work);

}  // namespace zlt_node::net
