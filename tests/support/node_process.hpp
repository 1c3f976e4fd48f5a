#pragma once
// The real zeltad started for a test: its command line, its ports and its data
// directory in one place, and a wait for the lines that say both servers
// listen. Everything a ChildProcess offers (lines, signals, exit) is there too.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace zlt_test {

/// A bind address that lets the kernel pick the port: the start-up lines then
/// show port 0, and the node's real ports stay unknown to the test.
inline const std::string kAnyLoopbackPort = "127.0.0.1:0";

struct NodeOptions {
    /// --data-dir; empty: a fresh temporary directory that lives as long as the node.
    std::filesystem::path data_dir{};
    /// Leaves --data-dir out, so the node uses ./data under its working directory.
    bool default_data_dir = false;
    /// A committed fixture chain (tests/fixtures) copied into the data
    /// directory as chain.json before the start; empty: none.
    std::string fixture_chain{};
    /// False adds --no-mining.
    bool mining = false;
    /// Each one passed as --peer, in this order.
    std::vector<std::string> peers{};
    /// --p2p-bind and --rpc-bind; empty: a free loopback port chosen now.
    std::string p2p_bind{};
    std::string rpc_bind{};
    /// Further zeltad options, after all the others.
    std::vector<std::string> extra_arguments{};
    /// A program and its arguments run in front of zeltad (prlimit, unshare,
    /// restricted_exec), which must end by running zeltad with the arguments
    /// that follow them.
    std::vector<std::string> launcher{};
    SpawnOptions spawn{};
};

namespace detail {

// What the options become before the process starts; a base of NodeProcess
// so that it is ready before the ChildProcess base spawns.
struct NodeSetup {
    explicit NodeSetup(const NodeOptions& options);

    std::unique_ptr<TempDir> owned_dir;
    std::filesystem::path data_dir;
    std::string p2p_bind;
    std::string rpc_bind;
    std::vector<std::string> node_arguments;  // zeltad's own
    std::string program;                      // zeltad, or the launcher
    std::vector<std::string> program_arguments;
};

}  // namespace detail

class NodeProcess : private detail::NodeSetup, public ChildProcess {
public:
    /// Starts zeltad (through the launcher, if any) without waiting for it.
    explicit NodeProcess(const NodeOptions& options = {});

    /// Waits for both "listening on" lines of this node's addresses; false
    /// when one did not come within `timeout`.
    [[nodiscard]] bool wait_until_listening(std::chrono::milliseconds timeout = 20s);

    /// The data directory, as this process sees it.
    const std::filesystem::path& data_dir() const { return NodeSetup::data_dir; }
    /// The bind addresses as given to the node ("127.0.0.1:<port>").
    const std::string& p2p_address() const { return p2p_bind; }
    const std::string& rpc_address() const { return rpc_bind; }
    /// The ports of those addresses (0 for kAnyLoopbackPort).
    unsigned p2p_port() const;
    unsigned rpc_port() const;
    /// zeltad's own arguments, without the launcher's.
    const std::vector<std::string>& arguments() const { return node_arguments; }
};

/// Runs zeltad with `options` until it ends by itself (at most `timeout`, else
/// the test fails): for starts that are meant to stop.
RunResult run_node(const NodeOptions& options, std::chrono::milliseconds timeout = 30s);

}  // namespace zlt_test
