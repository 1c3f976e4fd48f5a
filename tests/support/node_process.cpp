/*
 * Turns NodeOptions into zeltad's command line, bind addresses and data directory, then starts the
 * process and reads what it prints. NodeSetup is a base listed before ChildProcess, so its
 * constructor has filled `program` and `program_arguments` by the time the ChildProcess base
 * spawns from them. wait_until_listening watches standard output for both start-up lines. run_node
 * starts a node meant to stop by itself and returns its status and output.
 */
#include "support/node_process.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string_view>

namespace zlt_test {
namespace {

// The port of "host:port"; 0 when there is none to read.
unsigned port_of(std::string_view address) {
    const auto colon = address.rfind(':');
    unsigned port = 0;
    if (colon != std::string_view::npos) {
        std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
    }
    return port;
}

}  // namespace

namespace detail {

NodeSetup::NodeSetup(const NodeOptions& options)
    : p2p_bind(options.p2p_bind.empty() ? loopback(free_tcp_port()) : options.p2p_bind),
      rpc_bind(options.rpc_bind.empty() ? loopback(free_tcp_port()) : options.rpc_bind) {
    if (options.default_data_dir) {
        data_dir = options.spawn.working_directory / "data";
    } else {
        // A TempDir is made only when neither the default directory nor one from the options is
        // used; it lives in owned_dir, so it lasts as long as the node.
        if (options.data_dir.empty()) owned_dir = std::make_unique<TempDir>();
        const std::filesystem::path given = owned_dir ? owned_dir->path() : options.data_dir;
        node_arguments = {"--data-dir", given.string()};
        // A relative directory is resolved against the child's working directory; an absolute one
        // replaces that directory entirely, by std::filesystem's operator/.
        data_dir = options.spawn.working_directory / given;
    }
    if (!options.fixture_chain.empty()) {
        std::filesystem::create_directories(data_dir);
        // copy_file with default options throws if chain.json already exists, so a fixture can
        // only go into a directory that does not yet hold a chain.
        std::filesystem::copy_file(fixture_path(options.fixture_chain), data_dir / "chain.json");
    }
    auto& node = node_arguments;
    // Appended after any --data-dir pair, so zeltad sees data directory, binds, --no-mining,
    // peers, then the extra arguments, always in that order.
    node.insert(node.end(), {"--p2p-bind", p2p_bind, "--rpc-bind", rpc_bind});
    if (!options.mining) node.push_back("--no-mining");
    for (const std::string& peer : options.peers) node.insert(node.end(), {"--peer", peer});
    node.insert(node.end(), options.extra_arguments.begin(), options.extra_arguments.end());

    program = zeltad_path();
    program_arguments = node;
    // With a launcher, e.g. {restricted_exec, --deny-write-execute, --}, the program becomes
    // restricted_exec and its arguments are [--deny-write-execute, --, zeltad, zeltad's own
    // arguments...].
    if (!options.launcher.empty()) {
        program = options.launcher.front();
        program_arguments.assign(options.launcher.begin() + 1, options.launcher.end());
        program_arguments.push_back(zeltad_path());
        program_arguments.insert(program_arguments.end(), node.begin(), node.end());
    }
}

}  // namespace detail

NodeProcess::NodeProcess(const NodeOptions& options)
    : NodeSetup(options), ChildProcess(program, program_arguments, options.spawn) {}

bool NodeProcess::wait_until_listening(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both waits share one deadline: left() is taken again before each, so the two together never
    // wait longer than `timeout`.
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // The RPC line is waited for only after the P2P line has come, because of &&.
    return wait_for_line(Stream::out, "P2P server listening on " + p2p_bind, left()).has_value() &&
           wait_for_line(Stream::out, "RPC server listening on http://" + rpc_bind + "/status", left()).has_value();
}

unsigned NodeProcess::p2p_port() const { return port_of(p2p_bind); }
unsigned NodeProcess::rpc_port() const { return port_of(rpc_bind); }

RunResult run_node(const NodeOptions& options, std::chrono::milliseconds timeout) {
    NodeProcess node(options);
    const auto status = node.wait_exit(timeout);
    EXPECT_TRUE(status.has_value()) << "zeltad did not end in time";
    // A node that did not end in time reports status -1.
    return {status.value_or(-1), node.text(Stream::out), node.text(Stream::err)};
}

}  // namespace zlt_test
