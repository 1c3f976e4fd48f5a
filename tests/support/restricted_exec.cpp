#include "restricted_exec.hpp"

#include "child_process.hpp"

namespace zlt_test {
namespace {

// restricted_exec's exit status when the kernel lacks a restriction.
constexpr int kRestrictionUnsupported = 3;

}  // namespace

std::string restricted_exec_path() { return RESTRICTED_EXEC_PATH; }

std::vector<std::string> restricted_zeltad_arguments(const std::vector<std::string>& restrictions,
                                                     const std::string& data_dir,
                                                     const std::vector<std::string>& options) {
    std::vector<std::string> arguments = restrictions;
    arguments.insert(arguments.end(), {"--", zeltad_path(), "--data-dir", data_dir, "--p2p-bind", "127.0.0.1:0",
                                       "--rpc-bind", "127.0.0.1:0"});
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

bool kernel_supports(const std::vector<std::string>& restrictions) {
    std::vector<std::string> arguments = restrictions;
    arguments.insert(arguments.end(), {"--", "/bin/true"});
    ChildProcess probe(restricted_exec_path(), arguments);
    const auto status = probe.wait_exit();
    return status && *status != kRestrictionUnsupported;
}

}  // namespace zlt_test
