#include "node.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "console.hpp"

namespace zlt_node {
namespace {

// The usage line names the program by the file name it was started under.
std::string_view program_file_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) return "zeltad";
    const std::string_view path = argv[0];
    const std::string_view name = path.substr(path.rfind('/') + 1);
    return name.empty() ? std::string_view("zeltad") : name;
}

// Help, version and usage texts are whole blocks; each goes out in one write.
void print_block(void (*write_line)(std::string_view), std::string_view text) {
    if (text.empty()) return;
    if (text.ends_with('\n')) text.remove_suffix(1);
    write_line(text);
}

}  // namespace

int run_main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = parse_cli(program_file_name(argc, argv), arguments);
    if (const auto* exit = std::get_if<CliExit>(&parsed)) {
        print_block(console::out_line, exit->stdout_text);
        print_block(console::err_line, exit->stderr_text);
        return exit->status;
    }
    return 0;
}

}  // namespace zlt_node
