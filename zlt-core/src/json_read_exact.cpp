// Reads a chain whose text is exactly what to_json_pretty writes.
//
// The chain file is written by the node itself, so nearly always it is in
// exactly this layout. Reading it then needs no general JSON parser: every
// byte is known in advance but the values themselves, and each step below
// either matches the bytes the writer would have written at that point or
// gives up. Giving up is no error: the caller reads the text again with the
// general reader (from_json), which accepts every layout and reports faults.
// Because only the writer's own bytes are accepted (no other whitespace, key
// order, number form or string escape), a text read here is known to be the
// indented text of the chain read, byte for byte: the node may add blocks to
// its end without writing the rest again.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fields.hpp"
#include "json_string.hpp"
#include "zlt_core/decimal.hpp"
#include "zlt_core/hex.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"
#include "zlt_core/utf8.hpp"

namespace zlt_core {
namespace {

/// The blanks of the deepest line: every indentation is a prefix of them.
constexpr std::string_view kBlanks = "                                ";
static_assert(kBlanks.size() == 2 * pretty_chain::kDeepestLevel);

/// For each character after a reverse solidus, the byte the writer escapes
/// that way (short escapes only), or -1.
constexpr std::array<int, 256> kByteOfShortEscape = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (int byte = 0; byte < 256; ++byte) {
        const char escape = json_detail::kStringEscapes[byte];
        if (escape != 0 && escape != 'u') table[static_cast<unsigned char>(escape)] = byte;
    }
    return table;
}();

/// A cursor that accepts the writer's bytes only. Every reading step returns
/// false at the first byte that differs; the reading then stops.
class ExactReader {
public:
    explicit ExactReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return at_ == end_; }

    bool literal(std::string_view expected) {
        if (static_cast<std::size_t>(end_ - at_) < expected.size() ||
            std::memcmp(at_, expected.data(), expected.size()) != 0) {
            return false;
        }
        at_ += expected.size();
        return true;
    }

    bool next_is(char c) const { return at_ != end_ && *at_ == c; }

    /// The line break and indentation before an element or member at
    /// `level`, after a comma unless it is the first.
    bool line_start(unsigned level, bool first) { return (first || literal(",")) && literal("\n") && blanks(level); }

    /// A member's key line in the object opened on a line at `object_level`.
    bool key(unsigned object_level, bool first, std::string_view name) {
        return line_start(object_level + 1, first) && literal("\"") && literal(name) && literal("\": ");
    }

    /// The closing bracket of a container opened on a line at `level`.
    bool closing(unsigned level, char bracket) { return literal("\n") && blanks(level) && literal({&bracket, 1}); }

    /// A decimal number without sign or leading zero that fits `Unsigned`.
    template <class Unsigned>
    bool number(Unsigned& out) {
        const auto number =
            parse_decimal_prefix(rest(), {.leading_zeros = false, .max = std::numeric_limits<Unsigned>::max()});
        if (!number) return false;
        out = static_cast<Unsigned>(number->value);
        at_ += number->length;
        return true;
    }

    /// A byte array (a 32-byte value or a byte string) whose opening bracket
    /// stands on a line at `level`: each byte on its own line, "[]" when empty.
    template <class Sink>
    bool byte_array(unsigned level, Sink&& put_byte, std::size_t expected_count, bool fixed_count) {
        if (literal("[]")) return !fixed_count || expected_count == 0;
        if (!literal("[")) return false;
        std::size_t count = 0;
        do {
            std::uint8_t byte = 0;
            if (!line_start(level + 1, count == 0) || !number(byte)) return false;
            if (fixed_count && count == expected_count) return false;
            put_byte(count, byte);
            ++count;
        } while (next_is(','));
        return (!fixed_count || count == expected_count) && closing(level, ']');
    }

    bool hash(Hash32& out, unsigned level) {
        return byte_array(level, [&out](std::size_t index, std::uint8_t byte) { out[index] = byte; }, out.size(), true);
    }

    bool byte_string(std::vector<std::uint8_t>& out, unsigned level) {
        return byte_array(level, [&out](std::size_t, std::uint8_t byte) { out.push_back(byte); }, 0, false);
    }

    /// A JSON string escaped exactly as the writer escapes texts.
    bool text(std::string& out) {
        if (!literal("\"")) return false;
        const char* run = at_;  // bytes copied as they stand, not yet appended
        while (at_ != end_) {
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte == '"') {
                out.append(run, at_);
                ++at_;
                return true;
            }
            if (byte == '\\') {
                out.append(run, at_);
                if (!escape(out)) return false;
                run = at_;
            } else if (byte < 0x20) {
                return false;  // the writer escapes every control character
            } else if (byte < 0x80) {
                ++at_;
            } else {
                const Utf8Sequence sequence = decode_utf8_sequence(rest());
                if (!sequence.valid) return false;
                at_ += sequence.length;
            }
        }
        return false;
    }

    bool read(Chain& chain) {
        if (literal(pretty_chain::kEmptyChain)) return true;
        if (!literal(pretty_chain::kOpening)) return false;
        do {
            if (!literal(chain.blocks.empty() ? pretty_chain::kFirstSeparator : pretty_chain::kSeparator)) return false;
            if (!read(chain.blocks.emplace_back(), pretty_chain::kBlockLevel)) return false;
        } while (next_is(','));
        return literal(pretty_chain::kClosing);
    }

    /// The blocks from the start of a chain's text, each read whole, up to
    /// the first byte that differs from the layout.
    void read_whole_blocks(std::vector<Block>& blocks) {
        if (!literal(pretty_chain::kOpening)) return;
        for (;;) {
            if (!literal(blocks.empty() ? pretty_chain::kFirstSeparator : pretty_chain::kSeparator)) return;
            Block block;
            if (!read(block, pretty_chain::kBlockLevel)) return;
            blocks.push_back(std::move(block));
        }
    }

    /// A record: each of its fields (json_fields.hpp) as a member, in order.
    template <class Record>
    bool read(Record& record, unsigned level) {
        return literal("{") &&
               json_detail::each_field<Record>([&](const auto& field, bool first) __attribute__((always_inline)) {
                   return key(level, first, field.key) && value(record.*field.member, level + 1);
               }) &&
               closing(level, '}');
    }

private:
    std::string_view rest() const { return {at_, static_cast<std::size_t>(end_ - at_)}; }

    bool blanks(unsigned level) {
        return level <= pretty_chain::kDeepestLevel && literal(kBlanks.substr(0, 2 * std::size_t{level}));
    }

    /// A member's value, whose opening line (if it has lines) is at `level`.
    bool value(std::uint32_t& out, unsigned) { return number(out); }
    bool value(std::uint64_t& out, unsigned) { return number(out); }
    bool value(Hash32& out, unsigned level) { return hash(out, level); }
    bool value(std::vector<std::uint8_t>& out, unsigned level) { return byte_string(out, level); }
    bool value(std::string& out, unsigned) { return text(out); }

    template <class Record>
    bool value(std::vector<Record>& out, unsigned level) {
        return list(out, level);
    }

    template <class Record>
    bool value(Record& out, unsigned level) {
        return read(out, level);
    }

    /// A list of records whose opening bracket stands on a line at `level`.
    template <class Record>
    bool list(std::vector<Record>& items, unsigned level) {
        if (literal("[]")) return true;
        if (!literal("[")) return false;
        do {
            if (!line_start(level + 1, items.empty()) || !read(items.emplace_back(), level + 1)) return false;
        } while (next_is(','));
        return closing(level, ']');
    }

    /// The escape at the cursor, in the one form the writer gives its byte.
    bool escape(std::string& out) {
        ++at_;  // the reverse solidus
        if (at_ == end_) return false;
        if (*at_ == 'u') {
            // \u00xx, lower-case hex, only for control characters without a
            // short escape.
            if (end_ - at_ < 5 || at_[1] != '0' || at_[2] != '0') return false;
            const int high = hex_digit_value(at_[3]);
            const int low = hex_digit_value(at_[4]);
            if (high < 0 || low < 0) return false;
            const auto byte = static_cast<unsigned char>(high * 16 + low);
            if (json_detail::kStringEscapes[byte] != 'u') return false;
            out.push_back(static_cast<char>(byte));
            at_ += 5;
            return true;
        }
        const int byte = kByteOfShortEscape[static_cast<unsigned char>(*at_++)];
        if (byte < 0) return false;
        out.push_back(static_cast<char>(byte));
        return true;
    }

    const char* at_;
    const char* end_;
};

}  // namespace

std::optional<Chain> from_json_pretty_exact(std::string_view text) {
    ExactReader reader(text);
    Chain chain;
    if (!reader.read(chain) || !reader.at_end()) return std::nullopt;
    return chain;
}

std::vector<Block> whole_blocks_of_pretty_prefix(std::string_view text) {
    ExactReader reader(text);
    std::vector<Block> blocks;
    reader.read_whole_blocks(blocks);
    return blocks;
}

}  // namespace zlt_core
