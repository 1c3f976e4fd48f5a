// Reads the ledger records from JSON.
//
// RapidJSON's SAX reader checks the syntax and the UTF-8 of the text; the
// handler below turns its events straight into records, with no document
// tree in between. The handler keeps a stack of frames, one per open array or
// object, each knowing what it is filling: a record given as an object or as
// an array, a list of records, a 32-byte value, a byte string, or a value
// that is only skipped. It refuses the first event that does not fit and
// leaves its reason behind; the position is added once the parser has
// stopped, from the offset it reports.

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json_fields.hpp"
#include "json_input_stream.hpp"
#include "json_string.hpp"
#include "zlt_core/json.hpp"

namespace zlt_core {
namespace {

enum class RecordKind : std::uint8_t { chain, block, header, transaction, input, output };

struct RecordShape {
    std::string_view kind_text;                 // what a value of another type was expected to be
    std::string_view shape_text;                // what an array form of the wrong length was expected to be
    std::span<const std::string_view> members;  // in declaration order
};

constexpr RecordShape shape_of(RecordKind kind) {
    switch (kind) {
        case RecordKind::chain: return {"struct Chain", "struct Chain with 1 element", json_detail::kKeys<Chain>};
        case RecordKind::block: return {"struct Block", "struct Block with 2 elements", json_detail::kKeys<Block>};
        case RecordKind::header:
            return {"struct BlockHeader", "struct BlockHeader with 7 elements", json_detail::kKeys<BlockHeader>};
        case RecordKind::transaction:
            return {"struct Transaction", "struct Transaction with 4 elements", json_detail::kKeys<Transaction>};
        case RecordKind::input:
            return {"struct TxInput", "struct TxInput with 2 elements", json_detail::kKeys<TxInput>};
        case RecordKind::output: break;
    }
    return {"struct TxOutput", "struct TxOutput with 3 elements", json_detail::kKeys<TxOutput>};
}

// The shape texts above name each record's count of fields.
static_assert(json_detail::kFieldCount<Chain> == 1 && json_detail::kFieldCount<Block> == 2 &&
              json_detail::kFieldCount<BlockHeader> == 7 && json_detail::kFieldCount<Transaction> == 4 &&
              json_detail::kFieldCount<TxInput> == 2 && json_detail::kFieldCount<TxOutput> == 3);

constexpr std::string_view kHashShapeText = "an array of length 32";

/// A place the next value goes to, and so what it must look like.
enum class SlotKind : std::uint8_t {
    skip,  // an unknown member's value or a surplus element: anything goes
    byte,  // one element of a 32-byte value or a byte string
    u32,
    u64,
    hash,         // Hash32
    byte_string,  // std::vector<std::uint8_t>
    text,         // std::string
    record,       // the record named by `record`
    list,         // std::vector of the records named by `record`
};

struct Slot {
    SlotKind kind = SlotKind::skip;
    RecordKind record = RecordKind::chain;
    void* target = nullptr;
};

std::string_view expected_text(const Slot& slot) {
    switch (slot.kind) {
        case SlotKind::byte: return "u8";
        case SlotKind::u32: return "u32";
        case SlotKind::u64: return "u64";
        case SlotKind::hash: return kHashShapeText;
        case SlotKind::byte_string:
        case SlotKind::list: return "a sequence";
        case SlotKind::text: return "a string";
        case SlotKind::record: return shape_of(slot.record).kind_text;
        case SlotKind::skip: break;
    }
    return "any value";
}

bool expects_integer(const Slot& slot) {
    return slot.kind == SlotKind::byte || slot.kind == SlotKind::u32 || slot.kind == SlotKind::u64;
}

template <class Record>
Record& as(void* target) {
    return *static_cast<Record*>(target);
}

template <class Record>
consteval RecordKind kind_of() {
    if constexpr (std::is_same_v<Record, Chain>) {
        return RecordKind::chain;
    } else if constexpr (std::is_same_v<Record, Block>) {
        return RecordKind::block;
    } else if constexpr (std::is_same_v<Record, BlockHeader>) {
        return RecordKind::header;
    } else if constexpr (std::is_same_v<Record, Transaction>) {
        return RecordKind::transaction;
    } else if constexpr (std::is_same_v<Record, TxInput>) {
        return RecordKind::input;
    } else {
        static_assert(std::is_same_v<Record, TxOutput>, "not a ledger record");
        return RecordKind::output;
    }
}

/// The slot that a member's value fills.
Slot slot_of(std::uint32_t& member) { return {SlotKind::u32, RecordKind::chain, &member}; }
Slot slot_of(std::uint64_t& member) { return {SlotKind::u64, RecordKind::chain, &member}; }
Slot slot_of(Hash32& member) { return {SlotKind::hash, RecordKind::chain, &member}; }
Slot slot_of(std::vector<std::uint8_t>& member) { return {SlotKind::byte_string, RecordKind::chain, &member}; }
Slot slot_of(std::string& member) { return {SlotKind::text, RecordKind::chain, &member}; }

template <class Record>
Slot slot_of(std::vector<Record>& member) {
    return {SlotKind::list, kind_of<Record>(), &member};
}

template <class Record>
Slot slot_of(Record& member) {
    return {SlotKind::record, kind_of<Record>(), &member};
}

/// The slot of field `index` (json_fields.hpp) of the `Record` at `target`.
template <class Record>
Slot field_slot(void* target, unsigned index) {
    Record& record = as<Record>(target);
    Slot slot;
    json_detail::each_field<Record>([&](const auto& field, bool) {
        if (index-- != 0) {
            return true;
        }
        slot = slot_of(record.*field.member);
        return false;
    });
    return slot;
}

/// The slot of member `index` (declaration order) of the record at `target`.
Slot member_slot(RecordKind kind, void* target, unsigned index) {
    switch (kind) {
        case RecordKind::chain: return field_slot<Chain>(target, index);
        case RecordKind::block: return field_slot<Block>(target, index);
        case RecordKind::header: return field_slot<BlockHeader>(target, index);
        case RecordKind::transaction: return field_slot<Transaction>(target, index);
        case RecordKind::input: return field_slot<TxInput>(target, index);
        case RecordKind::output: break;
    }
    return field_slot<TxOutput>(target, index);
}

/// Appends a fresh record to the list at `list` and returns it.
void* append_element(RecordKind kind, void* list) {
    switch (kind) {
        case RecordKind::chain: return &as<std::vector<Chain>>(list).emplace_back();
        case RecordKind::block: return &as<std::vector<Block>>(list).emplace_back();
        case RecordKind::header: return &as<std::vector<BlockHeader>>(list).emplace_back();
        case RecordKind::transaction: return &as<std::vector<Transaction>>(list).emplace_back();
        case RecordKind::input: return &as<std::vector<TxInput>>(list).emplace_back();
        case RecordKind::output: break;
    }
    return &as<std::vector<TxOutput>>(list).emplace_back();
}

/// RapidJSON turns every \u escape into UTF-8, a lone low surrogate
/// (\uDC00 to \uDFFF) included, which would leave text that is not UTF-8.
/// Such a code point is the byte 0xED followed by 0xA0 or more; raw input
/// never holds it, since the parser validates the UTF-8 it reads.
bool has_lone_surrogate(std::string_view decoded) {
    for (std::size_t at = decoded.find('\xED'); at != std::string_view::npos; at = decoded.find('\xED', at + 1)) {
        if (at + 1 < decoded.size() && static_cast<unsigned char>(decoded[at + 1]) >= 0xA0) {
            return true;
        }
    }
    return false;
}

constexpr std::string_view kLoneSurrogateMessage = "The surrogate pair in string is invalid.";

/// Arrays and objects nested this deep are read; one level more is refused.
constexpr std::size_t kMaxDepth = 127;

enum class FrameKind : std::uint8_t {
    root,           // the text itself, holding the one value that is read
    record_object,  // a record in object form
    record_array,   // a record in array form
    list,           // a list of records
    hash,           // a 32-byte value
    byte_string,
    skipped,         // an array or object that is only checked for syntax
    surplus_record,  // a record array form past its last member: counting to report the length
    surplus_hash,    // a 32-byte value past its 32nd element: likewise
};

struct Frame {
    FrameKind kind = FrameKind::skipped;
    RecordKind record = RecordKind::chain;  // the record, or the element record of a list
    std::uint32_t count = 0;                // elements so far
    std::uint32_t seen = 0;                 // object form: one bit per member already given
    void* target = nullptr;
    Slot pending;  // object form: where the value after the last key goes
};

/// The RapidJSON SAX handler. Refusing an event returns false, which stops
/// the parser; the reason stays in the handler.
class RecordHandler {
public:
    RecordHandler(RecordKind root, void* target) : root_{SlotKind::record, root, target} {
        frames_[0].kind = FrameKind::root;
    }

    bool Null() { return scalar(next_slot(), "null"); }

    bool Bool(bool value) { return scalar(next_slot(), value ? "boolean `true`" : "boolean `false`"); }

    bool Uint(unsigned value) {
        // Hash bytes are most of the values in a chain: store them directly.
        Frame& frame = top();
        if (frame.kind == FrameKind::hash && frame.count < std::tuple_size_v<Hash32> &&
            value <= std::numeric_limits<std::uint8_t>::max()) {
            as<Hash32>(frame.target)[frame.count++] = static_cast<std::uint8_t>(value);
            return true;
        }
        return unsigned_number(next_slot(), value);
    }
    bool Uint64(std::uint64_t value) { return unsigned_number(next_slot(), value); }

    // Called for negative integers only, and for "-0".
    bool Int(int value) { return signed_number(next_slot(), value); }
    bool Int64(std::int64_t value) { return signed_number(next_slot(), value); }

    // Fractions, exponents, and integers beyond 64 bits.
    bool Double(double) { return refused_number(next_slot()); }

    // Only called with kParseNumbersAsStringsFlag, which is not used.
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return refused_number(next_slot()); }

    bool String(const char* chars, rapidjson::SizeType length, bool) {
        const std::string_view value(chars, length);
        const Slot slot = next_slot();
        if (has_lone_surrogate(value)) {
            return fail(std::string(kLoneSurrogateMessage));
        }
        if (slot.kind == SlotKind::text) {
            as<std::string>(slot.target).assign(value);
            return true;
        }
        if (slot.kind == SlotKind::skip) {
            return true;
        }
        std::string found = "string ";
        append_json_string(found, value);
        return wrong_type(slot, found);
    }

    bool StartObject() {
        const Slot slot = next_slot();
        if (depth_ > kMaxDepth) {
            return fail("recursion limit exceeded");
        }
        switch (slot.kind) {
            case SlotKind::record: return push(FrameKind::record_object, slot.record, slot.target);
            case SlotKind::skip: return push(FrameKind::skipped);
            default: return wrong_type(slot, "map");
        }
    }

    bool Key(const char* chars, rapidjson::SizeType length, bool) {
        const std::string_view name(chars, length);
        Frame& frame = top();
        const unsigned index = frame.kind == FrameKind::record_object ? member_index(frame, name) : kNoMember;
        if (index == kNoMember) {
            frame.pending = Slot{};  // not a member (or a key of a skipped object): its value is skipped
            return !has_lone_surrogate(name) || fail(std::string(kLoneSurrogateMessage));
        }
        const std::uint32_t bit = std::uint32_t{1} << index;
        if ((frame.seen & bit) != 0) {
            return fail("duplicate field `" + std::string(name) + "`");
        }
        frame.seen |= bit;
        frame.pending = member_slot(frame.record, frame.target, index);
        return true;
    }

    bool EndObject(rapidjson::SizeType) {
        const Frame& frame = top();
        if (frame.kind == FrameKind::record_object) {
            const auto members = shape_of(frame.record).members;
            const std::uint32_t all = (std::uint32_t{1} << members.size()) - 1;
            if (frame.seen != all) {
                const auto first_missing = static_cast<std::size_t>(std::countr_one(frame.seen));
                return fail("missing field `" + std::string(members[first_missing]) + "`");
            }
        }
        --depth_;
        return true;
    }

    bool StartArray() {
        const Slot slot = next_slot();
        if (depth_ > kMaxDepth) {
            return fail("recursion limit exceeded");
        }
        switch (slot.kind) {
            case SlotKind::record: return push(FrameKind::record_array, slot.record, slot.target);
            case SlotKind::list: return push(FrameKind::list, slot.record, slot.target);
            case SlotKind::hash: return push(FrameKind::hash, RecordKind::chain, slot.target);
            case SlotKind::byte_string: return push(FrameKind::byte_string, RecordKind::chain, slot.target);
            case SlotKind::skip: return push(FrameKind::skipped);
            default: return wrong_type(slot, "sequence");
        }
    }

    bool EndArray(rapidjson::SizeType) {
        const Frame& frame = top();
        switch (frame.kind) {
            case FrameKind::record_array:
                if (frame.count < shape_of(frame.record).members.size()) {
                    return wrong_length(frame.count, shape_of(frame.record).shape_text);
                }
                break;
            case FrameKind::surplus_record: return wrong_length(frame.count, shape_of(frame.record).shape_text);
            case FrameKind::hash:
                if (frame.count < std::tuple_size_v<Hash32>) {
                    return wrong_length(frame.count, kHashShapeText);
                }
                break;
            case FrameKind::surplus_hash: return wrong_length(frame.count, kHashShapeText);
            default: break;
        }
        --depth_;
        return true;
    }

    /// Why the last event was refused. For a refused number the text still
    /// needs the number itself: see `number_message`.
    const std::string& message() const { return message_; }

    bool refused_a_number() const { return number_refused_; }

    /// The reason for refusing the number written as `number` in the text.
    std::string number_message(std::string_view number) const {
        const bool integer = number.find_first_of(".eE") == std::string_view::npos;
        std::string text = integer && number_expected_integer_ ? "invalid value: integer `"
                           : integer                           ? "invalid type: integer `"
                                                               : "invalid type: floating point `";
        text += number;
        text += "`, expected ";
        text += number_expected_;
        return text;
    }

private:
    Frame& top() { return frames_[depth_ - 1]; }

    static constexpr unsigned kNoMember = ~0u;

    /// The index of the member called `name` in declaration order, or
    /// kNoMember. Members usually come in that order, so the first one not
    /// yet seen is tried first.
    static unsigned member_index(const Frame& frame, std::string_view name) {
        const auto members = shape_of(frame.record).members;
        const auto next = static_cast<unsigned>(std::countr_one(frame.seen));
        if (next < members.size() && same_name(members[next], name)) {
            return next;
        }
        for (unsigned index = 0; index < members.size(); ++index) {
            if (same_name(members[index], name)) {
                return index;
            }
        }
        return kNoMember;
    }

    /// Member names are short: an inline byte loop beats a call to memcmp.
    static bool same_name(std::string_view member, std::string_view name) {
        if (member.size() != name.size()) {
            return false;
        }
        for (std::size_t index = 0; index < name.size(); ++index) {
            if (member[index] != name[index]) {
                return false;
            }
        }
        return true;
    }

    bool push(FrameKind kind, RecordKind record = RecordKind::chain, void* target = nullptr) {
        Frame& frame = frames_[depth_++];
        frame.kind = kind;
        frame.record = record;
        frame.count = 0;
        frame.seen = 0;
        frame.target = target;
        frame.pending = Slot{};
        return true;
    }

    /// Where the value that is starting now goes.
    Slot next_slot() {
        Frame& frame = top();
        switch (frame.kind) {
            case FrameKind::root: return root_;
            case FrameKind::record_object: return frame.pending;
            case FrameKind::record_array:
                if (frame.count < shape_of(frame.record).members.size()) {
                    return member_slot(frame.record, frame.target, frame.count++);
                }
                frame.kind = FrameKind::surplus_record;
                ++frame.count;
                return Slot{};
            case FrameKind::list: return {SlotKind::record, frame.record, append_element(frame.record, frame.target)};
            case FrameKind::hash:
                if (frame.count < std::tuple_size_v<Hash32>) {
                    return {SlotKind::byte, frame.record, &as<Hash32>(frame.target)[frame.count++]};
                }
                frame.kind = FrameKind::surplus_hash;
                ++frame.count;
                return Slot{};
            case FrameKind::byte_string:
                return {SlotKind::byte, frame.record, &as<std::vector<std::uint8_t>>(frame.target).emplace_back()};
            case FrameKind::surplus_record:
            case FrameKind::surplus_hash: ++frame.count; return Slot{};
            case FrameKind::skipped: break;
        }
        return Slot{};
    }

    bool unsigned_number(const Slot& slot, std::uint64_t value) {
        switch (slot.kind) {
            case SlotKind::byte:
                if (value > std::numeric_limits<std::uint8_t>::max()) {
                    break;
                }
                *static_cast<std::uint8_t*>(slot.target) = static_cast<std::uint8_t>(value);
                return true;
            case SlotKind::u32:
                if (value > std::numeric_limits<std::uint32_t>::max()) {
                    break;
                }
                as<std::uint32_t>(slot.target) = static_cast<std::uint32_t>(value);
                return true;
            case SlotKind::u64: as<std::uint64_t>(slot.target) = value; return true;
            case SlotKind::skip: return true;
            default: break;
        }
        return refused_number(slot);
    }

    bool signed_number(const Slot& slot, std::int64_t value) {
        if (value == 0) {
            return unsigned_number(slot, 0);  // "-0"
        }
        return slot.kind == SlotKind::skip || refused_number(slot);
    }

    bool refused_number(const Slot& slot) {
        if (slot.kind == SlotKind::skip) {
            return true;
        }
        number_refused_ = true;
        number_expected_ = expected_text(slot);
        number_expected_integer_ = expects_integer(slot);
        return false;
    }

    bool scalar(const Slot& slot, std::string_view found) {
        return slot.kind == SlotKind::skip || wrong_type(slot, found);
    }

    bool wrong_type(const Slot& slot, std::string_view found) {
        std::string text = "invalid type: ";
        text += found;
        text += ", expected ";
        text += expected_text(slot);
        return fail(std::move(text));
    }

    bool wrong_length(std::uint32_t length, std::string_view expected) {
        return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
    }

    bool fail(std::string text) {
        message_ = std::move(text);
        return false;
    }

    Slot root_;
    std::size_t depth_ = 1;  // frames in use: the root and one per open array or object
    std::array<Frame, kMaxDepth + 1> frames_;
    std::string message_;
    bool number_refused_ = false;
    bool number_expected_integer_ = false;
    std::string_view number_expected_;
};

/// " at line {} column {}" for the byte at `offset` (one past the end when
/// the text ended early). Columns count bytes from 1.
std::string with_position(std::string message, std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    message += " at line ";
    message += std::to_string(line);
    message += " column ";
    message += std::to_string(offset - line_start + 1);
    return message;
}

/// The JSON number that starts at `start`: an optional minus, digits, an
/// optional fraction and an optional exponent.
std::string_view number_at(std::string_view text, std::size_t start) {
    std::size_t end = start;
    const auto next_is = [&](std::string_view options) {
        return end < text.size() && options.find(text[end]) != std::string_view::npos;
    };
    const auto skip_digits = [&] {
        while (next_is("0123456789")) {
            ++end;
        }
    };
    if (next_is("-")) {
        ++end;
    }
    skip_digits();
    if (next_is(".")) {
        ++end;
        skip_digits();
    }
    if (next_is("eE")) {
        ++end;
        if (next_is("+-")) {
            ++end;
        }
        skip_digits();
    }
    return text.substr(start, end - start);
}

std::string describe_failure(const rapidjson::ParseResult& result, const RecordHandler& handler,
                             std::string_view text) {
    const std::size_t offset = result.Offset();
    switch (result.Code()) {
        case rapidjson::kParseErrorTermination:
            // The handler refused a value, key or closing bracket the parser
            // had just consumed: point at its last byte. The parser reports a
            // refused number by its first byte, every other token by the
            // byte after it.
            if (handler.refused_a_number()) {
                const std::string_view number = number_at(text, offset);
                return with_position(handler.number_message(number), text, offset + number.size() - 1);
            }
            return with_position(handler.message(), text, offset - 1);
        case rapidjson::kParseErrorDocumentRootNotSingular: return with_position("trailing characters", text, offset);
        default: return with_position(rapidjson::GetParseError_En(result.Code()), text, offset);
    }
}

std::expected<void, std::string> read_record(RecordKind kind, void* target, std::string_view text) {
    RecordHandler handler(kind, target);
    json_detail::BoundedInputStream stream(text);
    rapidjson::GenericReader<json_detail::ValidatedUtf8, json_detail::ValidatedUtf8> reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler);
    if (result.IsError()) {
        return std::unexpected(describe_failure(result, handler, text));
    }
    // A zero byte looks like the end of the text to the parser.
    if (stream.Tell() != text.size()) {
        return std::unexpected(with_position("trailing characters", text, stream.Tell()));
    }
    return {};
}

}  // namespace

template <class T>
std::expected<T, std::string> from_json(std::string_view text) {
    T value{};
    if (auto read = read_record(kind_of<T>(), &value, text); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return value;
}

template std::expected<Chain, std::string> from_json<Chain>(std::string_view);
template std::expected<Block, std::string> from_json<Block>(std::string_view);
template std::expected<BlockHeader, std::string> from_json<BlockHeader>(std::string_view);
template std::expected<Transaction, std::string> from_json<Transaction>(std::string_view);
template std::expected<TxInput, std::string> from_json<TxInput>(std::string_view);
template std::expected<TxOutput, std::string> from_json<TxOutput>(std::string_view);

}  // namespace zlt_core
