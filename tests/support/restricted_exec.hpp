#pragma once
// zeltad started through tests/tools/restricted_exec, under restrictions a
// service manager may impose (W^X, an address-space limit).

#include <string>
#include <vector>

namespace zlt_test {

/// The path of the restricted_exec tool.
std::string restricted_exec_path();

/// Arguments for restricted_exec that run zeltad on `data_dir`, both servers
/// on 127.0.0.1 port 0, with `restrictions` (restricted_exec's options, e.g.
/// "--deny-write-execute") and zeltad's further `options`.
std::vector<std::string> restricted_zeltad_arguments(const std::vector<std::string>& restrictions,
                                                     const std::string& data_dir,
                                                     const std::vector<std::string>& options = {});

/// Whether this kernel can impose `restrictions` at all (prctl PR_SET_MDWE
/// came with Linux 6.3).
bool kernel_supports(const std::vector<std::string>& restrictions);

}  // namespace zlt_test
