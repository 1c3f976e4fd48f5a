# Writes ASSET_DIR's files named in ASSET_NAMES (separated by ",") into
# OUTPUT, a C++ source whose explorer_asset() finds each by its name. The
# bytes go in as \x escapes, so no file's text can end its literal early.
#
# The HTML pages share their head, header and frame: page.html, with the
# page's heading (in its title), its name (which explorer.js reads from the
# body) and its own file (the content of <main>) put in.
string(REPLACE "," ";" names "${ASSET_NAMES}")

# A page's file, its name for explorer.js, and its heading.
set(pages
  "index.html|front|Latest blocks"
  "block.html|block|Block"
  "address.html|address|Address"
  "chart.html|chart|Block times")

# The bytes of one asset as hex digits: a page in its frame, any other file as it is.
function(asset_hex name out)
  foreach(page IN LISTS pages)
    string(REPLACE "|" ";" page "${page}")
    list(GET page 0 page_file)
    if(page_file STREQUAL name)
      list(GET page 1 PAGE_NAME)
      list(GET page 2 PAGE_HEADING)
      file(READ "${ASSET_DIR}/page.html" frame)
      file(READ "${ASSET_DIR}/${name}" PAGE_MAIN)
      string(CONFIGURE "${frame}" text @ONLY)
      set(framed "${OUTPUT}.${name}")
      file(WRITE "${framed}" "${text}")
      file(READ "${framed}" bytes HEX)
      file(REMOVE "${framed}")
      set(${out} "${bytes}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  file(READ "${ASSET_DIR}/${name}" bytes HEX)
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

set(constants "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  asset_hex("${name}" bytes)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${bytes}")
  string(APPEND constants "constexpr char kAsset${index}[] = \"${escaped}\";\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kAsset${index}, sizeof kAsset${index} - 1)},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from the explorer's asset files at build time; do not edit.
#include \"protocols/explorer_pages.hpp\"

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
