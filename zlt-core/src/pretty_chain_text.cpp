#include "zlt_core/pretty_chain_text.hpp"

#include "zlt_core/json.hpp"

namespace zlt_core {
namespace {

// The chain record around its block list, as the indented writer lays it
// out: one member, "blocks", whose elements stand at level 2.
constexpr std::string_view kOpening = "{\n  \"blocks\": [";
constexpr std::string_view kFirstSeparator = "\n    ";
constexpr std::string_view kSeparator = ",\n    ";
constexpr std::string_view kClosing = "\n  ]\n}";
constexpr std::string_view kEmptyChain = "{\n  \"blocks\": []\n}";
constexpr unsigned kBlockLevel = 2;

}  // namespace

PrettyChainText::PrettyChainText(const Chain& chain) {
    for (const Block& block : chain.blocks) append(block);
}

void PrettyChainText::append(const Block& block) {
    blocks_text_ += empty_ ? kFirstSeparator : kSeparator;
    append_json_pretty(blocks_text_, block, kBlockLevel);
    empty_ = false;
}

std::array<std::string_view, 3> PrettyChainText::pieces() const {
    if (empty_) return {kEmptyChain, {}, {}};
    return {kOpening, blocks_text_, kClosing};
}

}  // namespace zlt_core
