# Writes ASSET_DIR's files named in ASSET_NAMES (separated by ",") into
# OUTPUT, a C++ source whose explorer_asset() finds each by its name. The
# bytes go in as \x escapes, so no file's text can end its literal early.
string(REPLACE "," ";" names "${ASSET_NAMES}")
set(constants "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  file(READ "${ASSET_DIR}/${name}" bytes HEX)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${bytes}")
  string(APPEND constants "constexpr char kAsset${index}[] = \"${escaped}\";\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kAsset${index}, sizeof kAsset${index} - 1)},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from the explorer's asset files at build time; do not edit.
#include \"explorer_pages.hpp\"

#include <array>
#include <utility>

namespace zlt_node::explorer {
namespace {

${constants}
constexpr std::pair<std::string_view, std::string_view> kAssets[] = {
${entries}};

}  // namespace

std::optional<std::string_view> explorer_asset(std::string_view name) {
    for (const auto& [asset_name, bytes] : kAssets) {
        if (asset_name == name) return bytes;
    }
    return std::nullopt;
}

}  // namespace zlt_node::explorer
")
# Rewritten only when changed, so an unchanged asset recompiles nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
