#pragma once
// A RapidJSON input stream over a text that is not null-terminated, and the
// encoding the reader checks it against.
//
// RapidJSON's own string stream stops at the first zero byte and may read
// past the end of a text without one; this stream reports a zero byte at the
// end instead. A zero byte inside the text also looks like the end to the
// parser, so the caller checks afterwards that the whole text was consumed.

#include <rapidjson/reader.h>

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// RapidJSON's UTF-8 with the same validation, but with the ASCII case
/// inlined: the parser checks every byte of every string and key through this
/// call, and RapidJSON's own version is not inlined.
struct ValidatedUtf8 : rapidjson::UTF8<char> {
    template <typename InputStream, typename OutputStream>
    RAPIDJSON_FORCEINLINE static bool Validate(InputStream& input, OutputStream& output) {
        if ((static_cast<unsigned char>(input.Peek()) & 0x80) == 0) {
            output.Put(input.Take());
            return true;
        }
        return rapidjson::UTF8<char>::Validate(input, output);
    }
};

}  // namespace zlt_core::json_detail

namespace rapidjson {

template <>
struct StreamTraits<zlt_core::json_detail::BoundedInputStream> {
    enum { copyOptimization = 1 };
};

/// Indentation is most of an indented chain file: skip it sixteen bytes at a
/// time where the machine allows, with plain pointer loops otherwise.
template <>
inline void SkipWhitespace(zlt_core::json_detail::BoundedInputStream& stream) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    const char* current = stream.current_;
    const char* const end = stream.end_;
    // Between tokens there is often nothing or one blank.
    if (current == end || !is_blank(*current)) {
        return;
    }
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i tab = _mm_set1_epi8('\t');
    while (end - current >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(current));
        const __m128i blanks =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, blank), _mm_cmpeq_epi8(bytes, line_feed)),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, carriage_return), _mm_cmpeq_epi8(bytes, tab)));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(blanks)) & 0xFFFFu;
        if (others != 0) {
            stream.current_ = current + std::countr_zero(others);
            return;
        }
        current += 16;
    }
#endif
    while (current != end && is_blank(*current)) {
        ++current;
    }
    stream.current_ = current;
}

}  // namespace rapidjson
