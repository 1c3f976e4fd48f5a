/*
 * Tests the node program's command-line parser: parse_cli takes a program name and the arguments
 * after it, and returns either a filled Cli or a CliExit that holds an exit status plus the text
 * meant for stdout and stderr. Every test goes through parse, which fixes the name, and marks
 * failures with describe. Tables of cases check accepted lines against whole Cli values, and check
 * usage errors for status 2, an "error: " line and the usage line. Further tests cover tips for
 * options placed after a subcommand, which decisive argument wins, the version text, and the order
 * of items in the program help and each subcommand's help.
 */
#include "program/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace zlt_node {
namespace {

using Arguments = std::vector<std::string>;

// Fixes the program name as "zeltad", so the expected usage lines, tips and version texts below
// can name it literally. UsageLineNamesTheProgramFileName passes another name to show that the
// name reaches the text.
std::variant<Cli, CliExit> parse(const Arguments& arguments) { return parse_cli("zeltad", arguments); }

// Brackets each argument so empty and space-padded values stay visible in failure messages, e.g.
// {"--data-dir", ""} prints "[--data-dir] [] ".
std::string describe(const Arguments& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += "[" + argument + "] ";
    return text;
}

// With no arguments the parser yields a Cli whose fields hold the defaults that the help text also
// advertises; no subcommand means the node itself runs.
TEST(ParseCli, NoArgumentsGiveTheDefaultsAndRunTheNode) {
    const auto result = parse({});
    ASSERT_TRUE(std::holds_alternative<Cli>(result));
    const Cli& cli = std::get<Cli>(result);
    EXPECT_EQ(cli.data_dir, "./data");
    EXPECT_EQ(cli.p2p_bind, "0.0.0.0:4000");
    EXPECT_EQ(cli.rpc_bind, "0.0.0.0:4001");
    EXPECT_FALSE(cli.metrics_bind.has_value()) << "no metrics server unless asked for";
    EXPECT_FALSE(cli.explorer_bind.has_value()) << "no explorer unless asked for";
    EXPECT_EQ(cli.coinbase_address, "zlt1devminer0000000000000000000000000000");
    EXPECT_EQ(cli.coinbase_address.size(), 40u);
    EXPECT_TRUE(cli.peer.empty());
    EXPECT_FALSE(cli.no_mining);
    // The default thread count is the allowed CPU count capped at 1024, the same upper bound
    // --mining-threads accepts; it is never below 1.
    EXPECT_EQ(cli.mining_threads, std::min(allowed_cpu_count(), 1024u));
    EXPECT_GE(cli.mining_threads, 1u);
    EXPECT_EQ(cli.randomx_mode, zlt_core::RandomXMode::light);
    EXPECT_FALSE(cli.subcommand.has_value());
}

// Each case compares the whole Cli with operator==, so a case fails if the parser also changes any
// field the case did not name.
TEST(ParseCli, AcceptedCommandLines) {
    struct Case {
        Arguments arguments;
        Cli expected;
    };
    // Starts from a default Cli and applies one change, so each case lists only the fields that
    // differ from the defaults.
    const auto with = [](auto change) {
        Cli cli;
        change(cli);
        return cli;
    };
    // Both "--opt value" and "--opt=value" are accepted, and the text after the first '=' is kept
    // whole ("a=b", "--no-mining", or empty). A separate value is taken as given even when it
    // reads "-" or a subcommand name like "info". Numbers may have leading zeros ("007" gives 7).
    // Spelling out a default ("./data", "--reorg-depth 0", "light") yields a Cli equal to Cli{}.
    const std::vector<Case> cases = {
        {{"--data-dir", "/srv/node"}, with([](Cli& c) { c.data_dir = "/srv/node"; })},
        {{"--data-dir=/srv/node"}, with([](Cli& c) { c.data_dir = "/srv/node"; })},
        {{"--data-dir="}, with([](Cli& c) { c.data_dir = ""; })},
        {{"--data-dir", ""}, with([](Cli& c) { c.data_dir = ""; })},
        {{"--data-dir=a=b"}, with([](Cli& c) { c.data_dir = "a=b"; })},
        {{"--data-dir", "-"}, with([](Cli& c) { c.data_dir = "-"; })},
        {{"--data-dir=--no-mining"}, with([](Cli& c) { c.data_dir = "--no-mining"; })},
        {{"--data-dir", "info"}, with([](Cli& c) { c.data_dir = "info"; })},
        {{"--data-dir", "./data"}, Cli{}},
        {{"--p2p-bind", "127.0.0.1:0", "--rpc-bind=[::1]:9"}, with([](Cli& c) {
             // Bind addresses are stored as text and not checked here: "not an address" is
             // accepted just as "[::1]:9" is.
             c.p2p_bind = "127.0.0.1:0";
             c.rpc_bind = "[::1]:9";
         })},
        {{"--p2p-bind", "not an address"}, with([](Cli& c) { c.p2p_bind = "not an address"; })},
        {{"--metrics-bind", "127.0.0.1:4002"}, with([](Cli& c) { c.metrics_bind = "127.0.0.1:4002"; })},
        {{"--metrics-bind="}, with([](Cli& c) { c.metrics_bind = ""; })},
        {{"--coinbase-address", "zlt1quorvane"}, with([](Cli& c) { c.coinbase_address = "zlt1quorvane"; })},
        {{"--coinbase-address", " spaced \xE2\x86\x92 "},
         with([](Cli& c) { c.coinbase_address = " spaced \xE2\x86\x92 "; })},
        {{"--peer", "10.0.0.1:4000", "--peer", "10.0.0.2:4000"},
         with([](Cli& c) { c.peer = {"10.0.0.1:4000", "10.0.0.2:4000"}; })},
        {{"--peer", "10.0.0.1:4000,10.0.0.2:4000"}, with([](Cli& c) { c.peer = {"10.0.0.1:4000,10.0.0.2:4000"}; })},
        {{"--peer=b", "--peer", "a", "--peer=b"}, with([](Cli& c) { c.peer = {"b", "a", "b"}; })},
        {{"--peer="}, with([](Cli& c) { c.peer = {""}; })},
        {{"--no-mining"}, with([](Cli& c) { c.no_mining = true; })},
        {{"--announce"}, with([](Cli& c) { c.announce = true; })},
        {{"--mining-threads", "1"}, with([](Cli& c) { c.mining_threads = 1; })},
        {{"--mining-threads=3"}, with([](Cli& c) { c.mining_threads = 3; })},
        {{"--explorer-bind", "127.0.0.1:4003"}, with([](Cli& c) { c.explorer_bind = "127.0.0.1:4003"; })},
        {{"--explorer-bind="}, with([](Cli& c) { c.explorer_bind = ""; })},
        {{"--mining-threads", "1024"}, with([](Cli& c) { c.mining_threads = 1024; })},
        {{"--mining-threads", "007"}, with([](Cli& c) { c.mining_threads = 7; })},
        {{"--sync-interval", "1"}, with([](Cli& c) { c.sync_interval_seconds = 1; })},
        {{"--sync-interval=3600"}, with([](Cli& c) { c.sync_interval_seconds = 3600; })},
        {{"--reorg-depth", "0"}, Cli{}},
        {{"--reorg-depth", "100"}, with([](Cli& c) { c.reorg_depth = 100; })},
        {{"--reorg-depth=10000"}, with([](Cli& c) { c.reorg_depth = 10000; })},
        {{"--randomx-mode", "fast"}, with([](Cli& c) { c.randomx_mode = zlt_core::RandomXMode::fast; })},
        {{"--randomx-mode=light"}, Cli{}},
        {{"--strict-blocks"}, with([](Cli& c) { c.strict_blocks = true; })},
        {{"--genesis", "net/genesis.json"}, with([](Cli& c) { c.genesis = "net/genesis.json"; })},
        {{"--genesis=g.json", "--strict-blocks", "info"}, with([](Cli& c) {
             // Options come before the subcommand; once "info" is read as the subcommand, nothing
             // may follow it, as the error cases show.
             c.genesis = "g.json";
             c.strict_blocks = true;
             c.subcommand = Subcommand::info;
         })},
        {{"--mining-threads", "2", "--randomx-mode", "fast", "info"}, with([](Cli& c) {
             c.mining_threads = 2;
             c.randomx_mode = zlt_core::RandomXMode::fast;
             c.subcommand = Subcommand::info;
         })},
        {{"info"}, with([](Cli& c) { c.subcommand = Subcommand::info; })},
        {{"--data-dir", "/srv/node", "info"}, with([](Cli& c) {
             c.data_dir = "/srv/node";
             c.subcommand = Subcommand::info;
         })},
        {{"--no-mining", "--peer", "p", "--data-dir", "d", "--coinbase-address", "c", "info"}, with([](Cli& c) {
             // The order of options among themselves does not matter, and each --peer adds one
             // entry in the order given. Duplicates stay, and commas are not split.
             c.no_mining = true;
             c.peer = {"p"};
             c.data_dir = "d";
             c.coinbase_address = "c";
             c.subcommand = Subcommand::info;
         })},
        {{"--assume-valid", "hashes.txt"}, with([](Cli& c) { c.assume_valid = "hashes.txt"; })},
        {{"export-hashes", "hashes.txt"}, with([](Cli& c) {
             // export-hashes takes one required FILE positional, stored apart from the subcommand.
             c.subcommand = Subcommand::export_hashes;
             c.export_hashes_file = "hashes.txt";
         })},
        {{"--data-dir", "d", "export-hashes", "info"}, with([](Cli& c) {
             // After export-hashes, "info" is taken as the file name, not as a second subcommand.
             c.data_dir = "d";
             c.subcommand = Subcommand::export_hashes;
             c.export_hashes_file = "info";
         })},
        {{"verify"}, with([](Cli& c) { c.subcommand = Subcommand::verify; })},
        {{"--mining-threads", "2", "--assume-valid=h", "verify"}, with([](Cli& c) {
             c.mining_threads = 2;
             c.assume_valid = "h";
             c.subcommand = Subcommand::verify;
         })},
    };
    // ASSERT stops the test at the first refused line, because std::get<Cli> would throw on a
    // CliExit.
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<Cli>(result)) << describe(c.arguments);
        EXPECT_EQ(std::get<Cli>(result), c.expected) << describe(c.arguments);
    }
}

// Every refused line exits with status 2, prints nothing on stdout, and puts on stderr "error: "
// and the problem, then the usage line and a pointer to --help.
TEST(ParseCli, UsageErrorsNameTheProblemAndRepeatTheUsageLine) {
    struct Case {
        Arguments arguments;
        std::string problem;
    };
    // Option names match exactly, with no prefix or case folding (--data, --Data-Dir). Flags
    // refuse any attached value, even an empty one. No option may be repeated, even with the same
    // value. A following argument that starts with '-' counts as a missing value, which is why
    // "-1" reports "a value is required" and not an invalid value. Numbers must be plain digits
    // within the range: 1 to 1024 threads, a sync interval of 1 to 3600 and a reorg depth of 0 to
    // 10000. --randomx-mode is case-sensitive.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unexpected argument '--bogus' found"},
        {{"--bogus=1"}, "unexpected argument '--bogus' found"},
        {{"--"}, "unexpected argument '--' found"},
        {{"-x"}, "unexpected argument '-x' found"},
        {{"-hV"}, "unexpected argument '-hV' found"},
        {{"--Data-Dir", "x"}, "unexpected argument '--Data-Dir' found"},
        {{"--data"}, "unexpected argument '--data' found"},
        {{"node"}, "unrecognized subcommand 'node'"},
        {{"-"}, "unrecognized subcommand '-'"},
        {{"info", "extra"}, "unexpected argument 'extra' found"},
        {{"info", "info"}, "unexpected argument 'info' found"},
        {{"info", "--data-dir", "/srv/node"}, "unexpected argument '--data-dir' found"},
        {{"info", "--no-mining"}, "unexpected argument '--no-mining' found"},
        {{"info", "-V"}, "unexpected argument '-V' found"},
        {{"--data-dir"}, "a value is required for '--data-dir <DATA_DIR>' but none was supplied"},
        {{"--peer"}, "a value is required for '--peer <PEER>' but none was supplied"},
        {{"--data-dir", "--no-mining"}, "a value is required for '--data-dir <DATA_DIR>' but none was supplied"},
        {{"--p2p-bind", "-h"}, "a value is required for '--p2p-bind <P2P_BIND>' but none was supplied"},
        {{"--no-mining=true"}, "unexpected value 'true' for '--no-mining' found"},
        {{"--no-mining="}, "unexpected value '' for '--no-mining' found"},
        {{"--announce=yes"}, "unexpected value 'yes' for '--announce' found"},
        {{"--help=yes"}, "unexpected value 'yes' for '--help' found"},
        {{"--version=1"}, "unexpected value '1' for '--version' found"},
        {{"--data-dir", "a", "--data-dir", "b"}, "the argument '--data-dir <DATA_DIR>' cannot be used multiple times"},
        {{"--data-dir=a", "--data-dir=a"}, "the argument '--data-dir <DATA_DIR>' cannot be used multiple times"},
        {{"--p2p-bind=a", "--p2p-bind=b"}, "the argument '--p2p-bind <P2P_BIND>' cannot be used multiple times"},
        {{"--rpc-bind=a", "--rpc-bind=b"}, "the argument '--rpc-bind <RPC_BIND>' cannot be used multiple times"},
        {{"--metrics-bind"}, "a value is required for '--metrics-bind <METRICS_BIND>' but none was supplied"},
        {{"--metrics-bind=a", "--metrics-bind=a"},
         "the argument '--metrics-bind <METRICS_BIND>' cannot be used multiple times"},
        {{"--coinbase-address=a", "--coinbase-address=b"},
         "the argument '--coinbase-address <COINBASE_ADDRESS>' cannot be used multiple times"},
        {{"--no-mining", "--no-mining"}, "the argument '--no-mining' cannot be used multiple times"},
        {{"--explorer-bind"}, "a value is required for '--explorer-bind <EXPLORER_BIND>' but none was supplied"},
        {{"--explorer-bind=a", "--explorer-bind=b"},
         "the argument '--explorer-bind <EXPLORER_BIND>' cannot be used multiple times"},
        {{"--strict-blocks=yes"}, "unexpected value 'yes' for '--strict-blocks' found"},
        {{"--strict-blocks", "--strict-blocks"}, "the argument '--strict-blocks' cannot be used multiple times"},
        {{"--genesis"}, "a value is required for '--genesis <FILE>' but none was supplied"},
        {{"--genesis=a", "--genesis=b"}, "the argument '--genesis <FILE>' cannot be used multiple times"},
        {{"--data-dir", "\xFF"}, "invalid UTF-8 was detected in argument '\xEF\xBF\xBD'"},
        {{"--peer=a\xC3"}, "invalid UTF-8 was detected in argument '--peer=a\xEF\xBF\xBD'"},
        {{"info", "\xED\xA0\x80"}, "invalid UTF-8 was detected"},
        {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
        {{"help", "info", "extra"}, "unexpected argument 'extra' found"},
        {{"--mining-threads", "0"}, "invalid value '0' for '--mining-threads <N>'"},
        {{"--mining-threads", "x"}, "invalid value 'x' for '--mining-threads <N>'"},
        {{"--mining-threads", "1025"}, "invalid value '1025' for '--mining-threads <N>'"},
        {{"--mining-threads=+2"}, "invalid value '+2' for '--mining-threads <N>'"},
        {{"--mining-threads= 2"}, "invalid value ' 2' for '--mining-threads <N>'"},
        {{"--mining-threads="}, "invalid value '' for '--mining-threads <N>'"},
        {{"--mining-threads", "99999999999999999999"},
         "invalid value '99999999999999999999' for '--mining-threads <N>'"},
        {{"--mining-threads", "-1"}, "a value is required for '--mining-threads <N>' but none was supplied"},
        {{"--mining-threads=1", "--mining-threads=1"},
         "the argument '--mining-threads <N>' cannot be used multiple times"},
        {{"--sync-interval", "0"},
         "invalid value '0' for '--sync-interval <SECONDS>': expected a whole number from 1 to 3600"},
        {{"--sync-interval", "3601"}, "invalid value '3601' for '--sync-interval <SECONDS>'"},
        {{"--reorg-depth", "10001"},
         "invalid value '10001' for '--reorg-depth <N>': expected a whole number from 0 to 10000"},
        {{"--reorg-depth", "-1"}, "a value is required for '--reorg-depth <N>' but none was supplied"},
        {{"--reorg-depth=1", "--reorg-depth=2"}, "the argument '--reorg-depth <N>' cannot be used multiple times"},
        {{"--randomx-mode", "medium"}, "invalid value 'medium' for '--randomx-mode <MODE>'"},
        {{"--randomx-mode", "Fast"}, "invalid value 'Fast' for '--randomx-mode <MODE>'"},
        {{"--randomx-mode"}, "a value is required for '--randomx-mode <MODE>' but none was supplied"},
        {{"--randomx-mode=fast", "--randomx-mode=fast"},
         "the argument '--randomx-mode <MODE>' cannot be used multiple times"},
        {{"--assume-valid"}, "a value is required for '--assume-valid <FILE>' but none was supplied"},
        {{"--assume-valid=a", "--assume-valid=b"},
         "the argument '--assume-valid <FILE>' cannot be used multiple times"},
        {{"export-hashes"}, "the following required arguments were not provided:\n  <FILE>"},
        {{"export-hashes", "--bogus"}, "unexpected argument '--bogus' found"},
        {{"export-hashes", "a", "b"}, "unexpected argument 'b' found"},
        {{"verify", "extra"}, "unexpected argument 'extra' found"},
        {{"verify", "--assume-valid", "h"},
         "unexpected argument '--assume-valid' found\n\n  tip: options go before "
         "the subcommand: 'zeltad --assume-valid <FILE> verify'"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << describe(c.arguments);
        const CliExit& exit = std::get<CliExit>(result);
        EXPECT_EQ(zlt_core::exit_code(exit.status), 2) << describe(c.arguments);
        EXPECT_EQ(exit.stdout_text, "") << describe(c.arguments);
        // starts_with lets the message run on, e.g. with the range text after "invalid value" or
        // the tip after a misplaced option.
        EXPECT_TRUE(exit.stderr_text.starts_with("error: " + c.problem)) << describe(c.arguments) << "\n"
                                                                         << exit.stderr_text;
        // The newlines on both sides require the usage line to stand on its own line, after the
        // error text.
        EXPECT_NE(exit.stderr_text.find("\nUsage: zeltad [OPTIONS] [COMMAND]\n"), std::string::npos)
            << exit.stderr_text;
        EXPECT_NE(exit.stderr_text.find("--help"), std::string::npos) << exit.stderr_text;
    }
}

TEST(ParseCli, AProgramOptionAfterInfoIsRefusedWithWhereItGoes) {
    struct Case {
        Arguments arguments;
        std::string tip;  // empty: the argument is no program option, so no tip
    };
    const std::vector<Case> cases = {
        {{"info", "--data-dir", "/srv/node"},
         "tip: options go before the subcommand: 'zeltad --data-dir <DATA_DIR> info'"},
        {{"info", "--rpc-bind=127.0.0.1:1"},
         "tip: options go before the subcommand: 'zeltad --rpc-bind <RPC_BIND> info'"},
        {{"info", "--no-mining"}, "tip: options go before the subcommand: 'zeltad --no-mining info'"},
        {{"info", "--bogus"}, ""},
        {{"info", "-V"}, ""},
        {{"info", "extra"}, ""},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << describe(c.arguments);
        const CliExit& exit = std::get<CliExit>(result);
        EXPECT_EQ(zlt_core::exit_code(exit.status), 2) << describe(c.arguments);
        // In every case the refused argument is the second one, the one just after "info".
        EXPECT_TRUE(exit.stderr_text.starts_with("error: unexpected argument '" + c.arguments[1] + "' found\n"))
            << exit.stderr_text;
        // An empty tip demands that "tip:" appears nowhere in stderr, not just that the line is
        // missing.
        if (c.tip.empty()) {
            EXPECT_EQ(exit.stderr_text.find("tip:"), std::string::npos) << exit.stderr_text;
        } else {
            EXPECT_NE(exit.stderr_text.find("\n  " + c.tip + "\n"), std::string::npos) << exit.stderr_text;
        }
    }
}

TEST(ParseCli, TheFirstDecisiveArgumentWins) {
    // Help seen before a problem prints help; a problem seen before help is reported.
    const auto help_first = parse({"--help", "--bogus"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(help_first));
    // --help ends parsing with status 0 before "--bogus" is examined.
    EXPECT_EQ(zlt_core::exit_code(std::get<CliExit>(help_first).status), 0);

    const auto problem_first = parse({"--bogus", "--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(problem_first));
    // The unknown argument ends parsing with status 2 before --help is reached.
    EXPECT_EQ(zlt_core::exit_code(std::get<CliExit>(problem_first).status), 2);
}

TEST(ParseCli, UsageLineNamesTheProgramFileName) {
    // The usage line takes the name passed as the first parse_cli argument, not a fixed one.
    const auto result = parse_cli("zeltad-test", Arguments{"--bogus"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    EXPECT_NE(std::get<CliExit>(result).stderr_text.find("Usage: zeltad-test [OPTIONS] [COMMAND]"), std::string::npos);
}

// Checks for a successful printing exit: status 0 and nothing on stderr. When the line parsed to a
// Cli it returns an empty CliExit, so the caller's text comparison fails instead of std::get
// throwing. EXPECT is used because ASSERT cannot return a value from this function.
CliExit expect_printed(const Arguments& arguments) {
    const auto result = parse(arguments);
    EXPECT_TRUE(std::holds_alternative<CliExit>(result)) << describe(arguments);
    if (!std::holds_alternative<CliExit>(result)) return {};
    const CliExit exit = std::get<CliExit>(result);
    EXPECT_EQ(zlt_core::exit_code(exit.status), 0) << describe(arguments);
    EXPECT_EQ(exit.stderr_text, "") << describe(arguments);
    return exit;
}

TEST(ParseCli, VersionPrintsNameAndVersion) {
    // "-V" after an option still prints only the version; the earlier --data-dir does not change
    // the output.
    for (const Arguments& arguments : {Arguments{"--version"}, Arguments{"-V"}, Arguments{"--data-dir", "x", "-V"}}) {
        EXPECT_EQ(expect_printed(arguments).stdout_text, "zeltad 0.1.0\n") << describe(arguments);
    }
}

// The program help starts with the description and the usage line, then lists the subcommands and
// every option with its default or accepted range.
TEST(ParseCli, ProgramHelpListsCommandsAndOptionsInOrder) {
    const std::string help = expect_printed({"--help"}).stdout_text;
    EXPECT_TRUE(help.starts_with("Zelta (ZLT) full node\n\nUsage: zeltad [OPTIONS] [COMMAND]\n")) << help;

    // Each item is searched for after the end of the previous match, so the list checks both
    // presence and order. An item ending in "\n" also proves nothing follows it on that line. The
    // thread default depends on the machine, so it is taken from Cli{} rather than written out.
    const std::vector<std::string> items_in_order = {
        "Commands:",
        "info           Show basic node / chain info and exit",
        "export-hashes  Write the header hash of every block of the chain to FILE",
        "verify         Check every block of the chain",
        "help           Print this message or the help of the given subcommand(s)",
        "Options:",
        "--data-dir <DATA_DIR>",
        "Data directory for the chain state [default: ./data]",
        "--p2p-bind <P2P_BIND>",
        "Bind address for P2P [default: 0.0.0.0:4000]",
        "--rpc-bind <RPC_BIND>",
        "Bind address for RPC [default: 0.0.0.0:4001]",
        "--metrics-bind <METRICS_BIND>",
        "Bind address for the Prometheus metrics page (GET /metrics, e.g. 127.0.0.1:4002); no metrics server "
        "unless given\n",
        "--coinbase-address <COINBASE_ADDRESS>",
        "Address to receive block rewards (coinbase). This is just a free-form string for now "
        "(e.g. \"zlt1quorvane\") [default: zlt1devminer0000000000000000000000000000]",
        "--mining-threads <N>",
        "from 1 to 1024",
        "[default: " + std::to_string(Cli{}.mining_threads) + "]\n",
        "--randomx-mode <MODE>",
        "light",
        "fast",
        "[default: light]\n",
        "--sync-interval <SECONDS>",
        "Seconds between two sync attempts with one peer, from 1 to 3600 [default: 15]\n",
        "--reorg-depth <N>",
        "Switch to a peer's longer chain that forks at most N blocks below the tip, from 0 to 10000; 0 never "
        "switches (the first chain seen stays) [default: 0]\n",
        "--peer <PEER>",
        "Initial peer addresses to connect to (e.g. 203.0.113.10:4000). You can pass this multiple "
        "times: --peer ip1:4000 --peer ip2:4000\n",
        "--no-mining\n",
        "Run as a sync-only node (no local mining)\n",
        "--explorer-bind <EXPLORER_BIND>",
        "Bind address for the block explorer, its pages and its JSON API under /api/ (e.g. 127.0.0.1:4003); no "
        "explorer unless given\n",
        "--strict-blocks\n",
        "Refuse blocks from peers that break the block rules",
        "--genesis <FILE>\n",
        "The network's genesis block, as GET /block/0 answers it",
        "--announce\n",
        "Tell peers of new blocks as soon as they come, and ask peers to do the same, instead of waiting for the "
        "next sync attempt; peers without it are polled as usual\n",
        "--assume-valid <FILE>",
        "A list of block hashes made by export-hashes",
        "-h, --help",
        "Print help",
        "-V, --version",
        "Print version",
    };
    // The end of the previous match, where the next search starts.
    std::size_t position = 0;
    for (const std::string& item : items_in_order) {
        const std::size_t found = help.find(item, position);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << item << "\n" << help;
        position = found + item.size();
    }
    // Looks for "[default" anywhere after "--peer <PEER>", so no option listed from --peer onward
    // may show a default.
    EXPECT_EQ(help.find("[default", help.find("--peer <PEER>")), std::string::npos)
        << "neither --peer nor --no-mining has a default";

    // Every way of asking gives the same text.
    for (const Arguments& arguments : {Arguments{"-h"}, Arguments{"help"}, Arguments{"--no-mining", "help"}}) {
        // "-h", the "help" subcommand and "help" after an option all print exactly the text of
        // --help.
        EXPECT_EQ(expect_printed(arguments).stdout_text, help) << describe(arguments);
    }
}

// A subcommand's help has its own description and usage line and offers only -h/--help; program
// options such as --data-dir and --version are left out. "help info", "info -h" and "info --help"
// give the same text.
TEST(ParseCli, InfoHelpIsItsOwn) {
    const std::string help = expect_printed({"help", "info"}).stdout_text;
    EXPECT_TRUE(help.starts_with("Show basic node / chain info and exit\n\nUsage: zeltad info\n")) << help;
    EXPECT_NE(help.find("-h, --help"), std::string::npos);
    EXPECT_EQ(help.find("--data-dir"), std::string::npos);
    EXPECT_EQ(help.find("--version"), std::string::npos);
    EXPECT_EQ(expect_printed({"info", "-h"}).stdout_text, help);
    EXPECT_EQ(expect_printed({"info", "--help"}).stdout_text, help);

    const std::string export_help = expect_printed({"help", "export-hashes"}).stdout_text;
    // export-hashes' own help has a longer description than its line in the program help, adding
    // the count and the digest.
    EXPECT_TRUE(
        export_help.starts_with("Write the header hash of every block of the chain to FILE, with a count and "
                                "a digest\n\nUsage: zeltad export-hashes <FILE>\n"))
        << export_help;
    EXPECT_EQ(expect_printed({"export-hashes", "--help"}).stdout_text, export_help);
    // verify's own help lists the checks it runs: height, link, merkle root and proof of work.
    EXPECT_TRUE(expect_printed({"verify", "-h"})
                    .stdout_text.starts_with("Check every block of the chain (height, link, merkle root, proof of "
                                             "work) and exit\n\nUsage: zeltad verify\n"));

    // "help" is itself a subcommand whose help begins with its one-line description.
    const std::string help_help = expect_printed({"help", "help"}).stdout_text;
    EXPECT_TRUE(help_help.starts_with("Print this message or the help of the given subcommand(s)\n")) << help_help;
}

}  // namespace
}  // namespace zlt_node
