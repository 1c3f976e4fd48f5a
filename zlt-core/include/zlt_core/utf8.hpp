#pragma once
// The one UTF-8 decoder: the chain file's exact reader, the command line, the
// console and both protocols all check text with it.

#include <cstddef>
#include <string_view>

namespace zlt_core {

/// One UTF-8 sequence decoded from the start of non-empty `bytes`. Only
/// Unicode's well-formed sequences are valid (no overlong forms, surrogates
/// or code points above U+10FFFF). An invalid sequence covers its maximal
/// valid prefix, at least one byte (the Unicode "substitution of maximal
/// subparts"), so that replacing each one by U+FFFD gives the usual lossy
/// decoding.
struct Utf8Sequence {
    char32_t code_point;  // meaningful only when valid
    std::size_t length;   // bytes covered
    bool valid;
};
Utf8Sequence decode_utf8_sequence(std::string_view bytes);

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace zlt_core
