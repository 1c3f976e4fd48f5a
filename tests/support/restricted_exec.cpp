/*
 * Builds the prefix that runs zeltad through the restricted_exec tool, and probes whether the
 * kernel can impose given restrictions by running /bin/true under them.
 */
#include "support/restricted_exec.hpp"

#include "support/child_process.hpp"

namespace zlt_test {
namespace {

// restricted_exec's exit status when the kernel lacks a restriction.
constexpr int kRestrictionUnsupported = 3;

}  // namespace

std::string restricted_exec_path() { return RESTRICTED_EXEC_PATH; }

std::vector<std::string> restricted_launcher(const std::vector<std::string>& restrictions) {
    std::vector<std::string> launcher = {restricted_exec_path()};
    launcher.insert(launcher.end(), restrictions.begin(), restrictions.end());
    // "--" ends the tool's own options, so the program path and its arguments appended after it
    // are passed through.
    launcher.push_back("--");
    return launcher;
}

bool kernel_supports(const std::vector<std::string>& restrictions) {
    std::vector<std::string> arguments = restrictions;
    arguments.insert(arguments.end(), {"--", "/bin/true"});
    ChildProcess probe(restricted_exec_path(), arguments);
    const auto status = probe.wait_exit();
    // A probe that gave no exit status, or exited with 3, counts as unsupported; any other status
    // counts as supported.
    return status && *status != kRestrictionUnsupported;
}

}  // namespace zlt_test
