/*
 * Runs five mining nodes and a sync-only follower as real processes, injects a fault schedule
 * drawn from a seed, and records every break of a fixed set of invariants in a SoakReport.
 * build_network gives each miner a copy of the start chain, one delay relay toward every other
 * miner and a Forger peer of its own; the follower reaches node 0 through a single relay. run
 * polls every 100 ms: it begins due faults, runs the undo actions queued by time, promotes
 * restarted nodes once they listen, and about once a second checks each node through RPC, its
 * metrics page, /proc and its logged lines. Once every fault is over, undone and every node runs,
 * finish waits for agreement, stops the nodes with SIGTERM, reloads each chain file and compares
 * the chains, then accounts for each mined block. print_soak_report writes the result.
 */
#include "support/network_soak.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/console_format.hpp"
#include "storage/chain_reading.hpp"
#include "support/delay_relay.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/metrics_page.hpp"
#include "support/miner_network.hpp"
#include "support/node_process.hpp"
#include "support/soak_schedule.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"

namespace zlt_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Indexes 0 to kMiners - 1 of nodes_ are the miners; index kMiners is the follower.
constexpr std::size_t kMiners = 5;
// Passed to the miners as --reorg-depth; check_height excuses a drop in height only by a switch
// that replaced at most this many blocks.
constexpr std::uint64_t kReorgDepth = 100;
// The value of the single output of every forged block; a forger's STATUS answer claims its height
// times this as total mined.
constexpr std::uint64_t kForgedReward = 1'000'000;
// Any balance or block output for this address, or for kOverpaidAddress, counts as a forged-block
// violation.
constexpr std::string_view kForgerAddress = "zlt1forger";
// The fixture block at height 6 that pays this address more than a block may.
constexpr std::string_view kOverpaidAddress = "zlt1millionaire";
// Copied as chain.json into every node's data directory before its first start.
constexpr std::string_view kStartChain = "chain_5.json";
// The network mines a while before the first fault, so that there is a chain to break.
constexpr std::chrono::seconds kCalmStart{10};
// A fault still being undone this long after the last one was due ends the run.
constexpr std::chrono::seconds kFaultsOverrun{120};
// The miners hold one tip between two blocks, unless a tie lasts: the stop
// waits this long for such a moment.
constexpr std::chrono::seconds kOneTipWait{30};
// How long await_stop waits after SIGTERM before it records a violation and kills the process.
constexpr std::chrono::seconds kStopLimit{60};
// Used only for the first start in run; later restarts are polled without waiting in
// promote_started_nodes.
constexpr std::chrono::seconds kStartLimit{60};

namespace invariant {
// These texts are the keys of violations_by_invariant and the names the report prints.
constexpr std::string_view info_loads = "every chain file loads with info";
constexpr std::string_view height = "height goes down only by a logged switch";
constexpr std::string_view forged = "no forged block on any chain";
constexpr std::string_view mined = "every mined block kept or replaced by a logged switch";
constexpr std::string_view agreement = "one chain within the bound after the faults";
constexpr std::string_view resources = "memory and descriptors bounded";
constexpr std::string_view metrics = "metrics agree with the chain";
constexpr std::string_view clean_stop = "every stop by SIGTERM ends with status 0";
// run sets the count of each of these to zero, so the report lists every invariant, even one never
// broken.
constexpr std::string_view all[] = {info_loads, height, forged, mined, agreement, resources, metrics, clean_stop};
}  // namespace invariant

// Shorthand used by check_metrics and account_for_mined_blocks to classify logged lines.
bool starts_with(const TimedLine& line, std::string_view prefix) { return line.text.starts_with(prefix); }

// "P2P: switched to the chain of PEER at height S: R blocks replaced, new height N"
struct SwitchLine {
    // S, the height up to which the old and the new chain agree.
    std::uint64_t shared = 0;
    // R, the count of the node's blocks the switch replaced.
    std::uint64_t replaced = 0;
    // N, the node's height after the switch.
    std::uint64_t new_height = 0;
};

std::optional<SwitchLine> read_switch(const std::string& text) {
    if (!text.starts_with("P2P: switched to the chain of ")) return std::nullopt;
    const std::size_t at = text.rfind(" at height ");
    if (at == std::string::npos) return std::nullopt;
    const std::string_view tail(text.data() + at, text.size() - at);
    const auto shared = number_after(tail, " at height ");
    const auto replaced = number_after(tail, ": ");
    const auto new_height = number_after(tail, "new height ");
    // A line missing any of the three numbers is treated as no switch at all.
    if (!shared || !replaced || !new_height) return std::nullopt;
    return SwitchLine{*shared, *replaced, *new_height};
}

// Either message means a save may not have reached the file, which excuses a lower height after a
// restart and a mined block missing from the final chain.
bool is_save_failure(const std::string& text) {
    return text.starts_with("Error saving chain") || text.starts_with("P2P: failed to save chain");
}

// The height a line says the node's chain has reached (and saved), if any.
std::optional<std::uint64_t> height_claimed(const std::string& text) {
    // A mined line claims its own block number, an import or a switch the new height, a load the
    // loaded height; any other line claims nothing.
    if (text.starts_with("Mined block #")) return number_after(text, "Mined block #");
    if (text.starts_with("P2P: imported block #") || text.starts_with("P2P: switched to the chain of ")) {
        return number_after(text, "new height ");
    }
    if (text.starts_with("Loaded chain at height ")) return number_after(text, "Loaded chain at height ");
    return std::nullopt;
}

// Reads VmRSS, which /proc gives in kB, and converts it to bytes: 2048 kB gives 2097152. Returns 0
// when the file or the line is missing, as for a process that has ended.
std::uint64_t process_resident_bytes(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return number_after(line, "VmRSS:\t").value_or(0) * 1024;
    }
    return 0;
}

// Counts the entries of /proc/PID/fd; the first error ends the count, so a process that is gone
// gives 0 or the count reached so far.
std::size_t process_open_descriptors(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry(fmt::format("/proc/{}/fd", pid), error), end; !error && entry != end;
         entry.increment(error)) {
        ++count;
    }
    return count;
}

// A peer every miner has from the start: quiet (height 0) until armed, then
// ahead of the node it serves with a forged chain: blocks that pay the
// forger, linked to each other but never mined, above a genesis of their own.
// Where the miners refuse rewards above the schedule, the forged chain
// instead shares the start chain and goes on with a mined block that pays
// more than the schedule (a block any node without that rule takes).
class Forger {
public:
    // peer_ is built last, after the mutex and the blocks its callback reads.
    explicit Forger(bool offers_overpaid_block)
        : offers_overpaid_block_(offers_overpaid_block),
          peer_([this](const std::string& request) { return answer(request); }) {}

    std::string address() const { return peer_.address(); }
    unsigned port() const { return peer_.port(); }

    // The blocks are built at the first arm and kept, so later calls only extend them; the vector
    // index is the block height.
    void arm(std::uint64_t claimed_height) {
        std::lock_guard lock(mutex_);
        // In the overpaid mode the chain repeats the start chain's blocks and then the fixture
        // block from the overpaid fixture file, so a node with the start chain links to it.
        if (blocks_.empty() && offers_overpaid_block_) {
            blocks_ = chain_5().blocks;
            blocks_.push_back(load_fixture_block("chain_5_next_pays_million.json"));
        }
        // Otherwise one genesis differing only in its timestamp starts a chain whose every hash
        // differs from the network's.
        if (blocks_.empty()) {
            zlt_core::Block genesis = chain_5().blocks.front();
            genesis.header.timestamp += 1;  // another genesis
            blocks_.push_back(std::move(genesis));
        }
        // Adds forged blocks until index claimed_height exists: from a lone genesis, arm(9) adds
        // heights 1 to 9. Each copies the previous header and first transaction, pays the forger
        // only, links to the previous block's hash and has a nonce of 0.
        while (blocks_.size() <= claimed_height) {
            const zlt_core::Block& previous = blocks_.back();
            // Needs a previous block with at least one transaction, as front() is called on it.
            zlt_core::Block forged{.header = previous.header, .transactions = {previous.transactions.front()}};
            forged.transactions.front().outputs = {zlt_core::TxOutput{
                .value = kForgedReward, .script_pubkey = {}, .address = std::string(kForgerAddress)}};
            forged.header.height = previous.header.height + 1;
            forged.header.prev_block_hash = zlt_core::hash_block(previous);
            forged.header.merkle_root = zlt_core::compute_merkle_root(forged.transactions);
            forged.header.timestamp = previous.header.timestamp + 10;
            forged.header.nonce = 0;
            blocks_.push_back(std::move(forged));
        }
        // Only this claim limits what answer reveals; the blocks above it stay stored.
        claimed_ = claimed_height;
    }

    // With claimed_ at 0 the forger reports height 0 and refuses every block above 0, yet keeps
    // its blocks for the next arm.
    void disarm() {
        std::lock_guard lock(mutex_);
        claimed_ = 0;
    }

private:
    // Runs on the peer's thread, hence the lock shared with arm and disarm. A request that is
    // neither STATUS? nor GET_BLOCK gets an empty reply.
    std::optional<std::string> answer(const std::string& request) {
        std::lock_guard lock(mutex_);
        if (request == "STATUS?")
            return fmt::format("STATUS height={} total_mined={}\n", claimed_, claimed_ * kForgedReward);
        constexpr std::string_view kGetBlock = "GET_BLOCK height=";
        if (!request.starts_with(kGetBlock)) return std::string();
        const auto height = number_after(request, kGetBlock);
        // A block is served only at or below the claim and if built: with claimed_ 9 and ten
        // blocks, height 10 is not found; height 0 is served even after disarm once blocks exist.
        if (!height || *height > claimed_ || *height >= blocks_.size()) {
            return fmt::format("BLOCK_NOT_FOUND height={}\n", height.value_or(0));
        }
        return block_reply(*height, blocks_[*height]);
    }

    const bool offers_overpaid_block_;
    std::mutex mutex_;
    std::vector<zlt_core::Block> blocks_;  // by height
    std::uint64_t claimed_ = 0;
    // Members are destroyed in reverse order, so peer_ and its thread go before the blocks and
    // mutex that answer uses.
    FakePeer peer_;  // last: its thread calls answer()
};

// One node's setup and the soak's view of it; its three ports are picked free when the node is
// made.
struct SoakNode {
    std::string name;
    bool mining = true;
    TempDir dir;
    unsigned p2p_port = free_tcp_port();
    unsigned rpc_port = free_tcp_port();
    unsigned metrics_port = free_tcp_port();
    std::vector<std::string> peers;
    std::vector<std::string> arguments;
    std::unique_ptr<NodeProcess> process;
    // down, then starting by start_node, running once it listens, frozen while SIGSTOPped, and
    // down again after keep_lines.
    enum class State { starting, running, frozen, down } state = State::down;
    // Every run's lines; the last entry is the current run's once it ends.
    std::vector<std::vector<TimedLine>> earlier_out;
    std::vector<std::vector<TimedLine>> earlier_err;
    // The last height read over RPC in this run, and how many lines the node had printed by then.
    std::optional<std::uint64_t> last_height;
    std::size_t lines_at_last_height = 0;
    // The loaded height is checked against the runs before this one.
    bool loaded_height_checked = true;
};

// Drives the whole soak from one thread; the relays and forgers answer on their own.
class Soak {
public:
    // Only the seed is copied into the report at once; the rest is filled in as the run goes.
    explicit Soak(const SoakOptions& options) : options_(options) { report_.seed = options.seed; }

    SoakReport run();

private:
    // Used to stamp messages and violations with the time since the nodes were first started.
    double seconds_since_start() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
    void violation(std::string_view invariant, const std::string& node, const std::string& what);
    void say(const std::string& text) const;

    void build_network();
    void start_node(SoakNode& node, std::vector<std::string> launcher = {});
    void stop_node(SoakNode& node);  // SIGTERM, and a wait for the end
    void signal_stop(SoakNode& node);
    void await_stop(SoakNode& node);
    void kill_node(SoakNode& node);
    void keep_lines(SoakNode& node);
    void promote_started_nodes();

    void begin(const Fault& fault);
    void later(Clock::duration after, std::function<void()> action);
    void run_due_actions();
    void set_partition(const std::set<std::size_t>& side, bool cut);

    void check_all();
    void check_info(SoakNode& node);
    void check_height(SoakNode& node);
    void check_forged(SoakNode& node);
    void check_metrics(SoakNode& node);
    void check_resources(SoakNode& node);
    void check_heal_agreement();

    std::optional<std::uint64_t> status_height(const SoakNode& node) const;
    std::optional<std::string> block_at(const SoakNode& node, std::uint64_t height) const;
    std::optional<std::string> tip_block(const SoakNode& node) const;
    bool miners_hold_one_block_at(std::uint64_t height) const;
    enum class Agreement { one_chain, tie, apart };
    std::pair<Agreement, std::string> agreement_at_least(std::uint64_t height) const;
    std::uint64_t highest_miner() const;
    void finish();
    void account_for_mined_blocks(const std::vector<zlt_core::Chain>& final_chains);
    void keep_chain_files();

    // A copy, so the caller's options need not outlive the soak.
    SoakOptions options_;
    SoakReport report_;
    Clock::time_point started_;
    TempDir files_;
    // Initialised after files_, which is declared just above it, as members are built in
    // declaration order.
    const std::filesystem::path genesis_file_ = files_ / "genesis.json";
    // Declared before the nodes, which go first.
    std::vector<std::unique_ptr<Forger>> forgers_;
    // relay_of_[from][to] carries from's connections to to's P2P port, so cutting it cuts one
    // direction only.
    std::vector<std::vector<std::unique_ptr<DelayRelay>>> relay_of_;  // [from][to], miners only
    // The follower's only path to the network, toward node 0; no fault touches it.
    std::unique_ptr<DelayRelay> follower_relay_;
    std::vector<std::unique_ptr<SoakNode>> nodes_;  // the miners, then the follower
    // Undo actions by due time; actions due at one time run in the order they were queued.
    std::multimap<Clock::time_point, std::function<void()>> actions_;
    // When a partition was healed and the highest miner's height then; check_heal_agreement times
    // how long until all miners share a block at that height.
    struct PendingHeal {
        Clock::time_point healed;
        std::uint64_t height;
    };
    std::optional<PendingHeal> pending_heal_;
};

// Prints only in verbose mode, flushing so lines show up at once while the nodes run.
void Soak::say(const std::string& text) const {
    if (!options_.verbose) return;
    std::printf("[%7.1f s] %s\n", seconds_since_start(), text.c_str());
    std::fflush(stdout);
}

// The last lines a node printed in its last run, for a violation's text.
std::string last_lines(const SoakNode& node) {
    // Needs at least one finished run, as it reads the last entries of earlier_out and
    // earlier_err; shows up to four lines of each stream.
    constexpr std::size_t kShown = 4;
    std::string text;
    for (const auto* lines : {&node.earlier_out.back(), &node.earlier_err.back()}) {
        const std::size_t from = lines->size() > kShown ? lines->size() - kShown : 0;
        for (std::size_t at = from; at < lines->size(); ++at) text += "\n    | " + (*lines)[at].text;
    }
    return text;
}

// Every violation is counted under its invariant, printed when verbose, and kept in full in the
// report.
void Soak::violation(std::string_view invariant, const std::string& node, const std::string& what) {
    SoakViolation found{seconds_since_start(), std::string(invariant), node, what};
    ++report_.violations_by_invariant[found.invariant];
    say(fmt::format("VIOLATION seed {} {}: {}: {}", options_.seed, node, invariant, what));
    report_.violations.push_back(std::move(found));
}

void Soak::build_network() {
    // The network's first block, as GET /block/0 answers it: every miner's chain starts with it.
    write_file(genesis_file_, zlt_core::to_json_compact(chain_5().blocks.front()));
    // The bound is inclusive so the loop also makes the follower, at index kMiners.
    for (std::size_t index = 0; index <= kMiners; ++index) {
        auto node = std::make_unique<SoakNode>();
        node->name = index < kMiners ? fmt::format("node {}", index) : "follower";
        node->mining = index < kMiners;
        std::filesystem::copy_file(fixture_path(kStartChain), node->dir / "chain.json");
        nodes_.push_back(std::move(node));
    }
    // The nodes' ports are chosen free but not yet bound: a relay or a fake
    // peer listening on any port could take one of them, and is made anew.
    std::set<unsigned> node_ports;
    // Holds all eighteen node ports, three for each of the six nodes.
    for (const auto& node : nodes_) node_ports.insert({node->p2p_port, node->rpc_port, node->metrics_port});
    // Remakes a relay or forger whose port is one of the nodes' ports, up to ten more times.
    const auto clear_of_nodes = [&]<class Made>(const std::function<std::unique_ptr<Made>()>& make) {
        auto made = make();
        for (int attempt = 0; attempt < 10 && node_ports.contains(made->port()); ++attempt) made = make();
        return made;
    };
    const auto relay_to = [&](unsigned port) {
        return clear_of_nodes(std::function<std::unique_ptr<DelayRelay>()>(
            [&] { return std::make_unique<DelayRelay>(loopback(port), options_.link_delay); }));
    };
    relay_of_.resize(kMiners);
    for (std::size_t from = 0; from < kMiners; ++from) {
        // Each miner has a forger of its own, so a forged_blocks fault on one miner arms only its
        // forger.
        forgers_.push_back(clear_of_nodes(std::function<std::unique_ptr<Forger>()>(
            [] { return std::make_unique<Forger>(soak_refuses_overpaid_blocks()); })));
        relay_of_[from].resize(kMiners);
        SoakNode& node = *nodes_[from];
        for (std::size_t to = 0; to < kMiners; ++to) {
            if (to == from) continue;
            relay_of_[from][to] = relay_to(nodes_[to]->p2p_port);
            node.peers.push_back(relay_of_[from][to]->address());
        }
        // The forger comes after the relays in the miner's peer list.
        node.peers.push_back(forgers_[from]->address());
        // Only the miners get the metrics port and a coinbase address of their own; the follower
        // keeps empty arguments.
        node.arguments = soak_miner_arguments(genesis_file_.string());
        node.arguments.insert(node.arguments.end(), {"--metrics-bind", loopback(node.metrics_port),
                                                     "--coinbase-address", fmt::format("zlt1soakminer{}", from)});
    }
    follower_relay_ = relay_to(nodes_[0]->p2p_port);
    nodes_[kMiners]->peers = {follower_relay_->address()};
}

// A new process starts out starting; the height history is cleared so the first check_height of
// the run compares nothing.
void Soak::start_node(SoakNode& node, std::vector<std::string> launcher) {
    node.process = std::make_unique<NodeProcess>(NodeOptions{.data_dir = node.dir.path(),
                                                             .mining = node.mining,
                                                             .peers = node.peers,
                                                             .p2p_bind = loopback(node.p2p_port),
                                                             .rpc_bind = loopback(node.rpc_port),
                                                             .extra_arguments = node.arguments,
                                                             .launcher = std::move(launcher)});
    node.state = SoakNode::State::starting;
    node.last_height.reset();
    node.lines_at_last_height = 0;
}

// Takes both streams' lines before the process object is dropped, so earlier_out and earlier_err
// gain one entry per run.
void Soak::keep_lines(SoakNode& node) {
    node.earlier_out.push_back(node.process->timed_lines(Stream::out));
    node.earlier_err.push_back(node.process->timed_lines(Stream::err));
    node.process.reset();
    node.state = SoakNode::State::down;
    node.loaded_height_checked = false;
}

// Ends the process without a clean stop and keeps its lines; no exit status is checked.
void Soak::kill_node(SoakNode& node) {
    if (!node.process) return;
    node.process->kill();
    keep_lines(node);
}

// Signals and waits in one step; finish signals every node before waiting on any.
void Soak::stop_node(SoakNode& node) {
    if (!node.process) return;
    signal_stop(node);
    await_stop(node);
}

// A stopped process holds SIGTERM pending until it is continued, so a frozen node is sent SIGCONT
// first.
void Soak::signal_stop(SoakNode& node) {
    if (!node.process) return;
    if (node.state == SoakNode::State::frozen) ::kill(node.process->pid(), SIGCONT);
    ::kill(node.process->pid(), SIGTERM);
}

// wait_exit gives no status if the process still runs after kStopLimit; that or a nonzero status
// is a violation, and the process is then killed.
void Soak::await_stop(SoakNode& node) {
    if (!node.process) return;
    const auto status = node.process->wait_exit(kStopLimit);
    if (status != 0) {
        violation(invariant::clean_stop, node.name,
                  status ? fmt::format("status {}: {}", *status, node.process->text(Stream::err))
                         : "still running after SIGTERM");
        node.process->kill();
    }
    keep_lines(node);
}

// A node counts as running once it listens; then its loaded height is
// checked against the heights its earlier runs' lines claimed were saved.
void Soak::promote_started_nodes() {
    for (auto& owned : nodes_) {
        SoakNode& node = *owned;
        if (node.state != SoakNode::State::starting) continue;
        // A zero wait turns both calls into polls, so a slow start never holds up the loop.
        if (!node.process->wait_until_listening(0ms)) {
            // A node that exits while starting is recorded and restarted at once.
            if (const auto status = node.process->wait_exit(0ms)) {
                violation(
                    invariant::clean_stop, node.name,
                    fmt::format("ended with status {} while starting: {}", *status, node.process->text(Stream::err)));
                keep_lines(node);
                start_node(node);
            }
            continue;
        }
        node.state = SoakNode::State::running;
        if (node.loaded_height_checked) continue;
        node.loaded_height_checked = true;
        // The node's first lines are expected to carry its loaded height; without that line
        // nothing is checked.
        const auto loaded = node.process->wait_for_line(Stream::out, "Loaded chain at height ", 0ms);
        if (!loaded) continue;
        const std::uint64_t height = number_after(*loaded, "Loaded chain at height ").value_or(0);
        const auto& before = node.earlier_out.back();
        const auto& before_err = node.earlier_err.back();
        std::uint64_t claimed = 0;
        // The highest height any line of the last run claimed, whatever its kind.
        for (const auto& line : before) claimed = std::max(claimed, height_claimed(line.text).value_or(0));
        const bool failures =
            std::ranges::any_of(before_err, [](const TimedLine& l) { return is_save_failure(l.text); });
        // Example: the last run logged "Mined block #42" and the node now loads height 40; that is
        // a violation unless the last run's stderr holds a failed save.
        if (height < claimed && !failures) {
            violation(invariant::height, node.name,
                      fmt::format("restarted at height {}, its last run's lines reached {}", height, claimed));
        }
    }
}

// Due times are measured from now, so an action queued by another runs that long after the first.
void Soak::later(Clock::duration after, std::function<void()> action) {
    actions_.emplace(Clock::now() + after, std::move(action));
}

// Each action is moved out and erased before it runs, so it may queue further actions without
// upsetting the loop.
void Soak::run_due_actions() {
    while (!actions_.empty() && actions_.begin()->first <= Clock::now()) {
        auto action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        action();
    }
}

// Cuts or restores every miner link between the side and the rest, in both directions. Example:
// side {0, 1} cuts 0 to 2, 3, 4, 1 to 2, 3, 4 and the reverse, but not 0 to 1 or 2 to 4.
void Soak::set_partition(const std::set<std::size_t>& side, bool cut) {
    for (std::size_t from = 0; from < kMiners; ++from) {
        for (std::size_t to = 0; to < kMiners; ++to) {
            if (from == to || side.contains(from) == side.contains(to)) continue;
            if (cut) {
                relay_of_[from][to]->cut();
            } else {
                relay_of_[from][to]->restore();
            }
        }
    }
}

// Every fault is counted under its kind as it begins, even one that then does nothing, such as a
// freeze of a node that is not running.
void Soak::begin(const Fault& fault) {
    ++report_.faults_by_kind[std::string(fault_name(fault.kind))];
    say(fmt::format("fault: {}", describe(fault)));
    SoakNode& node = *nodes_[fault.node];
    switch (fault.kind) {
        case FaultKind::kill:
            kill_node(node);
            // The lambdas hold the node by reference; nodes_ owns each node through a unique_ptr,
            // so its address stays fixed.
            later(fault.lasts, [this, &node] { start_node(node); });
            break;
        case FaultKind::freeze:
            if (node.state != SoakNode::State::running) break;
            ::kill(node.process->pid(), SIGSTOP);
            node.state = SoakNode::State::frozen;
            // On undo the next check_height starts afresh rather than comparing with the height
            // from before the freeze.
            later(fault.lasts, [this, &node] {
                ::kill(node.process->pid(), SIGCONT);
                node.state = SoakNode::State::running;
                node.last_height.reset();
            });
            break;
        case FaultKind::partition:
            set_partition(fault.side, true);
            // A new partition before the last heal reached agreement drops that heal and counts it
            // as not agreed.
            if (pending_heal_) ++report_.heals_not_agreed;
            pending_heal_.reset();
            later(fault.lasts, [this, side = fault.side] {
                set_partition(side, false);
                // The heal is timed from here, against the highest height any running miner
                // reports at that moment.
                pending_heal_ = PendingHeal{Clock::now(), highest_miner()};
            });
            break;
        case FaultKind::slow_link:
            // Slows one direction only; the undo goes back to the soak's usual delay, not to any
            // delay set since.
            relay_of_[fault.node][fault.other]->set_delay(fault.delay);
            later(fault.lasts, [this, fault] { relay_of_[fault.node][fault.other]->set_delay(options_.link_delay); });
            break;
        // The relay breaks a line itself, so nothing is queued to undo it.
        case FaultKind::broken_line: relay_of_[fault.node][fault.other]->break_within_next_line(); break;
        case FaultKind::file_size_limit: {
            stop_node(node);
            std::error_code error;
            const auto size = std::filesystem::file_size(node.dir / "chain.json", error);
            // The restart runs under prlimit with a file size limit just above the current chain
            // file: a 120000-byte file and a slack of 500 give --fsize=120500, so a save that
            // grows the file past that fails.
            start_node(node, {"/usr/bin/prlimit", fmt::format("--fsize={}", size + fault.file_size_slack), "--"});
            later(fault.lasts, [this, &node] {
                stop_node(node);
                start_node(node);
            });
            break;
        }
        case FaultKind::forged_blocks: {
            // The forger claims three blocks above the node's last height, and at least nine: last
            // height 20 gives arm(23), no height yet gives arm(9).
            const std::uint64_t height = std::max<std::uint64_t>(node.last_height.value_or(0), 6);
            forgers_[fault.node]->arm(height + 3);
            later(fault.lasts, [this, at = fault.node] { forgers_[at]->disarm(); });
            break;
        }
    }
}

// Reads the number after "height": in the /status body; no answer gives no height.
std::optional<std::uint64_t> Soak::status_height(const SoakNode& node) const {
    const auto body = body_of(http_exchange(node.rpc_port, "GET /status HTTP/1.1\r\n\r\n"));
    return body ? number_after(*body, "\"height\":") : std::nullopt;
}

std::optional<std::string> Soak::block_at(const SoakNode& node, std::uint64_t height) const {
    return body_of(http_exchange(node.rpc_port, fmt::format("GET /block/{} HTTP/1.1\r\n\r\n", height)));
}

std::optional<std::string> Soak::tip_block(const SoakNode& node) const {
    return body_of(http_exchange(node.rpc_port, "GET /block/latest HTTP/1.1\r\n\r\n"));
}

// Miners not running are skipped and an unanswered status counts as 0.
std::uint64_t Soak::highest_miner() const {
    std::uint64_t highest = 0;
    for (std::size_t index = 0; index < kMiners; ++index) {
        if (nodes_[index]->state != SoakNode::State::running) continue;
        highest = std::max(highest, status_height(*nodes_[index]).value_or(0));
    }
    return highest;
}

// One chain: every miner holds the same block at the lowest of their tips,
// which is at least `height`. A tie: every miner at one height, at least
// `height`, on different tips. Also gives the heights seen.
std::pair<Soak::Agreement, std::string> Soak::agreement_at_least(std::uint64_t height) const {
    // Example with height 30: heights 30 31 30 30 32 give lowest 30; one block at 30 on all miners
    // is one chain, else the heights differ and it is apart. Heights all 31 with different blocks
    // make a tie.
    std::vector<std::uint64_t> heights;
    std::string seen;
    for (std::size_t index = 0; index < kMiners; ++index) {
        const auto answer = status_height(*nodes_[index]);
        if (!answer) return {Agreement::apart, seen + " (a miner did not answer)"};
        heights.push_back(*answer);
        seen += fmt::format(" {}", *answer);
    }
    const std::uint64_t lowest = std::ranges::min(heights);
    if (lowest < height) return {Agreement::apart, seen};
    if (miners_hold_one_block_at(lowest)) return {Agreement::one_chain, seen};
    return {lowest == std::ranges::max(heights) ? Agreement::tie : Agreement::apart, seen};
}

// Every miner that answers holds one and the same block at `height`.
bool Soak::miners_hold_one_block_at(std::uint64_t height) const {
    std::optional<std::string> first;
    for (std::size_t index = 0; index < kMiners; ++index) {
        if (nodes_[index]->state != SoakNode::State::running) return false;
        const auto block = block_at(*nodes_[index], height);
        if (!block || (first && *block != *first)) return false;
        first = block;
    }
    return true;
}

// Runs the info command on the node's data directory, even while the node runs or is down; it
// needs status 0, a "Current height: " line and an empty stderr.
void Soak::check_info(SoakNode& node) {
    const RunResult info = run_zeltad({"--data-dir", node.dir.path().string(), "info"}, {}, 60s);
    if (info.status != 0 || !info.out.contains("Current height: ") || !info.err.empty()) {
        violation(invariant::info_loads, node.name, fmt::format("status {}: {}{}", info.status, info.out, info.err));
    }
}

// Compares with the height read in this run's last check; only lines printed since then may excuse
// a drop.
void Soak::check_height(SoakNode& node) {
    const auto height = status_height(node);
    if (!height) return;  // between two checks the node may have been struck
    const auto lines = node.process->timed_lines(Stream::out);
    // Example: the last check read 50, this one reads 47; a switch line since then replacing at
    // most kReorgDepth blocks excuses it, otherwise it is a violation.
    if (node.last_height && *height < *node.last_height) {
        const bool switched = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(node.lines_at_last_height),
                                          lines.end(), [](const TimedLine& line) {
                                              const auto found = read_switch(line.text);
                                              return found && found->replaced <= kReorgDepth;
                                          });
        if (!switched) {
            violation(invariant::height, node.name,
                      fmt::format("height {} after {}, and no switch was logged", *height, *node.last_height));
        }
    }
    node.last_height = height;
    node.lines_at_last_height = lines.size();
}

void Soak::check_forged(SoakNode& node) {
    // The overpaid address is checked on every node too, for the case where the forger offers the
    // overpaid block.
    for (const std::string_view address : {kForgerAddress, kOverpaidAddress}) {
        const auto body =
            body_of(http_exchange(node.rpc_port, fmt::format("GET /balance/{} HTTP/1.1\r\n\r\n", address)));
        const auto balance = body ? number_after(*body, "\"balance\":") : std::nullopt;
        if (balance && *balance != 0) {
            violation(invariant::forged, node.name, fmt::format("{} holds {} ZLT", address, *balance));
        }
    }
}

// The page is read between two status answers and two looks at the lines;
// a block that arrives meanwhile makes the look inconclusive, and it is
// taken again (three times at most).
void Soak::check_metrics(SoakNode& node) {
    std::string last_difference;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(150ms);
        const auto before = status_height(node);
        const std::string response = http_exchange(node.metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
        const auto after = status_height(node);
        const auto body = body_of(response);
        if (!before || !after || !body) return;  // struck meanwhile
        const MetricsPage page = read_metrics_page(*body);
        const auto lines = node.process->timed_lines(Stream::out);
        const auto err_lines = node.process->timed_lines(Stream::err);
        double mined = 0;
        double imported = 0;
        for (const TimedLine& line : lines) {
            if (starts_with(line, "Mined block #")) ++mined;
            if (starts_with(line, "P2P: imported block #")) ++imported;
            if (const auto found = read_switch(line.text)) imported += double(found->new_height - found->shared);
        }
        const bool save_failed =
            std::ranges::any_of(err_lines, [](const TimedLine& l) { return is_save_failure(l.text); });
        // A missing metric reads as -1, which no count from the lines can equal.
        const double height = page.value("zelta_chain_height").value_or(-1);
        const double page_mined = page.value("zelta_blocks_mined_total").value_or(-1);
        const double page_imported = page.value("zelta_blocks_imported_total").value_or(-1);
        // The page's height must lie between the two status heights taken around it, since a block
        // may land between the reads.
        const bool height_agrees = double(*before) <= height && height <= double(*after);
        // A block imported while its save failed is counted but has no "imported" line.
        const bool imported_agrees = page_imported == imported || (save_failed && page_imported > imported);
        if (height_agrees && page_mined == mined && imported_agrees) return;
        last_difference =
            fmt::format("page: height {} mined {} imported {}; status: height {} to {}; lines: mined {} imported {}",
                        height, page_mined, page_imported, *before, *after, mined, imported);
    }
    violation(invariant::metrics, node.name, last_difference);
}

// Runs on any node with a process, frozen or starting ones included.
void Soak::check_resources(SoakNode& node) {
    const pid_t pid = node.process->pid();
    const std::uint64_t resident = process_resident_bytes(pid);
    const std::size_t descriptors = process_open_descriptors(pid);
    if (resident > options_.resident_bytes_bound) {
        violation(
            invariant::resources, node.name,
            fmt::format("resident memory {} MiB over {} MiB", resident >> 20, options_.resident_bytes_bound >> 20));
    }
    if (descriptors > options_.open_descriptors_bound) {
        violation(invariant::resources, node.name,
                  fmt::format("{} open descriptors over {}", descriptors, options_.open_descriptors_bound));
    }
}

// Called about once a second until all miners hold one block at the healed height; the time since
// the heal is then kept and the heal cleared.
void Soak::check_heal_agreement() {
    if (!pending_heal_) return;
    if (!miners_hold_one_block_at(pending_heal_->height)) return;
    report_.heal_agreement_seconds.push_back(
        std::chrono::duration<double>(Clock::now() - pending_heal_->healed).count());
    say(fmt::format("the miners agree at height {}, {:.1f} s after the heal", pending_heal_->height,
                    report_.heal_agreement_seconds.back()));
    pending_heal_.reset();
}

// Info runs on every node, up or down; resources need a process; the height, forged and metrics
// checks need a running node, and metrics only a miner.
void Soak::check_all() {
    for (auto& owned : nodes_) {
        SoakNode& node = *owned;
        check_info(node);
        if (!node.process) continue;
        check_resources(node);
        if (node.state != SoakNode::State::running) continue;
        check_height(node);
        check_forged(node);
        if (node.mining) check_metrics(node);
    }
    check_heal_agreement();
}

// The report comes back early, with no finish, if a node fails its first start.
SoakReport Soak::run() {
    for (const auto name : invariant::all) report_.violations_by_invariant[std::string(name)] = 0;
    build_network();
    started_ = Clock::now();
    say(fmt::format("seed {}: {} miners ({}) and a sync-only follower", options_.seed, kMiners,
                    fmt::join(soak_miner_arguments(genesis_file_.string()), " ")));
    for (auto& node : nodes_) start_node(*node);
    for (auto& node : nodes_) {
        if (!node->process->wait_until_listening(kStartLimit)) {
            violation(invariant::clean_stop, node->name, "did not start: " + node->process->text(Stream::err));
            return report_;
        }
        node->state = SoakNode::State::running;
    }

    const std::vector<Fault> faults =
        draw_fault_schedule(options_.seed, {.nodes = kMiners, .length = options_.fault_time});
    say(fmt::format("seed {}: {} faults drawn", options_.seed, faults.size()));
    // Fault times count from after the calm start, so the network has mined for kCalmStart first.
    const Clock::time_point faults_begin = Clock::now() + kCalmStart;
    std::size_t next_fault = 0;
    Clock::time_point next_check = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        while (next_fault < faults.size() && faults_begin + faults[next_fault].at <= now) begin(faults[next_fault++]);
        run_due_actions();
        promote_started_nodes();
        if (Clock::now() >= next_check) {
            check_all();
            next_check = Clock::now() + 1s;
        }
        const bool all_running =
            std::ranges::all_of(nodes_, [](const auto& node) { return node->state == SoakNode::State::running; });
        // Ends once every fault has begun, every undo has run and all nodes are running again.
        if (next_fault == faults.size() && actions_.empty() && all_running) break;
        // Past the fault time plus kFaultsOverrun the loop gives up with an agreement violation.
        if (now > faults_begin + options_.fault_time + kFaultsOverrun) {
            violation(invariant::agreement, "network", "the faults were not undone in time");
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    finish();
    return report_;
}

// Chains agree on what their headers commit to. An output's address is in no
// hash, so two miners that search one tip in the same second build the same
// header and find the same nonce, each paying itself: their blocks share a
// header hash, link alike and differ only in the payee. The report counts them.
bool same_header(const zlt_core::Block& left, const zlt_core::Block& right) { return left.header == right.header; }

void Soak::finish() {
    // The faults are over: within the bound, the miners hold one chain (up
    // to the lowest of their tips, at least as high as the highest now), or
    // stand all at one height on tips of their own: chains of equal height
    // never replace each other, so such a tie lasts until the next block.
    const auto faults_over = Clock::now();
    // The target height is taken once; agreement must reach at least this high.
    const std::uint64_t height = highest_miner();
    say(fmt::format("faults over; the highest miner is at {}", height));
    Agreement agreement = Agreement::apart;
    std::string heights;
    // An apart result never erases an earlier tie, and a tie still waits for one chain until the
    // bound runs out.
    while (agreement != Agreement::one_chain && Clock::now() - faults_over < options_.agreement_bound) {
        const auto [now, seen] = agreement_at_least(height);
        if (now != Agreement::apart) agreement = now;
        heights = seen;
        if (agreement != Agreement::one_chain) std::this_thread::sleep_for(250ms);
    }
    const double took = std::chrono::duration<double>(Clock::now() - faults_over).count();
    if (agreement == Agreement::one_chain) {
        report_.agreement_after_faults_seconds = took;
        say(fmt::format("the miners hold one chain {:.1f} s after the faults", took));
    } else if (agreement == Agreement::tie) {
        report_.tie_after_faults = true;
        say("the miners stand at one height on tips of their own (a tie the next block settles)");
    } else {
        violation(invariant::agreement, "network",
                  fmt::format("the miners neither hold one chain from height {} nor stand at one height {} s "
                              "after the faults; heights{}",
                              height, options_.agreement_bound.count(), heights));
    }
    check_all();
    // A heal still not agreed at the end counts as not agreed.
    if (pending_heal_) ++report_.heals_not_agreed;
    pending_heal_.reset();

    // The miners stop at a moment they hold one tip, when one comes: then
    // their files must hold one chain up to it.
    std::optional<std::uint64_t> settled_height;
    const auto settling = Clock::now();
    // Compares the /block/latest bodies of all miners; any miner that does not answer means no
    // common tip this round.
    while (Clock::now() - settling < kOneTipWait) {
        std::optional<std::string> first;
        bool same = true;
        for (std::size_t index = 0; index < kMiners && same; ++index) {
            const auto tip = tip_block(*nodes_[index]);
            same = tip && (!first || *tip == *first);
            first = tip;
        }
        if (same) {
            // The settled height comes from the common tip's body.
            settled_height = number_after(*first, "\"height\":").value_or(0);
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    if (settled_height) {
        report_.stopped_on_one_tip = true;
        say(fmt::format("the miners hold one tip at height {}; stopping", *settled_height));
    } else {
        say("the miners stand on tips of their own (a tie no block settled); stopping");
    }
    // Every node gets SIGTERM before any wait, so all stop at about the same time.
    for (auto& node : nodes_) signal_stop(*node);
    for (auto& node : nodes_) await_stop(*node);
    report_.ran_seconds = seconds_since_start();

    // Each chain file, read as info does and as the node does.
    std::vector<zlt_core::Chain> chains;
    for (auto& node : nodes_) {
        check_info(*node);
        // A file that does not load is a violation and counts as an empty chain, so chains keeps
        // one entry per node in nodes_ order.
        auto chain = zlt_node::load_chain((node->dir / "chain.json").string());
        if (!chain) {
            violation(invariant::info_loads, node->name, chain.error());
            chain = zlt_core::Chain{};
        }
        // Only the first transaction's outputs are read, as that is where a forged or overpaid
        // block pays.
        for (const auto& block : chain->blocks) {
            for (const auto& output :
                 block.transactions.empty() ? std::vector<zlt_core::TxOutput>{} : block.transactions.front().outputs) {
                if (output.address == kForgerAddress || output.address == kOverpaidAddress) {
                    violation(invariant::forged, node->name,
                              fmt::format("block {} pays {} to {}", block.header.height, output.value, output.address));
                }
            }
        }
        chains.push_back(*std::move(chain));
    }
    // The longest chain among the miners only, the follower excluded; with equal lengths the first
    // such miner is taken.
    const auto longest = std::ranges::max_element(chains.begin(), chains.begin() + kMiners, {},
                                                  [](const zlt_core::Chain& chain) { return chain.blocks.size(); });
    const zlt_core::Chain& final_chain = *longest;
    report_.final_height = final_chain.tip_height();
    for (std::size_t index = 0; index < kMiners; ++index) {
        const auto& blocks = chains[index].blocks;
        // differs is the first height whose header differs from the final chain's, or the shorter
        // length if none does.
        const std::size_t shared = std::min(blocks.size(), final_chain.blocks.size());
        const std::size_t differs =
            static_cast<std::size_t>(std::mismatch(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(shared),
                                                   final_chain.blocks.begin(), same_header)
                                         .first -
                                     blocks.begin());
        // Below differs the headers match, so a block that still differs pays another address.
        for (std::size_t height = 0; height < differs; ++height) {
            if (blocks[height] != final_chain.blocks[height]) ++report_.same_header_other_payee;
        }
        // Blocks mined after the miners last agreed may differ above that tip.
        if (settled_height && differs <= *settled_height) {
            violation(invariant::agreement, nodes_[index]->name,
                      fmt::format("stopped with a chain of height {} that leaves the final one ({} of {}) at "
                                  "height {}, below the tip {} the miners held at once",
                                  chains[index].tip_height(), final_chain.tip_height(),
                                  nodes_[static_cast<std::size_t>(longest - chains.begin())]->name, differs,
                                  *settled_height) +
                          last_lines(*nodes_[index]));
        }
    }
    // The follower is measured but never judged: it counts how far its headers run along the final
    // chain.
    const auto& follower = chains[kMiners].blocks;
    report_.follower_height = chains[kMiners].tip_height();
    for (std::size_t height = 0; height < std::min(follower.size(), final_chain.blocks.size()); ++height) {
        if (!same_header(follower[height], final_chain.blocks[height])) break;
        report_.follower_on_final_chain_up_to = height;
    }
    account_for_mined_blocks(chains);
    // Chain files are copied out only when something broke.
    if (!report_.violations.empty()) keep_chain_files();
}

// The chain files of a run with a violation, kept for a look after the run.
void Soak::keep_chain_files() {
    // The folder is named by seed and process id; errors in making it or copying into it are
    // ignored.
    const auto kept =
        std::filesystem::temp_directory_path() / fmt::format("network-soak-{}-{}", options_.seed, ::getpid());
    std::error_code error;
    std::filesystem::create_directories(kept, error);
    for (const auto& node : nodes_) {
        std::string name = node->name;
        std::ranges::replace(name, ' ', '-');
        std::filesystem::copy_file(node->dir / "chain.json", kept / (name + ".json"), error);
    }
    report_.kept_files = kept.string();
}

// Every "Mined block" line: its block is on its miner's chain at the end,
// or the miner logged a switch below it afterwards, or a failed save
// afterwards in the same run.
void Soak::account_for_mined_blocks(const std::vector<zlt_core::Chain>& final_chains) {
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
        const SoakNode& node = *nodes_[index];
        std::set<std::string> kept;
        for (const auto& block : final_chains[index].blocks) {
            kept.insert(zlt_node::format_hash_bytes(zlt_core::hash_block(block)));
        }
        for (std::size_t run = 0; run < node.earlier_out.size(); ++run) {
            for (const TimedLine& line : node.earlier_out[run]) {
                // Replaced and refused blocks are totalled over every node and run, apart from the
                // per-block accounting below.
                if (const auto found = read_switch(line.text)) report_.blocks_replaced += found->replaced;
            }
            for (const TimedLine& line : node.earlier_err[run]) {
                if (line.text.starts_with("P2P: rejected block #")) ++report_.blocks_refused;
            }
        }
        for (std::size_t run = 0; run < node.earlier_out.size(); ++run) {
            for (const TimedLine& line : node.earlier_out[run]) {
                if (!starts_with(line, "Mined block #")) continue;
                ++report_.blocks_mined;
                const std::size_t hash_at = line.text.find("hash: ");
                const std::string hash = hash_at == std::string::npos ? "" : line.text.substr(hash_at + 6);
                if (kept.contains(hash)) continue;
                const std::uint64_t height = number_after(line.text, "Mined block #").value_or(0);
                // A failed save in the same run excuses the block if it came at most one second
                // before the mined line, or after it.
                bool explained = std::ranges::any_of(node.earlier_err[run], [&](const TimedLine& err) {
                    // Read from another pipe: its line may be read a little before.
                    return err.arrived + 1s >= line.arrived && is_save_failure(err.text);
                });
                // A switch in the same or a later run, no earlier than the line, whose shared
                // height lies below the block excuses it: mined #42 and a later switch at height
                // 40 replaced it.
                for (std::size_t later_run = run; later_run < node.earlier_out.size() && !explained; ++later_run) {
                    explained = std::ranges::any_of(node.earlier_out[later_run], [&](const TimedLine& other) {
                        const auto found = read_switch(other.text);
                        return other.arrived >= line.arrived && found && found->shared < height;
                    });
                }
                if (!explained) {
                    violation(invariant::mined, node.name,
                              fmt::format("block #{} {} left its miner's chain and no line says why", height, hash));
                }
            }
        }
    }
}

}  // namespace

// Whether the miners refuse overpaid blocks is read from their own arguments, so the forgers
// follow any change to them.
bool soak_refuses_overpaid_blocks() {
    const std::vector<std::string> arguments = soak_miner_arguments("genesis.json");
    return std::ranges::find(arguments, "--strict-blocks") != arguments.end();
}

// Every miner gets these same arguments; only its genesis file path varies.
std::vector<std::string> soak_miner_arguments(const std::string& genesis_file) {
    return {
        "--genesis",       genesis_file, "--strict-blocks",  "--announce", "--reorg-depth", std::to_string(kReorgDepth),
        "--sync-interval", "2",          "--mining-threads", "1"};
}

// One Soak per call, so every run starts from new nodes, ports and files.
SoakReport run_network_soak(const SoakOptions& options) { return Soak(options).run(); }

void print_soak_report(const SoakReport& report, std::FILE* to) {
    std::fprintf(to, "network soak, seed %llu, %.0f s\n", static_cast<unsigned long long>(report.seed),
                 report.ran_seconds);
    std::fprintf(to, "faults:");
    for (const auto& [kind, count] : report.faults_by_kind) std::fprintf(to, " %s %d;", kind.c_str(), count);
    std::fprintf(to, "\n");
    auto times = report.heal_agreement_seconds;
    if (times.empty()) {
        std::fprintf(to, "time to agree after a heal: no heal measured");
    } else {
        std::ranges::sort(times);
        // The median is the element at size / 2 of the sorted times, the upper middle for an even
        // count: 1, 2, 3, 4 s gives 3.0 s.
        std::fprintf(to, "time to agree after a heal: median %.1f s, worst %.1f s (%zu heals)", times[times.size() / 2],
                     times.back(), times.size());
    }
    std::fprintf(to, ", %d heals overtaken by the next partition\n", report.heals_not_agreed);
    if (report.agreement_after_faults_seconds) {
        std::fprintf(to, "one chain %.1f s after the last fault\n", *report.agreement_after_faults_seconds);
    } else if (report.tie_after_faults) {
        std::fprintf(to, "after the last fault: a tie at one height, settled by the next block\n");
    }
    std::fprintf(to, "blocks: mined %d, replaced %llu, refused %d; final height %llu, %s\n", report.blocks_mined,
                 static_cast<unsigned long long>(report.blocks_replaced), report.blocks_refused,
                 static_cast<unsigned long long>(report.final_height),
                 report.stopped_on_one_tip ? "stopped on one tip" : "stopped on a tie");
    std::fprintf(to, "blocks whose header the final chain holds with another payee: %d\n",
                 report.same_header_other_payee);
    std::fprintf(to, "follower (no fork choice): height %llu, on the final chain up to %llu\n",
                 static_cast<unsigned long long>(report.follower_height),
                 static_cast<unsigned long long>(report.follower_on_final_chain_up_to));
    if (!report.kept_files.empty()) std::fprintf(to, "chain files kept in %s\n", report.kept_files.c_str());
    std::fprintf(to, "invariants (violations):\n");
    // Every invariant is listed with its count, as run set each to zero first.
    for (const auto& [name, count] : report.violations_by_invariant)
        std::fprintf(to, "  %4d  %s\n", count, name.c_str());
    for (const auto& found : report.violations) {
        std::fprintf(to, "  at %.1f s, %s, seed %llu: %s: %s\n", found.at_seconds, found.node.c_str(),
                     static_cast<unsigned long long>(report.seed), found.invariant.c_str(), found.what.c_str());
    }
    std::fflush(to);
}

}  // namespace zlt_test
