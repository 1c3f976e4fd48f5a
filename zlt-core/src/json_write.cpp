// Writes the ledger records as JSON, compact or indented.
//
// A small hand-written writer: the layout and escaping must be exact byte for
// byte, and the chain file is written after every block, so it has to be
// fast. Everything goes into one growing string; each piece first asks for
// enough room for its longest possible form and is then written with plain
// pointer stores, without further checks.

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json_fields.hpp"
#include "json_string.hpp"
#include "zlt_core/hex.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_core {

namespace json_detail {

char* put_json_string(char* out, std::string_view text) {
    *out++ = '"';
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        const char escape = kStringEscapes[code];
        if (escape == 0) {
            *out++ = byte;
        } else if (escape != 'u') {
            *out++ = '\\';
            *out++ = escape;
        } else {
            std::memcpy(out, "\\u00", 4);
            out[4] = kLowerHexDigits[code >> 4];
            out[5] = kLowerHexDigits[code & 0xF];
            out += 6;
        }
    }
    *out++ = '"';
    return out;
}

}  // namespace json_detail

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t used = out.size();
    out.resize(used + 2 + json_detail::kMaxEscapedBytesPerByte * text.size());
    char* const end = json_detail::put_json_string(out.data() + used, text);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

/// "," and a line break followed by the blanks of the deepest line: a
/// separator and the indentation of the next line are one copy from here
/// (skip the comma for a first element).
constexpr auto kCommaNewlineBlanks = [] {
    std::array<char, 2 + 2 * pretty_chain::kDeepestLevel> text{};
    text.fill(' ');
    text[0] = ',';
    text[1] = '\n';
    return text;
}();

/// Room for a separator, the indentation of a line at `level` and a key.
constexpr std::size_t member_prefix_room(unsigned level) { return 40 + 2 * std::size_t{level}; }

constexpr std::size_t kMaxU64Digits = 20;

/// Each byte's decimal digits followed by ",": byte arrays are the bulk of
/// the text, so every element is one fixed-size copy.
struct ByteText {
    std::array<char, 4> chars{};
    std::uint8_t length = 0;  // digits and the comma
};

constexpr std::array<ByteText, 256> kByteTexts = [] {
    std::array<ByteText, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        ByteText& entry = table[value];
        std::uint8_t length = 0;
        if (value >= 100) {
            entry.chars[length++] = static_cast<char>('0' + value / 100);
        }
        if (value >= 10) {
            entry.chars[length++] = static_cast<char>('0' + value / 10 % 10);
        }
        entry.chars[length++] = static_cast<char>('0' + value % 10);
        entry.chars[length++] = ',';
        entry.length = length;
    }
    return table;
}();

/// The output string seen as a cursor: `room` makes sure the next bytes
/// exist, `advance_to` records how far writing got, `finish` cuts the string
/// to what was written.
class OutputBuffer {
public:
    explicit OutputBuffer(std::string& out) : out_(out), start_(out.size()), used_(out.size()) {}

    char* room(std::size_t bytes) {
        if (out_.size() - used_ < bytes) {
            grow(bytes);
        }
        return out_.data() + used_;
    }

    void advance_to(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

    std::size_t used() const { return used_; }

    void finish() { out_.resize(used_); }

private:
    // Doubles what this writer has written, not the whole string: appending
    // one record to a long text (the chain file's, block by block) must not
    // clear the text's whole length again.
    void grow(std::size_t bytes) { out_.resize(used_ + std::max({used_ - start_, bytes, std::size_t{256}})); }

    std::string& out_;
    std::size_t start_;
    std::size_t used_;
};

/// Writes records in one of the two forms. `level` is the indentation level
/// of the line on which a value begins; its members or elements stand one
/// level deeper and its closing bracket at `level`.
template <bool Pretty>
class RecordWriter {
public:
    explicit RecordWriter(OutputBuffer& buffer) : buffer_(buffer) {}

    /// A record: each of its fields (json_fields.hpp) as a member, in order.
    template <class Record>
    void write(const Record& record, unsigned level) {
        open('{');
        json_detail::each_field<Record>([&](const auto& field, bool first) __attribute__((always_inline)) {
            member(level, first, field.key, record.*field.member);
            return true;
        });
        close(level, '}');
    }

private:
    /// The separator before an element or member at `level` (none before
    /// the first in compact form) and, when indented, its line break and
    /// indentation.
    static char* put_separator(char* out, unsigned level, bool first) {
        assert(level <= pretty_chain::kDeepestLevel);
        if constexpr (Pretty) {
            const std::size_t skip = first ? 1 : 0;
            const std::size_t length = 2 - skip + 2 * std::size_t{level};
            std::memcpy(out, kCommaNewlineBlanks.data() + skip, length);
            return out + length;
        } else {
            if (!first) {
                *out++ = ',';
            }
            return out;
        }
    }

    static char* put_closing(char* out, unsigned level, char bracket) {
        if constexpr (Pretty) {
            const std::size_t length = 1 + 2 * std::size_t{level};
            std::memcpy(out, kCommaNewlineBlanks.data() + 1, length);
            out += length;
        }
        *out++ = bracket;
        return out;
    }

    void open(char bracket) {
        char* out = buffer_.room(1);
        *out++ = bracket;
        buffer_.advance_to(out);
    }

    void close(unsigned level, char bracket) {
        char* out = buffer_.room(2 + 2 * std::size_t{level});
        buffer_.advance_to(put_closing(out, level, bracket));
    }

    /// Writes `"name":` (plus a blank when indented) for a member of the
    /// object whose opening line is at `object_level`.
    static char* put_key(char* out, unsigned object_level, bool first, std::string_view name) {
        out = put_separator(out, object_level + 1, first);
        *out++ = '"';
        std::memcpy(out, name.data(), name.size());
        out += name.size();
        *out++ = '"';
        *out++ = ':';
        if constexpr (Pretty) {
            *out++ = ' ';
        }
        return out;
    }

    void key(unsigned object_level, bool first, std::string_view name) {
        char* out = buffer_.room(member_prefix_room(object_level));
        buffer_.advance_to(put_key(out, object_level, first, name));
    }

    void unsigned_member(unsigned object_level, bool first, std::string_view name, std::uint64_t value) {
        char* out = buffer_.room(member_prefix_room(object_level) + kMaxU64Digits);
        out = put_key(out, object_level, first, name);
        buffer_.advance_to(std::to_chars(out, out + kMaxU64Digits, value).ptr);
    }

    /// A member of the object whose opening line is at `object_level`: its
    /// key and its value, whose own opening line is one level deeper.
    void member(unsigned object_level, bool first, std::string_view name, std::uint32_t value) {
        unsigned_member(object_level, first, name, value);
    }

    void member(unsigned object_level, bool first, std::string_view name, std::uint64_t value) {
        unsigned_member(object_level, first, name, value);
    }

    void member(unsigned object_level, bool first, std::string_view name, const Hash32& value) {
        key(object_level, first, name);
        byte_array(value.data(), value.size(), object_level + 1);
    }

    void member(unsigned object_level, bool first, std::string_view name, const std::vector<std::uint8_t>& value) {
        key(object_level, first, name);
        byte_array(value.data(), value.size(), object_level + 1);
    }

    void member(unsigned object_level, bool first, std::string_view name, const std::string& value) {
        key(object_level, first, name);
        text(value);
    }

    void member(unsigned object_level, bool first, std::string_view name, const std::vector<Block>& value) {
        key(object_level, first, name);
        blocks(value, object_level + 1);
    }

    template <class Record>
    void member(unsigned object_level, bool first, std::string_view name, const std::vector<Record>& value) {
        key(object_level, first, name);
        list(value, object_level + 1);
    }

    template <class Record>
    void member(unsigned object_level, bool first, std::string_view name, const Record& value) {
        key(object_level, first, name);
        write(value, object_level + 1);
    }

    void text(std::string_view value) {
        char* out = buffer_.room(2 + json_detail::kMaxEscapedBytesPerByte * value.size());
        buffer_.advance_to(json_detail::put_json_string(out, value));
    }

    /// A 32-byte value or a byte string: an array of decimal bytes.
    void byte_array(const std::uint8_t* bytes, std::size_t count, unsigned level) {
        if (count == 0) {
            char* out = buffer_.room(2);
            std::memcpy(out, "[]", 2);
            buffer_.advance_to(out + 2);
            return;
        }
        const unsigned element_level = level + 1;
        const std::size_t line_start = Pretty ? 1 + 2 * std::size_t{element_level} : 0;
        // Each element copies four bytes of digits even when it keeps fewer.
        char* out = buffer_.room(count * (line_start + 4) + 4 + 2 * std::size_t{level});
        *out++ = '[';
        for (std::size_t index = 0; index < count; ++index) {
            if constexpr (Pretty) {
                std::memcpy(out, kCommaNewlineBlanks.data() + 1, line_start);
                out += line_start;
            }
            const ByteText& element = kByteTexts[bytes[index]];
            std::memcpy(out, element.chars.data(), element.chars.size());
            out += element.length;
        }
        --out;  // the last element is not followed by ","
        buffer_.advance_to(put_closing(out, level, ']'));
    }

    template <class Record>
    void list(const std::vector<Record>& items, unsigned level) {
        if (items.empty()) {
            char* out = buffer_.room(2);
            std::memcpy(out, "[]", 2);
            buffer_.advance_to(out + 2);
            return;
        }
        open('[');
        bool first = true;
        for (const Record& item : items) {
            separator(level + 1, first);
            write(item, level + 1);
            first = false;
        }
        close(level, ']');
    }

    /// The block list of a chain: once the first block is written, room for
    /// all of them is made at once from its size, so a long chain is not
    /// copied again and again while its buffer doubles.
    void blocks(const std::vector<Block>& items, unsigned level) {
        if (items.size() < 2) {
            list(items, level);
            return;
        }
        open('[');
        const std::size_t before_first = buffer_.used();
        separator(level + 1, true);
        write(items.front(), level + 1);
        const std::size_t first_size = buffer_.used() - before_first;
        buffer_.room((first_size + first_size / 8) * (items.size() - 1) + 64);
        for (std::size_t index = 1; index < items.size(); ++index) {
            separator(level + 1, false);
            write(items[index], level + 1);
        }
        close(level, ']');
    }

    void separator(unsigned level, bool first) {
        char* out = buffer_.room(2 + 2 * std::size_t{level});
        buffer_.advance_to(put_separator(out, level, first));
    }

    OutputBuffer& buffer_;
};

template <bool Pretty, class Record>
std::string render(const Record& value) {
    std::string out;
    OutputBuffer buffer(out);
    RecordWriter<Pretty>(buffer).write(value, 0);
    buffer.finish();
    return out;
}

}  // namespace

std::string to_json_compact(const Chain& value) { return render<false>(value); }
std::string to_json_compact(const Block& value) { return render<false>(value); }
std::string to_json_compact(const BlockHeader& value) { return render<false>(value); }
std::string to_json_compact(const Transaction& value) { return render<false>(value); }
std::string to_json_compact(const TxInput& value) { return render<false>(value); }
std::string to_json_compact(const TxOutput& value) { return render<false>(value); }

std::string to_json_pretty(const Chain& value) { return render<true>(value); }
std::string to_json_pretty(const Block& value) { return render<true>(value); }
std::string to_json_pretty(const BlockHeader& value) { return render<true>(value); }
std::string to_json_pretty(const Transaction& value) { return render<true>(value); }
std::string to_json_pretty(const TxInput& value) { return render<true>(value); }
std::string to_json_pretty(const TxOutput& value) { return render<true>(value); }

void append_json_compact(std::string& out, const Block& value) {
    OutputBuffer buffer(out);
    RecordWriter<false>(buffer).write(value, 0);
    buffer.finish();
}

void append_json_pretty(std::string& out, const Block& value, unsigned level) {
    OutputBuffer buffer(out);
    RecordWriter<true>(buffer).write(value, level);
    buffer.finish();
}

void pretty_chain::append_block(std::string& out, const Block& block, std::size_t position) {
    out += position == 0 ? kFirstSeparator : kSeparator;
    append_json_pretty(out, block, kBlockLevel);
}

}  // namespace zlt_core
