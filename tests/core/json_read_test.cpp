// Reading the ledger records from JSON: what is accepted beyond the written
// forms, and the exact message and position of each refusal.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/ledger_samples.hpp"
#include "zlt_core/json.hpp"

namespace zlt_core {
namespace {

namespace samples = zlt_test::samples;

using namespace std::string_literals;

/// "ok", or the message of the refusal.
template <class Record>
std::string outcome(std::string_view text) {
    // Collapses the result of from_json to "ok" or its error text, so a table row can expect
    // success or a refusal with one string comparison.
    const auto read = from_json<Record>(text);
    return read.has_value() ? "ok" : read.error();
}

using Outcome = std::string (*)(std::string_view);

/// A JSON array of `count` zeros: "[0,0,...,0]" is 2 * count + 1 bytes long.
std::string zeros(std::size_t count) {
    std::string text = "[";
    for (std::size_t index = 0; index < count; ++index) {
        text += index == 0 ? "0" : ",0";
    }
    return text + "]";
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

struct Case {
    std::string label;
    Outcome read;
    std::string text;
    std::string expected;  // "ok" or the whole message
};

void expect_outcomes(const std::vector<Case>& cases) {
    for (const Case& each : cases) {
        EXPECT_EQ(each.read(each.text), each.expected) << each.label << ": " << each.text;
    }
}

// Arrays of 31, 32 and 33 zeros, which are 63, 65 and 67 bytes long; only h32 is a valid hash.
// Expected columns are sums of these lengths, e.g. {"prev_txid": (13 bytes) + 63 = column 76, the
// closing bracket.
const std::string h31 = zeros(31);
const std::string h32 = zeros(32);
const std::string h33 = zeros(33);

TEST(JsonRead, RecordShapeErrors) {
    // Length and missing-field refusals point at the closing bracket or brace, after the whole
    // array or object has been read and counted. A duplicate key points at the end of the repeated
    // key: 13 + 65 + 12 bytes of ,"prev_txid" = 90. When several members are missing, the first in
    // declaration order is named (height, not prev_block_hash).
    expect_outcomes({
        {"hash of 31", outcome<TxInput>, R"({"prev_txid":)" + h31 + R"(,"output_index":0})",
         "invalid length 31, expected an array of length 32 at line 1 column 76"},
        {"hash of 33", outcome<TxInput>, R"({"prev_txid":)" + h33 + R"(,"output_index":0})",
         "invalid length 33, expected an array of length 32 at line 1 column 80"},
        {"hash byte 256", outcome<TxInput>, R"({"prev_txid":[256]})",
         "invalid value: integer `256`, expected u8 at line 1 column 17"},
        {"no output_index", outcome<TxInput>, R"({"prev_txid":)" + h32 + "}",
         "missing field `output_index` at line 1 column 79"},
        {"empty input", outcome<TxInput>, "{}", "missing field `prev_txid` at line 1 column 2"},
        {"no prev_txid", outcome<TxInput>, R"({"output_index":1})", "missing field `prev_txid` at line 1 column 18"},
        {"first missing in order", outcome<BlockHeader>, R"({"version":1,"nonce":1})",
         "missing field `height` at line 1 column 23"},
        {"keys are case-sensitive", outcome<TxOutput>, R"({"Value":1,"script_pubkey":[],"address":""})",
         "missing field `value` at line 1 column 43"},
        {"duplicate prev_txid", outcome<TxInput>,
         R"({"prev_txid":)" + h32 + R"(,"prev_txid":)" + h32 + R"(,"output_index":1})",
         "duplicate field `prev_txid` at line 1 column 90"},
        {"input array of 1", outcome<TxInput>, "[" + h32 + "]",
         "invalid length 1, expected struct TxInput with 2 elements at line 1 column 67"},
        {"input array of 0", outcome<TxInput>, "[]",
         "invalid length 0, expected struct TxInput with 2 elements at line 1 column 2"},
        {"input array of 3", outcome<TxInput>, "[" + h32 + ",1,2]",
         "invalid length 3, expected struct TxInput with 2 elements at line 1 column 71"},
        {"surplus of any kind is counted", outcome<TxInput>, "[" + h32 + R"(,1,{"a":[]},"x"])",
         "invalid length 4, expected struct TxInput with 2 elements at line 1 column 82"},
        {"chain array of 0", outcome<Chain>, "[]",
         "invalid length 0, expected struct Chain with 1 element at line 1 column 2"},
        {"header inside a block array", outcome<Block>, "[{}]", "missing field `version` at line 1 column 3"},
    });
}

TEST(JsonRead, TypeErrorsDescribeWhatWasFound) {
    // Scalars are reported at their last byte (true at 4, 1.5 at 3, a string at its closing
    // quote), while arrays and objects are reported at their opening byte. A string is shown in
    // the message as it was written, escapes included.
    expect_outcomes({
        {"block as string", outcome<Block>, R"("abc")",
         R"(invalid type: string "abc", expected struct Block at line 1 column 5)"},
        {"string shown escaped", outcome<Block>, R"(  "a\"b")",
         R"(invalid type: string "a\"b", expected struct Block at line 1 column 8)"},
        {"input as integer", outcome<TxInput>, "7",
         "invalid type: integer `7`, expected struct TxInput at line 1 column 1"},
        {"block as boolean", outcome<Block>, "true",
         "invalid type: boolean `true`, expected struct Block at line 1 column 4"},
        {"block as null", outcome<Block>, "null", "invalid type: null, expected struct Block at line 1 column 4"},
        {"block as fraction", outcome<Block>, "1.5",
         "invalid type: floating point `1.5`, expected struct Block at line 1 column 3"},
        {"block as negative", outcome<Block>, "-3",
         "invalid type: integer `-3`, expected struct Block at line 1 column 2"},
        {"u64 as boolean", outcome<TxOutput>, R"({"value":true})",
         "invalid type: boolean `true`, expected u64 at line 1 column 13"},
        {"u64 as null", outcome<TxOutput>, R"({"value":null})", "invalid type: null, expected u64 at line 1 column 13"},
        {"u64 as array", outcome<TxOutput>, R"({"value":[1]})",
         "invalid type: sequence, expected u64 at line 1 column 10"},
        {"u64 as object", outcome<TxOutput>, R"({"value":{}})", "invalid type: map, expected u64 at line 1 column 10"},
        {"u64 as string", outcome<TxOutput>, R"({"value":"7"})",
         R"(invalid type: string "7", expected u64 at line 1 column 12)"},
        {"text as integer", outcome<TxOutput>, R"({"value":1,"script_pubkey":[],"address":5})",
         "invalid type: integer `5`, expected a string at line 1 column 41"},
        {"bytes as string", outcome<TxOutput>, R"({"value":1,"script_pubkey":"x"})",
         R"(invalid type: string "x", expected a sequence at line 1 column 30)"},
        {"list as object", outcome<Block>, R"({"transactions":{}})",
         "invalid type: map, expected a sequence at line 1 column 17"},
        {"blocks as object", outcome<Chain>, R"({"blocks":{}})",
         "invalid type: map, expected a sequence at line 1 column 11"},
        {"list element as integer", outcome<Chain>, R"({"blocks":[1]})",
         "invalid type: integer `1`, expected struct Block at line 1 column 12"},
        {"hash as string", outcome<BlockHeader>, R"({"prev_block_hash":"00"})",
         R"(invalid type: string "00", expected an array of length 32 at line 1 column 23)"},
        {"hash as object", outcome<BlockHeader>, R"({"merkle_root":{}})",
         "invalid type: map, expected an array of length 32 at line 1 column 16"},
    });
}

TEST(JsonRead, IntegersMustFitTheirWidth) {
    // Integers of every width are accepted at their maximum and refused one past it, or when
    // negative. A fraction or exponent is refused as a floating point even if it could fit. A
    // minus zero is accepted for both u64 and u8. Columns land on the last digit, e.g. {"value":
    // (9 bytes) + 20 digits = 29.
    expect_outcomes({
        {"u32 max", outcome<BlockHeader>,
         R"({"version":4294967295,"height":0,"prev_block_hash":)" + h32 + R"(,"merkle_root":)" + h32 +
             R"(,"timestamp":0,"difficulty":0,"nonce":0})",
         "ok"},
        {"u32 max + 1", outcome<BlockHeader>, R"({"version":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"negative u32", outcome<TxInput>, R"({"output_index":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {"negative u64", outcome<TxOutput>, R"({"value":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {"u64 max + 1", outcome<TxOutput>, R"({"value":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29"},
        {"below i64", outcome<TxOutput>, R"({"value":-9223372036854775809})",
         "invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 29"},
        {"fraction", outcome<TxOutput>, R"({"value":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
        {"exponent", outcome<TxOutput>, R"({"value":1e3})",
         "invalid type: floating point `1e3`, expected u64 at line 1 column 12"},
        {"signed exponent", outcome<TxOutput>, R"({"value":-2.5E+3})",
         "invalid type: floating point `-2.5E+3`, expected u64 at line 1 column 16"},
        {"negative byte", outcome<TxOutput>, R"({"value":1,"script_pubkey":[1,-1]})",
         "invalid value: integer `-1`, expected u8 at line 1 column 32"},
        {"fraction byte", outcome<TxOutput>, R"({"value":1,"script_pubkey":[1.0]})",
         "invalid type: floating point `1.0`, expected u8 at line 1 column 31"},
        {"minus zero", outcome<TxOutput>, R"({"value":-0,"script_pubkey":[-0],"address":""})", "ok"},
    });
}

TEST(JsonRead, SyntaxErrorsInTheParsersWords) {
    // The input in array form is 69 bytes, so the first byte after it is column 70; a trailing
    // refusal points at the first byte that is not whitespace.
    const std::string input = "[" + h32 + ",1]";  // 69 bytes
    expect_outcomes({
        {"empty text", outcome<Block>, "", "The document is empty. at line 1 column 1"},
        {"only whitespace", outcome<Block>, " \n ", "The document is empty. at line 2 column 2"},
        {"comma before brace", outcome<TxOutput>, R"({"value":1,})",
         "Missing a name for object member. at line 1 column 12"},
        {"no colon", outcome<TxOutput>, R"({"value" 1})",
         "Missing a colon after a name of object member. at line 1 column 10"},
        {"unterminated string", outcome<TxOutput>, R"({"address":"abc)",
         "Missing a closing quotation mark in string. at line 1 column 16"},
        {"bad escape", outcome<TxOutput>, R"({"address":"\x"})",
         "Invalid escape character in string. at line 1 column 13"},
        {"trailing whitespace", outcome<TxInput>, input + " \t\r\n \n", "ok"},
        {"leading whitespace", outcome<TxInput>, "\r\n\t " + input, "ok"},
        {"trailing letter", outcome<TxInput>, input + " x", "trailing characters at line 1 column 71"},
        {"second value", outcome<TxInput>, input + input, "trailing characters at line 1 column 70"},
        {"zero byte after the value", outcome<TxInput>, input + "\0 "s, "trailing characters at line 1 column 70"},
        {"form feed is not whitespace", outcome<TxInput>, input + "\f", "trailing characters at line 1 column 70"},
    });
}

TEST(JsonRead, TextMustBeUtf8) {
    // Strings are checked for UTF-8 even inside keys and values that are skipped. Invalid bytes
    // point at the bad byte itself, e.g. column 42 is the byte just after the opening quote of the
    // address.
    expect_outcomes({
        {"invalid byte in address", outcome<TxOutput>, "{\"value\":1,\"script_pubkey\":[],\"address\":\"\xff\"}",
         "Invalid encoding in string. at line 1 column 42"},
        {"invalid sequence in skipped value", outcome<TxOutput>, "{\"note\":[\"ok\",\"\xc3\x28\"]}",
         "Invalid encoding in string. at line 1 column 16"},
        {"overlong sequence in skipped value", outcome<TxOutput>, "{\"note\":\"\xc0\xaf\"}",
         "Invalid encoding in string. at line 1 column 10"},
        {"invalid byte in key", outcome<TxOutput>, "{\"\xff\":1}", "Invalid encoding in string. at line 1 column 3"},
        {"lone high surrogate", outcome<TxOutput>, R"({"address":"\uD83D"})",
         "The surrogate pair in string is invalid. at line 1 column 13"},
        {"lone low surrogate", outcome<TxOutput>, R"({"address":"\uDE00"})",
         "The surrogate pair in string is invalid. at line 1 column 19"},
        {"lone low surrogate in skipped key", outcome<TxOutput>, R"({"\uDC00":1})",
         "The surrogate pair in string is invalid. at line 1 column 9"},
    });
}

TEST(JsonRead, NestingOf127LevelsIsReadAnd128Refused) {
    const std::string members = R"("value":1,"script_pubkey":[],"address":"")";
    // The record's own object is the first level.
    const std::string arrays126 = repeated("[", 126) + repeated("]", 126);
    const std::string arrays127 = repeated("[", 127) + repeated("]", 127);
    // 125 nested objects plus the innermost [] make 126 levels inside the record, 127 in all.
    const std::string objects126 = repeated(R"({"a":)", 125) + "[]" + repeated("}", 125);
    expect_outcomes({
        {"127 levels of arrays", outcome<TxOutput>, R"({"x":)" + arrays126 + "," + members + "}", "ok"},
        {"127 levels of objects", outcome<TxOutput>, "{" + members + R"(,"x":)" + objects126 + "}", "ok"},
        {"128 levels", outcome<TxOutput>, R"({"x":)" + arrays127 + "," + members + "}",
         "recursion limit exceeded at line 1 column 132"},
    });
}

TEST(JsonRead, PositionsInMultiLineTexts) {
    const TxInput input{.prev_txid = samples::stepped_hash(1), .output_index = 7};
    const std::string pretty = to_json_pretty(input);  // "output_index" is on line 36
    std::string too_large = pretty;
    // Replaces only the digit 7 before the final brace. The new value ends at column 2 + 14 + 2 +
    // 10 = 28 of "  "output_index": 4294967296".
    too_large.replace(too_large.find("7\n}"), 1, "4294967296");
    std::string hash33 = pretty;
    hash33.replace(hash33.find("\n  ],"), 0, ",\n    1");
    expect_outcomes({
        {"u32 overflow in pretty text", outcome<TxInput>, too_large,
         "invalid value: integer `4294967296`, expected u32 at line 36 column 28"},
        {"33-byte hash in pretty text", outcome<TxInput>, hash33,
         "invalid length 33, expected an array of length 32 at line 36 column 3"},
        {"missing member at closing brace", outcome<TxInput>, "{\n  \"output_index\": 1\n}",
         "missing field `prev_txid` at line 3 column 1"},
        {"missing comma", outcome<TxOutput>, "{\n  \"value\": 1\n  \"script_pubkey\": []\n}",
         "Missing a comma or '}' after an object member. at line 3 column 3"},
        {"string after blank lines", outcome<Block>, "\n\n  \"abc\"",
         R"(invalid type: string "abc", expected struct Block at line 3 column 7)"},
    });
}

TEST(JsonRead, UnknownKeysAreSkippedWithAnyValue) {
    // Each extra member is put at the start, at the end, and in front of the first "height" key.
    // It must read back equal to the block and write the same compact text, so nothing from the
    // extra survives.
    const Block block = samples::busy_block(4, "addr");
    const std::string compact = to_json_compact(block);
    const std::string extras[] = {
        R"("comment":"a \"quoted\" \\ \/ \u00e9 \uD83D\uDE00 text")",
        R"("comment":{"nested":[1,-2,3.5e-7,true,false,null,{"deeper":[[],{}]}],"header":"not this one"})",
        R"("Header":[1,2,3])",
        R"("":null)",
        R"("comment":1,"comment":2)",
    };
    for (const std::string& extra : extras) {
        const std::string at_start = "{" + extra + "," + compact.substr(1);
        const std::string at_end = compact.substr(0, compact.size() - 1) + "," + extra + "}";
        std::string in_header = compact;
        in_header.insert(in_header.find(R"("height")"), extra + ",");
        for (const std::string& text : {at_start, at_end, in_header}) {
            const auto read = from_json<Block>(text);
            ASSERT_TRUE(read.has_value()) << read.error() << "\n" << text;
            EXPECT_TRUE(*read == block);
            EXPECT_EQ(to_json_compact(*read), compact);
        }
    }
}

TEST(JsonRead, MembersInAnyOrder) {
    const BlockHeader header = samples::header(9, 3);
    std::string reversed = "{";
    reversed += R"("nonce":)" + std::to_string(header.nonce);
    reversed += R"(,"difficulty":)" + std::to_string(header.difficulty);
    reversed += R"(,"timestamp":)" + std::to_string(header.timestamp);
    const std::string hashes = to_json_compact(header);
    // Takes the hash array that follows a key in the compact text. The first ']' after it closes
    // the array because a hash holds only numbers.
    const auto array_after = [&](std::string_view key) {
        const std::size_t start = hashes.find(key) + key.size();
        return hashes.substr(start, hashes.find(']', start) + 1 - start);
    };
    reversed += R"(,"merkle_root":)" + array_after(R"("merkle_root":)");
    reversed += R"(,"prev_block_hash":)" + array_after(R"("prev_block_hash":)");
    reversed += R"(,"height":)" + std::to_string(header.height);
    // Members are written in reverse declaration order, so a reader that matches keys by position
    // would fail here.
    reversed += R"(,"version":)" + std::to_string(header.version) + "}";

    const auto read = from_json<BlockHeader>(reversed);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(*read == header);
}

TEST(JsonRead, RecordsAsArrays) {
    const auto input = from_json<TxInput>("[" + h32 + ",5]");
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_TRUE(*input == (TxInput{.prev_txid = {}, .output_index = 5}));

    // Array forms nest: a whole block without a single key.
    const std::string hash = zeros(32);
    // Array forms are positional in declaration order: seven header values, then a transaction as
    // [version, inputs, outputs, lock_time] and an output as [value, script_pubkey, address].
    const auto block = from_json<Block>("[[1,2," + hash + "," + hash + R"(,3,4,5],[[6,[],[[7,[8,9],"a"]],10]]])");
    ASSERT_TRUE(block.has_value()) << block.error();
    const Block expected{
        .header = {.version = 1,
                   .height = 2,
                   .prev_block_hash = {},
                   .merkle_root = {},
                   .timestamp = 3,
                   .difficulty = 4,
                   .nonce = 5},
        .transactions = {Transaction{.version = 6,
                                     .inputs = {},
                                     .outputs = {TxOutput{.value = 7, .script_pubkey = {8, 9}, .address = "a"}},
                                     .lock_time = 10}}};
    EXPECT_TRUE(*block == expected);
}

TEST(JsonRead, EscapesAreDecoded) {
    const auto output = from_json<TxOutput>(
        R"({"\u0076alue":1,"script_pubkey":[],"address":"\"\\\/\b\f\n\r\t\u0001\u00e9\uD83D\uDE00"})");
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->value, 1u);
    EXPECT_EQ(output->address, "\"\\/\b\f\n\r\t\x01\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonRead, ChainsAreTakenAsTheyCome) {
    const auto empty = from_json<Chain>(R"({"blocks":[]})");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->blocks.empty());

    // The second block comes from busy_block(2, "b") after busy_block(5, "a"), so the blocks do
    // not follow one another. The test still expects the chain to read back equal to what was
    // written.
    Chain unlinked;
    unlinked.blocks.push_back(samples::busy_block(5, "a"));
    unlinked.blocks.push_back(samples::busy_block(2, "b"));
    const auto read = from_json<Chain>(to_json_pretty(unlinked));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(*read == unlinked);
}

}  // namespace
}  // namespace zlt_core
