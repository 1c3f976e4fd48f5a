/*
 * Parses the node's command line into a Cli, or into a CliExit that carries either text to print
 * with success (help, version) or a usage error. One constant table, kProgram, drives both parsing
 * and help. Each option's target points to a Cli member, and that member's type decides how the
 * option takes values and whether it may repeat. Parser walks the arguments once: it first rejects
 * invalid UTF-8, then takes program options and a subcommand. After the subcommand, only that
 * subcommand's help flag and its file argument are accepted. The help texts read their defaults
 * from a default-constructed Cli.
 */
#include "program/cli.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "program/version.hpp"
#include "zlt_core/decimal.hpp"
#include "zlt_core/utf8.hpp"

namespace zlt_node {
namespace {

// What an option fills in Cli. The kind of the member decides how the option
// behaves: a text takes one value and may appear once (an optional text too:
// it has no default), a list takes one value per occurrence and may repeat, a
// flag takes no value and may appear once, a count or a mode takes one
// value, checked, and may appear once.
using OptionTarget =
    std::variant<std::string Cli::*, std::optional<std::string> Cli::*, std::vector<std::string> Cli::*, bool Cli::*,
                 unsigned Cli::*, zlt_core::RandomXMode Cli::*>;

// The values a count option accepts.
struct CountRange {
    // Both bounds are inclusive: parse_count refuses a value below min or above max.
    unsigned min = 0;
    unsigned max = 0;
};

// One long option; its spelling, help entry, default and parsing all follow from these fields and
// from the alternative held in target.
struct OptionSpec {
    std::string_view name;        // without the leading "--"
    std::string_view value_name;  // shown as <VALUE_NAME>; empty for a flag
    std::string_view help;
    OptionTarget target;
    // Left at {0, 0} for every other kind of option, where nothing reads it.
    CountRange range{};  // count options only
};

struct CommandSpec {
    std::string_view name;
    std::string_view help;
};

// Each array holds exactly as many entries as kProgram lists; seen_ in Parser takes its size from
// options.
struct ProgramSpec {
    std::string_view name;
    std::string_view version;
    std::string_view about;
    std::array<OptionSpec, 16> options;
    std::array<CommandSpec, 4> commands;
};

// The whole program description. Defaults are not repeated here: they are the
// member initialisers of Cli, and the help reads them from a default Cli so the
// two can never disagree.
constexpr ProgramSpec kProgram{
    .name = "zeltad",
    .version = kVersion,
    .about = "Zelta (ZLT) full node",
    .options = {{
        {"data-dir", "DATA_DIR", "Data directory for the chain state", &Cli::data_dir},
        {"p2p-bind", "P2P_BIND", "Bind address for P2P", &Cli::p2p_bind},
        {"rpc-bind", "RPC_BIND", "Bind address for RPC", &Cli::rpc_bind},
        {"metrics-bind", "METRICS_BIND",
         "Bind address for the Prometheus metrics page (GET /metrics, e.g. 127.0.0.1:4002); no metrics server "
         "unless given",
         &Cli::metrics_bind},
        {"coinbase-address", "COINBASE_ADDRESS",
         "Address to receive block rewards (coinbase). This is just a free-form string for now "
         "(e.g. \"zlt1quorvane\")",
         &Cli::coinbase_address},
        {"mining-threads",
         "N",
         "Threads that search for nonces, and that check the proof of work of blocks received from peers, from 1 to "
         "1024; by default one per CPU this process may run on",
         &Cli::mining_threads,
         {1, kMaxMiningThreads}},
        {"randomx-mode", "MODE",
         "RandomX mode: light (a 256 MiB cache) or fast (a 2 GiB dataset built at start-up, several times "
         "faster hashing)",
         &Cli::randomx_mode},
        {"sync-interval",
         "SECONDS",
         "Seconds between two sync attempts with one peer, from 1 to 3600",
         &Cli::sync_interval_seconds,
         {kMinSyncIntervalSeconds, kMaxSyncIntervalSeconds}},
        {"reorg-depth",
         "N",
         "Switch to a peer's longer chain that forks at most N blocks below the tip, from 0 to 10000; 0 never "
         "switches (the first chain seen stays)",
         &Cli::reorg_depth,
         {0, kMaxReorgDepth}},
        {"peer", "PEER",
         "Initial peer addresses to connect to (e.g. 203.0.113.10:4000). You can pass this "
         "multiple times: --peer ip1:4000 --peer ip2:4000",
         &Cli::peer},
        {"no-mining", "", "Run as a sync-only node (no local mining)", &Cli::no_mining},
        {"explorer-bind", "EXPLORER_BIND",
         "Bind address for the block explorer, its pages and its JSON API under /api/ (e.g. 127.0.0.1:4003); no "
         "explorer unless given",
         &Cli::explorer_bind},
        {"strict-blocks", "",
         "Refuse blocks from peers that break the block rules (one coinbase paying exactly the reward, version 1, "
         "difficulty 8, a timestamp above the median of the 11 blocks before and at most 2 hours ahead), and check "
         "the loaded chain by them at start-up",
         &Cli::strict_blocks},
        {"genesis", "FILE",
         "The network's genesis block, as GET /block/0 answers it: a new chain starts with it, a loaded chain must, "
         "and no peer's genesis is adopted",
         &Cli::genesis},
        {"announce", "",
         "Tell peers of new blocks as soon as they come, and ask peers to do the same, instead of waiting for the "
         "next sync attempt; peers without it are polled as usual",
         &Cli::announce},
        {"assume-valid", "FILE",
         "A list of block hashes made by export-hashes on a node you trust: a block from a peer (or, for verify, "
         "in the chain) whose header hash is the list's at its height is taken without computing its proof of "
         "work; everything else is still checked",
         &Cli::assume_valid},
    }},
    .commands = {{
        {"info", "Show basic node / chain info and exit"},
        {"export-hashes", "Write the header hash of every block of the chain to FILE, with a count and a digest"},
        {"verify", "Check every block of the chain (height, link, merkle root, proof of work) and exit"},
        {"help", "Print this message or the help of the given subcommand(s)"},
    }},
};

struct ModeName {
    std::string_view name;
    zlt_core::RandomXMode mode;
};
// Used in both directions: store looks a value up by name, and default_text looks a default up by
// mode. Names match exactly, so "Light" is refused.
constexpr std::array<ModeName, 2> kRandomXModes{
    {{"light", zlt_core::RandomXMode::light}, {"fast", zlt_core::RandomXMode::fast}}};

std::string_view mode_name(zlt_core::RandomXMode mode) {
    for (const ModeName& entry : kRandomXModes) {
        if (entry.mode == mode) return entry.name;
    }
    // Reached only for a mode that is missing from kRandomXModes.
    return "?";
}

// Plain ASCII digits only: no sign, no blanks.
std::optional<unsigned> parse_count(std::string_view text, CountRange range) {
    // The core reader caps the value at the largest unsigned, then the option's range applies. For
    // --mining-threads, "0" parses but fails the minimum of 1, so the result is nothing.
    const auto value = zlt_core::parse_decimal(text, {.max = std::numeric_limits<unsigned>::max()});
    if (!value || *value < range.min || *value > range.max) return std::nullopt;
    return static_cast<unsigned>(*value);
}

constexpr std::string_view kInfoCommand = "info";
constexpr std::string_view kHelpCommand = "help";

struct SubcommandName {
    std::string_view name;
    Subcommand subcommand;
    std::string_view arguments;  // what follows the name in its usage line
};
// Help is not listed here: it prints and ends the walk instead of setting Cli::subcommand, so
// take_argument checks for it separately.
constexpr std::array<SubcommandName, 3> kSubcommands{{{kInfoCommand, Subcommand::info, ""},
                                                      {"export-hashes", Subcommand::export_hashes, " <FILE>"},
                                                      {"verify", Subcommand::verify, ""}}};

const SubcommandName* find_subcommand(std::string_view name) {
    const auto entry = std::ranges::find(kSubcommands, name, &SubcommandName::name);
    // Null for an unknown name; take_argument then tries the help command before reporting the
    // argument.
    return entry == kSubcommands.end() ? nullptr : &*entry;
}

const SubcommandName& subcommand_name(Subcommand subcommand) {
    // Dereferences the search result unchecked, so the subcommand must be one the table holds; any
    // value produced by find_subcommand is.
    return *std::ranges::find(kSubcommands, subcommand, &SubcommandName::subcommand);
}

std::string_view command_help(std::string_view name) {
    // Called only with names listed in kProgram.commands, which include every kSubcommands name
    // and help.
    return std::ranges::find(kProgram.commands, name, &CommandSpec::name)->help;
}

// Flags are the bool members and repeatable options are the vector ones; the variant alternative
// is the only marker.
bool is_flag(const OptionSpec& option) { return std::holds_alternative<bool Cli::*>(option.target); }
bool is_repeatable(const OptionSpec& option) {
    return std::holds_alternative<std::vector<std::string> Cli::*>(option.target);
}

// "--data-dir <DATA_DIR>" or "--no-mining".
std::string option_synopsis(const OptionSpec& option) {
    if (is_flag(option)) return fmt::format("--{}", option.name);
    return fmt::format("--{} <{}>", option.name, option.value_name);
}

std::optional<std::string> default_text(const OptionSpec& option) {
    static const Cli defaults;
    // Only text, count and mode options show a default; optional texts, lists and flags have none
    // to show. The static Cli is built once, on first use.
    if (const auto* text = std::get_if<std::string Cli::*>(&option.target)) return defaults.*(*text);
    if (const auto* count = std::get_if<unsigned Cli::*>(&option.target)) return std::to_string(defaults.*(*count));
    if (const auto* mode = std::get_if<zlt_core::RandomXMode Cli::*>(&option.target)) {
        return std::string(mode_name(defaults.*(*mode)));
    }
    return std::nullopt;
}

// Help entries put the name on one line and the text, indented, on the next:
// the long help texts stay readable on any terminal width without wrapping.
void append_entry(std::string& out, std::string_view synopsis, std::string_view help) {
    out += fmt::format("{}\n          {}\n", synopsis, help);
}

std::string usage_line(std::string_view program_name) {
    return fmt::format("Usage: {} [OPTIONS] [COMMAND]", program_name);
}

std::string program_help(std::string_view program_name) {
    std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kProgram.about, usage_line(program_name));
    std::size_t width = 0;
    // Pads command names to the longest one, export-hashes at 13 characters, so that all the help
    // texts start in one column.
    for (const CommandSpec& command : kProgram.commands) width = std::max(width, command.name.size());
    for (const CommandSpec& command : kProgram.commands) {
        out += fmt::format("  {:<{}}  {}\n", command.name, width, command.help);
    }
    out += "\nOptions:\n";
    for (const OptionSpec& option : kProgram.options) {
        std::string help(option.help);
        if (const auto value = default_text(option)) help += fmt::format(" [default: {}]", *value);
        // Six spaces line up long-only options with the "--help" that follows "  -h, ".
        append_entry(out, "      " + option_synopsis(option), help);
    }
    append_entry(out, "  -h, --help", "Print help");
    append_entry(out, "  -V, --version", "Print version");
    return out;
}

std::string subcommand_help(std::string_view program_name, const SubcommandName& command) {
    std::string out = fmt::format("{}\n\nUsage: {} {}{}\n\n", command_help(command.name), program_name, command.name,
                                  command.arguments);
    // Only export-hashes has arguments, so the Arguments section names its <FILE> directly.
    if (!command.arguments.empty()) {
        out += "Arguments:\n  <FILE>  The file to write (replaced whole once the list is written)\n\n";
    }
    out += "Options:\n";
    append_entry(out, "  -h, --help", "Print help");
    return out;
}

std::string help_command_help(std::string_view program_name) {
    return fmt::format("{}\n\nUsage: {} {} [COMMAND]\n\nArguments:\n  [COMMAND]  Print help for the subcommand\n",
                       command_help(kHelpCommand), program_name, kHelpCommand);
}

const OptionSpec* find_option(std::string_view name) {
    for (const OptionSpec& option : kProgram.options) {
        // Linear search; the result is null when no option has that name, which take_long_option
        // reports as an unexpected argument.
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Walks the arguments left to right; the first decisive argument (help,
// version, or a problem) ends the walk.
class Parser {
public:
    // Keeps a view of the name and a span of the arguments, not copies, so both must outlive the
    // Parser; parse_cli ensures this by running it at once.
    Parser(std::string_view program_name, std::span<const std::string> arguments)
        : program_name_(program_name), arguments_(arguments) {}

    std::variant<Cli, CliExit> run() {
        // Checked first so that no message ever has to echo broken bytes
        // except in this one, where they are shown with replacement characters.
        for (const std::string& argument : arguments_) {
            // Every argument is checked before any is interpreted, so even a --help placed after a
            // broken argument yields this error.
            if (!zlt_core::is_valid_utf8(argument)) {
                return usage_error(fmt::format("invalid UTF-8 was detected in argument '{}'", utf8_lossy(argument)));
            }
        }
        while (next_ < arguments_.size()) {
            // next_ moves past the argument before it is handled, so take_long_option and
            // take_help_command can consume the following arguments by advancing next_ further.
            const std::string& argument = arguments_[next_++];
            std::optional<CliExit> exit =
                cli_.subcommand ? take_subcommand_argument(argument) : take_argument(argument);
            if (exit) return *std::move(exit);
        }
        // Checked after the walk, so that "export-hashes --help" still prints help instead of this
        // error.
        if (cli_.subcommand == Subcommand::export_hashes && cli_.export_hashes_file.empty()) {
            return usage_error("the following required arguments were not provided:\n  <FILE>");
        }
        // Options that were not given keep the member initialisers of Cli.
        return cli_;
    }

private:
    std::optional<CliExit> take_argument(std::string_view argument) {
        // The exact help and version spellings are matched before the "--" test; joined forms such
        // as "--help=x" go on to take_long_option.
        if (argument == "-h" || argument == "--help") return print(program_help(program_name_));
        if (argument == "-V" || argument == "--version") {
            return print(fmt::format("{} {}\n", kProgram.name, kProgram.version));
        }
        if (argument.starts_with("--")) return take_long_option(argument.substr(2));
        // A lone "-" is not an option; it falls through to the subcommand lookup, which reports it
        // as an unrecognized subcommand.
        if (argument.starts_with("-") && argument != "-") return unexpected(argument);
        if (const SubcommandName* command = find_subcommand(argument)) {
            cli_.subcommand = command->subcommand;
            return std::nullopt;
        }
        if (argument == kHelpCommand) return take_help_command();
        return usage_error(fmt::format("unrecognized subcommand '{}'", argument));
    }

    // Options belong to the program, so after a subcommand only its own help
    // flag and arguments are known. A program option there is a common slip,
    // so the error says where it goes instead.
    std::optional<CliExit> take_subcommand_argument(std::string_view argument) {
        const SubcommandName& command = subcommand_name(*cli_.subcommand);
        if (argument == "-h" || argument == "--help") return print(subcommand_help(program_name_, command));
        // The first argument that does not look like an option becomes the file, and a lone "-"
        // qualifies. A second such argument finds the file already set and falls to the checks
        // below, so "export-hashes a b" rejects "b".
        if (*cli_.subcommand == Subcommand::export_hashes && cli_.export_hashes_file.empty() &&
            !looks_like_option(argument)) {
            cli_.export_hashes_file = argument;
            return std::nullopt;
        }
        if (argument.starts_with("--")) {
            // With no '=', find gives npos and substr keeps the rest, so both "--peer" and
            // "--peer=x" look up "peer".
            const std::string_view name = argument.substr(2, argument.find('=') - 2);
            if (const OptionSpec* option = find_option(name)) {
                return usage_error(
                    fmt::format("unexpected argument '{}' found\n\n  tip: options go before the "
                                "subcommand: '{} {} {}'",
                                argument, program_name_, option_synopsis(*option), command.name));
            }
        }
        // Short options and unknown long ones end up here too.
        return unexpected(argument);
    }

    std::optional<CliExit> take_long_option(std::string_view name_and_value) {
        // Splits at the first '=', so "--data-dir=a=b" gives the value "a=b". "--data-dir=" gives
        // an empty value, which is stored as is.
        const std::size_t equals = name_and_value.find('=');
        const std::string_view name = name_and_value.substr(0, equals);
        std::optional<std::string_view> joined_value;
        if (equals != std::string_view::npos) joined_value = name_and_value.substr(equals + 1);

        // "--help" and "--version" alone were taken before; here they carry a value.
        if (name == "help" || name == "version") return value_to_flag(fmt::format("--{}", name), *joined_value);
        const OptionSpec* option = find_option(name);
        if (option == nullptr) return unexpected(fmt::format("--{}", name));

        // The option's position in kProgram.options is its index into seen_.
        const auto index = static_cast<std::size_t>(option - kProgram.options.data());
        // Checked before any value is looked at, so "--no-mining --no-mining" fails here.
        if (seen_[index] && !is_repeatable(*option)) {
            return usage_error(
                fmt::format("the argument '{}' cannot be used multiple times", option_synopsis(*option)));
        }
        seen_[index] = true;

        if (is_flag(*option)) {
            // A flag takes no value, so "--no-mining=yes" is refused.
            if (joined_value) return value_to_flag(option_synopsis(*option), *joined_value);
            cli_.*std::get<bool Cli::*>(option->target) = true;
            return std::nullopt;
        }
        std::optional<std::string_view> value = joined_value;
        // A following argument that looks like an option is not taken as the
        // value: "--data-dir --no-mining" is a forgotten value, not a directory
        // named "--no-mining". Such values can still be joined with '='.
        if (!value && next_ < arguments_.size() && !looks_like_option(arguments_[next_])) {
            // Example: "--data-dir x" takes "x", and "--data-dir -" takes "-", since a lone dash
            // does not look like an option.
            value = arguments_[next_++];
        }
        if (!value) {
            return usage_error(
                fmt::format("a value is required for '{}' but none was supplied", option_synopsis(*option)));
        }
        // The value is copied into a string here; the count and mode checks happen in store.
        return store(*option, std::string(*value));
    }

    // `help` takes at most one command name and ends the walk.
    std::optional<CliExit> take_help_command() {
        // A bare "help" prints the program help.
        if (next_ == arguments_.size()) return print(program_help(program_name_));
        const std::string& topic = arguments_[next_++];
        // An argument after the topic is refused before the topic itself is checked, so "help
        // verify x" reports "x".
        if (next_ < arguments_.size()) return unexpected(arguments_[next_]);
        if (const SubcommandName* command = find_subcommand(topic)) {
            return print(subcommand_help(program_name_, *command));
        }
        // help is not in kSubcommands, so its own help is looked up separately.
        if (topic == kHelpCommand) return print(help_command_help(program_name_));
        return usage_error(fmt::format("unrecognized subcommand '{}'", topic));
    }

    std::optional<CliExit> store(const OptionSpec& option, std::string value) {
        // Dispatches on the member type held in target. Flags never come here, because
        // take_long_option sets them itself.
        return std::visit(
            [&](auto member) -> std::optional<CliExit> {
                using Member = decltype(member);
                if constexpr (std::is_same_v<Member, std::string Cli::*> ||
                              std::is_same_v<Member, std::optional<std::string> Cli::*>) {
                    // Text options are stored whole; the once-only rule in take_long_option keeps
                    // this from overwriting an earlier value.
                    cli_.*member = std::move(value);
                } else if constexpr (std::is_same_v<Member, std::vector<std::string> Cli::*>) {
                    (cli_.*member).push_back(std::move(value));
                } else if constexpr (std::is_same_v<Member, unsigned Cli::*>) {
                    // A value that is outside the range, or is not plain digits, gets a message
                    // that states the option's own bounds.
                    const auto count = parse_count(value, option.range);
                    if (!count) {
                        return invalid_value(
                            option, value,
                            fmt::format("expected a whole number from {} to {}", option.range.min, option.range.max));
                    }
                    cli_.*member = *count;
                } else if constexpr (std::is_same_v<Member, zlt_core::RandomXMode Cli::*>) {
                    const auto entry = std::ranges::find(kRandomXModes, value, &ModeName::name);
                    // An exact, case-sensitive match against the table names.
                    if (entry == kRandomXModes.end()) return invalid_value(option, value, "expected light or fast");
                    cli_.*member = entry->mode;
                }
                return std::nullopt;
            },
            option.target);
    }

    CliExit invalid_value(const OptionSpec& option, std::string_view value, std::string_view expected) const {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", value, option_synopsis(option), expected));
    }

    // Any argument longer than one character that starts with '-' counts as an option, negative
    // numbers included, so "--reorg-depth -1" reports a missing value.
    static bool looks_like_option(std::string_view argument) { return argument.size() > 1 && argument.front() == '-'; }

    // A success exit whose second field holds the text to print and whose third is empty;
    // usage_error fills the third instead.
    static CliExit print(std::string text) { return CliExit{zlt_core::ExitStatus::success, std::move(text), {}}; }

    CliExit unexpected(std::string_view argument) const {
        return usage_error(fmt::format("unexpected argument '{}' found", argument));
    }

    CliExit value_to_flag(std::string_view flag, std::string_view value) const {
        return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", value, flag));
    }

    CliExit usage_error(std::string_view problem) const {
        // Every usage error carries the usage_error status and ends with the usage line and a
        // pointer to --help.
        return CliExit{zlt_core::ExitStatus::usage_error,
                       {},
                       fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                                   usage_line(program_name_))};
    }

    std::string_view program_name_;
    std::span<const std::string> arguments_;
    // Index of the next argument that has not been consumed yet.
    std::size_t next_ = 0;
    Cli cli_;
    // One entry per option, in kProgram.options order, set on first use to enforce the once-only
    // rule.
    std::array<bool, kProgram.options.size()> seen_{};
};

}  // namespace

// A fresh Parser for each call, so nothing carries over between calls.
std::variant<Cli, CliExit> parse_cli(std::string_view program_name, std::span<const std::string> arguments) {
    return Parser(program_name, arguments).run();
}

}  // namespace zlt_node
