#pragma once
// zeltad started through tests/tools/restricted_exec, under restrictions a
// service manager may impose (W^X, an address-space limit).

#include <string>
#include <vector>

namespace zlt_test {

/// The path of the restricted_exec tool.
std::string restricted_exec_path();

/// restricted_exec with `restrictions` (its options, e.g.
/// "--deny-write-execute"), as a NodeOptions launcher for zeltad.
std::vector<std::string> restricted_launcher(const std::vector<std::string>& restrictions);

/// Whether this kernel can impose `restrictions` at all (prctl PR_SET_MDWE
/// came with Linux 6.3).
bool kernel_supports(const std::vector<std::string>& restrictions);

}  // namespace zlt_test
