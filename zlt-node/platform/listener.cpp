#include "platform/listener.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "platform/connections.hpp"
#include "platform/console.hpp"

namespace zlt_node::net {
namespace {

// How long the accept loop waits after a failed accept. The usual cause is a
// process out of descriptors, which leaves the pending connection queued:
// accepting again at once would fail again at once, spinning and flooding
// standard error. A connection whose thread cannot start needs no pause: it
// is closed, so the next accept waits for a new one.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// What one connection's thread owns. The slot is given up before the socket
// is closed (members go in reverse order), so eviction never shuts down a
// descriptor number that already names another file.
struct Connection {
    Socket socket;
    ConnectionSlots::Slot slot;
};

void report(const std::string& context, const std::string& error) { console::err("{}: {}", context, error); }

// Runs `work` for one admitted connection on a thread of its own. The
// connection sits behind a shared pointer only because a thread's work must
// be copyable.
void serve_on_own_thread(Socket socket, ConnectionSlots::Slot slot, const ListenerSettings& settings,
                         const ConnectionWork& work) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(slot));
    auto started = settings.start_thread([connection, work, failed = settings.lines.connection_failed] {
        if (auto served = work(connection->socket, connection->slot); !served) report(failed, served.error());
    });
    // The work never ran; the connection closes with the last copy, here,
    // once its line is out.
    if (!started) report(settings.lines.connection_failed, started.error());
}

void run_listener(const ListenerSettings& settings, const ConnectionWork& work) {
    auto listener = bind_listener(settings.bind_address);
    if (!listener) {
        report(settings.lines.bind_failed, listener.error());
        return;
    }
    console::out_line(settings.lines.listening);
    serve_connections(*listener, settings, work);
}

}  // namespace

void start_listener(ListenerSettings settings, ConnectionWork work) {
    auto shared =
        std::make_shared<const std::pair<ListenerSettings, ConnectionWork>>(std::move(settings), std::move(work));
    auto started = shared->first.start_thread([shared] { run_listener(shared->first, shared->second); });
    if (!started) console::err_last_line_and_exit(started.error(), zlt_core::ExitStatus::cannot_start);
}

void serve_connections(const Socket& listener, const ListenerSettings& settings, const ConnectionWork& work) {
    // The loop never ends, so the slots outlive every connection holding one.
    ConnectionSlots slots(settings.max_connections, settings.tally);
    bool at_limit = false;
    while (true) {
        auto connection = accept_connection(listener);
        if (!connection) {
            report(settings.lines.accept_failed, connection.error());
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        auto admission = slots.admit(*connection);
        const bool limited = !admission.slot || admission.evicted;
        // Under a flood, one line per episode says all there is to say. The
        // episode ends once the server is back to three quarters of its
        // limit, so a server hovering at its limit does not report anew at
        // every connection that ends.
        if (limited && !at_limit) console::err_line(settings.lines.limit_reached(*connection, admission.evicted));
        if (limited) {
            at_limit = true;
        } else if (admission.open <= settings.max_connections * 3 / 4) {
            at_limit = false;
        }
        if (!admission.slot) continue;  // the connection closes here, unanswered
        serve_on_own_thread(std::move(*connection), std::move(*admission.slot), settings, work);
    }
}

}  // namespace zlt_node::net
