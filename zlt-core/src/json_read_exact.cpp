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

#include "json_string.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_core {
namespace {

/// Deeper than any record nests (a chain reaches level 8).
constexpr unsigned kMaxLevel = 16;
constexpr std::string_view kBlanks = "                                ";  // 2 * kMaxLevel
static_assert(kBlanks.size() == 2 * kMaxLevel);

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr int lower_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/// For each character after a reverse solidus, the byte the writer escapes
/// that way (short escapes only), or -1.
constexpr std::array<int, 256> byte_of_short_escape = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (int byte = 0; byte < 256; ++byte) {
        const char escape = json_detail::string_escapes[byte];
        if (escape != 0 && escape != 'u') table[static_cast<unsigned char>(escape)] = byte;
    }
    return table;
}();

/// The length of the well-formed UTF-8 sequence (Unicode's table of
/// well-formed byte sequences) at the start of `bytes`, or 0 when none is.
std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t available) {
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;    // no overlong forms
        if (lead == 0xED) second_high = 0x9F;   // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;    // no overlong forms
        if (lead == 0xF4) second_high = 0x8F;   // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (available < length || bytes[1] < second_low || bytes[1] > second_high) return 0;
    for (std::size_t index = 2; index < length; ++index) {
        if (bytes[index] < 0x80 || bytes[index] > 0xBF) return 0;
    }
    return length;
}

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
    bool line_start(unsigned level, bool first) {
        return (first || literal(",")) && literal("\n") && blanks(level);
    }

    /// A member's key line in the object opened on a line at `object_level`.
    bool key(unsigned object_level, bool first, std::string_view name) {
        return line_start(object_level + 1, first) && literal("\"") && literal(name) && literal("\": ");
    }

    /// The closing bracket of a container opened on a line at `level`.
    bool closing(unsigned level, char bracket) { return literal("\n") && blanks(level) && literal({&bracket, 1}); }

    /// A decimal number without sign or leading zero, at most `max`.
    template <class Unsigned>
    bool number(Unsigned& out, std::uint64_t max = std::numeric_limits<Unsigned>::max()) {
        if (at_ == end_ || !is_digit(*at_)) return false;
        std::uint64_t value = static_cast<std::uint64_t>(*at_++ - '0');
        if (value == 0) {
            // "0" alone: a digit after it is a leading zero.
            if (at_ != end_ && is_digit(*at_)) return false;
        } else {
            while (at_ != end_ && is_digit(*at_)) {
                const auto digit = static_cast<std::uint64_t>(*at_ - '0');
                if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
                value = value * 10 + digit;
                ++at_;
            }
        }
        if (value > max) return false;
        out = static_cast<Unsigned>(value);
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
        return byte_array(
            level, [&out](std::size_t index, std::uint8_t byte) { out[index] = byte; }, out.size(), true);
    }

    bool byte_string(std::vector<std::uint8_t>& out, unsigned level) {
        return byte_array(
            level, [&out](std::size_t, std::uint8_t byte) { out.push_back(byte); }, 0, false);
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
                const std::size_t length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(at_),
                                                                static_cast<std::size_t>(end_ - at_));
                if (length == 0) return false;
                at_ += length;
            }
        }
        return false;
    }

    bool read(Chain& chain) {
        if (literal(pretty_chain::empty_chain)) return true;
        if (!literal(pretty_chain::opening)) return false;
        do {
            if (!literal(chain.blocks.empty() ? pretty_chain::first_separator : pretty_chain::separator)) return false;
            if (!read(chain.blocks.emplace_back(), pretty_chain::block_level)) return false;
        } while (next_is(','));
        return literal(pretty_chain::closing);
    }

    /// The blocks from the start of a chain's text, each read whole, up to
    /// the first byte that differs from the layout.
    void read_whole_blocks(std::vector<Block>& blocks) {
        if (!literal(pretty_chain::opening)) return;
        for (;;) {
            if (!literal(blocks.empty() ? pretty_chain::first_separator : pretty_chain::separator)) return;
            Block block;
            if (!read(block, pretty_chain::block_level)) return;
            blocks.push_back(std::move(block));
        }
    }

    bool read(Block& block, unsigned level) {
        return literal("{") && key(level, true, "header") && read(block.header, level + 1) &&
               key(level, false, "transactions") && list(block.transactions, level + 1) && closing(level, '}');
    }

    bool read(BlockHeader& header, unsigned level) {
        return literal("{") && key(level, true, "version") && number(header.version) &&
               key(level, false, "height") && number(header.height) &&
               key(level, false, "prev_block_hash") && hash(header.prev_block_hash, level + 1) &&
               key(level, false, "merkle_root") && hash(header.merkle_root, level + 1) &&
               key(level, false, "timestamp") && number(header.timestamp) &&
               key(level, false, "difficulty") && number(header.difficulty) &&
               key(level, false, "nonce") && number(header.nonce) && closing(level, '}');
    }

    bool read(Transaction& transaction, unsigned level) {
        return literal("{") && key(level, true, "version") && number(transaction.version) &&
               key(level, false, "inputs") && list(transaction.inputs, level + 1) &&
               key(level, false, "outputs") && list(transaction.outputs, level + 1) &&
               key(level, false, "lock_time") && number(transaction.lock_time) && closing(level, '}');
    }

    bool read(TxInput& input, unsigned level) {
        return literal("{") && key(level, true, "prev_txid") && hash(input.prev_txid, level + 1) &&
               key(level, false, "output_index") && number(input.output_index) && closing(level, '}');
    }

    bool read(TxOutput& output, unsigned level) {
        return literal("{") && key(level, true, "value") && number(output.value) &&
               key(level, false, "script_pubkey") && byte_string(output.script_pubkey, level + 1) &&
               key(level, false, "address") && text(output.address) && closing(level, '}');
    }

private:
    bool blanks(unsigned level) { return level <= kMaxLevel && literal(kBlanks.substr(0, 2 * std::size_t{level})); }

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
            const int high = lower_hex_value(at_[3]);
            const int low = lower_hex_value(at_[4]);
            if (high < 0 || low < 0) return false;
            const auto byte = static_cast<unsigned char>(high * 16 + low);
            if (json_detail::string_escapes[byte] != 'u') return false;
            out.push_back(static_cast<char>(byte));
            at_ += 5;
            return true;
        }
        const int byte = byte_of_short_escape[static_cast<unsigned char>(*at_++)];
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
