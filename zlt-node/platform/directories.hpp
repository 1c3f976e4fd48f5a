#pragma once
// Creating the data directory.

#include <expected>
#include <string>

namespace zlt_node {

/// Creates `path` and every missing parent with permissions 0777 less the
/// file-creation mask. An existing directory, or a link to one, is fine;
/// anything else in the way is an error carrying the system's reason. An
/// empty path names the working directory and creates nothing.
std::expected<void, std::string> create_directory_with_parents(const std::string& path);

}  // namespace zlt_node
