// A chain file as the disk gives it back: from_json<Chain>, then the round
// trip; the fast reader of the node's own layout, which must read only
// that layout, and read it as from_json does; and the whole blocks at the
// start of a damaged file, whose text must be where they were read.

#include <string_view>

#include "fuzz/json_round_trip.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto chain = zlt_fuzz::read_and_round_trip<zlt_core::Chain>(data, size);
    if (const auto exact = zlt_core::from_json_pretty_exact(text)) {
        zlt_fuzz::check(chain.has_value() && *exact == *chain, "the fast reader read what from_json does not");
        zlt_fuzz::check(zlt_core::to_json_pretty(*exact) == text, "the fast reader read a text not in its layout");
    }
    const zlt_core::Chain kept{zlt_core::whole_blocks_of_pretty_prefix(text)};
    if (!kept.blocks.empty()) {
        std::string kept_text = zlt_core::to_json_pretty(kept);
        kept_text.resize(kept_text.size() - zlt_core::pretty_chain::kClosing.size());
        zlt_fuzz::check(text.starts_with(kept_text), "a whole block was read where its text is not");
    }
    if (const auto exact = zlt_core::from_json_pretty_exact(text)) {
        zlt_fuzz::check(kept.blocks == exact->blocks, "a chain's whole blocks are not all its blocks");
    }
    if (chain) {
        const auto again = zlt_core::from_json_pretty_exact(zlt_core::to_json_pretty(*chain));
        zlt_fuzz::check(again.has_value() && *again == *chain, "the fast reader refused the indented text");
    }
    return 0;
}
