#pragma once
// A RapidJSON input stream over a text that is not null-terminated.
//
// RapidJSON's own string stream stops at the first zero byte and may read
// past the end of a text without one; this stream reports a zero byte at the
// end instead. A zero byte inside the text also looks like the end to the
// parser, so the caller checks afterwards that the whole text was consumed.

#include <rapidjson/reader.h>

#include <cstddef>
#include <string_view>

namespace zlt_core::json_detail {

struct BoundedInputStream {
    using Ch = char;

    explicit BoundedInputStream(std::string_view text)
        : begin_(text.data()), current_(text.data()), end_(text.data() + text.size()) {}

    Ch Peek() const { return current_ != end_ ? *current_ : '\0'; }
    Ch Take() { return current_ != end_ ? *current_++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(current_ - begin_); }

    // Writing is never asked of an input stream outside in-situ parsing.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

    const char* begin_;
    const char* current_;
    const char* end_;
};

}  // namespace zlt_core::json_detail

namespace rapidjson {

template <>
struct StreamTraits<zlt_core::json_detail::BoundedInputStream> {
    enum { copyOptimization = 1 };
};

/// Indentation is most of an indented chain file: skip it with a plain
/// pointer loop instead of one bounds-checked Peek and Take per blank.
template <>
inline void SkipWhitespace(zlt_core::json_detail::BoundedInputStream& stream) {
    const char* current = stream.current_;
    const char* const end = stream.end_;
    while (current != end && (*current == ' ' || *current == '\n' || *current == '\r' || *current == '\t')) {
        ++current;
    }
    stream.current_ = current;
}

}  // namespace rapidjson
