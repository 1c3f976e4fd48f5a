#pragma once
// The indented text of a chain (the chain file), kept block by block. Blocks
// never change once appended, so each one's text is written once and a save
// only copies bytes: the text of the whole chain is the frame's opening, the
// blocks' texts one after another, and the frame's closing.

#include <array>
#include <string>
#include <string_view>

#include "zlt_core/chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core {

class PrettyChainText {
public:
    /// The text of `chain`.
    explicit PrettyChainText(const Chain& chain);

    /// Adds the text of `block`, just appended to the chain.
    void append(const Block& block);

    /// Pieces whose concatenation is to_json_pretty of the chain, byte for
    /// byte. Views into this object: valid until it next changes.
    std::array<std::string_view, 3> pieces() const;

private:
    std::string blocks_text_;  // each block with the separator and indentation before it
    bool empty_ = true;
};

}  // namespace zlt_core
