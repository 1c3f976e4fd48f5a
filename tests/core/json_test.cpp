// Writing the ledger records as JSON, and reading back what was written.

#include "zlt_core/json.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <string>
#include <string_view>

#include "support/ledger_samples.hpp"

namespace zlt_core {
namespace {

namespace samples = zlt_test::samples;

using namespace std::string_view_literals;

// The compact form has no spaces or newlines, and its keys follow the record's field order; the
// coinbase has an empty inputs array and an empty script_pubkey.
TEST(JsonWrite, CoinbaseTransactionCompact) {
    EXPECT_EQ(to_json_compact(samples::coinbase()),
              R"({"version":1,"inputs":[],"outputs":[{"value":7200,"script_pubkey":[],)"
              R"("address":"zlt1devminer0000000000000000000000000000"}],"lock_time":0})");
}

TEST(JsonWrite, CoinbaseOutputPretty) {
    EXPECT_EQ(to_json_pretty(samples::coinbase().outputs.front()),
              "{\n"
              "  \"value\": 7200,\n"
              "  \"script_pubkey\": [],\n"
              "  \"address\": \"zlt1devminer0000000000000000000000000000\"\n"
              "}");
}

// The hash bytes step by one from 250 and wrap after 255: six bytes 250 to 255, then 26 bytes 0 to
// 25, 32 in all, each on its own line four spaces in.
TEST(JsonWrite, InputPrettyPutsEveryHashByteOnItsOwnLine) {
    TxInput input{.prev_txid = samples::stepped_hash(250, 1), .output_index = 0};
    std::string expected = "{\n  \"prev_txid\": [\n";
    for (const std::string_view byte : {"250", "251", "252", "253", "254", "255"}) {
        expected += "    ";
        expected += byte;
        expected += ",\n";
    }
    // Only the last byte, 25, has no comma after it, because it closes the array.
    for (int byte = 0; byte < 26; ++byte) {
        expected += "    " + std::to_string(byte) + (byte < 25 ? ",\n" : "\n");
    }
    expected += "  ],\n  \"output_index\": 0\n}";
    EXPECT_EQ(to_json_pretty(input), expected);
}

TEST(JsonWrite, TransactionPrettyNestsListsTwoBlanksPerLevel) {
    // A lock_time of 18446744073709551615, the largest 64-bit unsigned value, checks that the
    // pretty form keeps every digit. The script_pubkey bytes show a nested array at the third
    // level, six and eight spaces in.
    Transaction transaction{.version = 3,
                            .inputs = {},
                            .outputs = {TxOutput{.value = 0, .script_pubkey = {7, 100}, .address = "x"}},
                            .lock_time = 18446744073709551615u};
    EXPECT_EQ(to_json_pretty(transaction),
              "{\n"
              "  \"version\": 3,\n"
              "  \"inputs\": [],\n"
              "  \"outputs\": [\n"
              "    {\n"
              "      \"value\": 0,\n"
              "      \"script_pubkey\": [\n"
              "        7,\n"
              "        100\n"
              "      ],\n"
              "      \"address\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"lock_time\": 18446744073709551615\n"
              "}");
}

TEST(JsonWrite, EmptyListsAreWrittenAsEmptyArraysInBothForms) {
    const Block block{.header = samples::header(3, 1), .transactions = {}};
    // Only the tail is compared, so the header fields ahead of it need not be spelled out; the
    // pretty form keeps [] on the key's line rather than opening a new one.
    EXPECT_TRUE(to_json_compact(block).ends_with(R"(,"transactions":[]})"));
    EXPECT_TRUE(to_json_pretty(block).ends_with("\n  \"transactions\": []\n}"));

    const TxOutput output{.value = 1, .script_pubkey = {}, .address = "a"};
    EXPECT_EQ(to_json_compact(output), R"({"value":1,"script_pubkey":[],"address":"a"})");
    EXPECT_NE(to_json_pretty(output).find("\n  \"script_pubkey\": [],\n"), std::string::npos);

    EXPECT_EQ(to_json_compact(Chain{}), R"({"blocks":[]})");
    EXPECT_EQ(to_json_pretty(Chain{}), "{\n  \"blocks\": []\n}");
}

TEST(JsonWrite, AddressEscaping) {
    struct Case {
        std::string address;
        std::string_view written;
    };
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\x01z", R"("a\u0001z")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x0b\x1f", 3), R"("\u0000\u000b\u001f")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"", R"("")"},
    };
    for (const Case& each : cases) {
        const TxOutput output{.value = 0, .script_pubkey = {}, .address = each.address};
        const std::string compact = to_json_compact(output);
        const std::string_view prefix = R"({"value":0,"script_pubkey":[],"address":)";
        ASSERT_TRUE(compact.starts_with(prefix)) << compact;
        // Address is the last field, so the written string is followed only by the closing brace.
        EXPECT_EQ(std::string_view(compact).substr(prefix.size()), std::string(each.written) + "}");
    }
}

TEST(JsonWrite, LargestIntegersAreWrittenDigitForDigit) {
    Block block = samples::busy_block(18446744073709551615u, "x");
    // Version is a 32-bit field, so 4294967295 is its largest value; the other fields take the
    // 64-bit largest.
    block.header.version = 4294967295u;
    block.header.timestamp = 18446744073709551615u;
    block.header.nonce = 18446744073709551615u;
    const std::string compact = to_json_compact(block);
    // Substring searches pin the header's first and last fields without depending on what the
    // block holds between them.
    EXPECT_NE(compact.find(R"({"version":4294967295,"height":18446744073709551615,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("timestamp":18446744073709551615,"difficulty":8,"nonce":18446744073709551615})"),
              std::string::npos);
    EXPECT_NE(compact.find(R"({"value":18446744073709551615,"script_pubkey":[],"address":""})"), std::string::npos);
}

TEST(JsonWrite, AppendCompactKeepsWhatIsAlreadyThere) {
    const Block block = samples::busy_block(7, "y");
    std::string line = "BLOCK height=7 ";
    // The text is appended after the existing prefix rather than replacing it.
    append_json_compact(line, block);
    EXPECT_EQ(line, "BLOCK height=7 " + to_json_compact(block));
}

// RapidJSON's PrettyWriter lays out values the same way (it escapes control
// characters differently, so the address here has none): an independent
// check of every indentation level of a chain.
TEST(JsonWrite, PrettyChainMatchesRapidJsonLayout) {
    const Chain chain = samples::two_block_chain("plain/address \xC3\xA9");
    rapidjson::Document document;
    // The compact text is parsed and then rewritten by RapidJSON, so the pretty layout is compared
    // against a writer independent of to_json_pretty.
    document.Parse(to_json_compact(chain).c_str());
    ASSERT_FALSE(document.HasParseError());
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    // A two-space indent matches the indent that to_json_pretty uses.
    writer.SetIndent(' ', 2);
    document.Accept(writer);
    EXPECT_EQ(to_json_pretty(chain), std::string_view(buffer.GetString(), buffer.GetSize()));
}

/// Reading a written text gives the record back, and writing that again
/// gives the same text.
template <class Record>
void expect_round_trip(const Record& record, std::string (*write)(const Record&)) {
    const std::string text = write(record);
    const auto read = from_json<Record>(text);
    // An ASSERT failure returns from this helper only, and the calling test goes on to the next
    // record.
    ASSERT_TRUE(read.has_value()) << read.error() << "\n" << text;
    EXPECT_TRUE(*read == record) << text;
    // Writing the read record again must give the same bytes, so reading keeps nothing that would
    // change the text.
    EXPECT_EQ(write(*read), text);
}

template <class Record>
void expect_round_trips(const Record& record) {
    // The explicit template argument picks the matching overload of to_json_compact for the
    // function pointer parameter.
    expect_round_trip<Record>(record, to_json_compact);
    expect_round_trip<Record>(record, to_json_pretty);
}

TEST(JsonRoundTrip, EveryRecordInBothForms) {
    // The address has a quote, a backslash, two control bytes, a slash, DEL and a four-byte UTF-8
    // character, so both escaped and unescaped characters are read back.
    const std::string address = "quote\" backslash\\ control\x01\x1f slash/ del\x7f \xF0\x9F\x98\x80";
    const Chain chain = samples::two_block_chain(address);
    expect_round_trips(chain);
    expect_round_trips(chain.blocks[1]);
    expect_round_trips(chain.blocks[1].header);
    expect_round_trips(chain.blocks[1].transactions[1]);
    expect_round_trips(chain.blocks[1].transactions[1].inputs[1]);
    expect_round_trips(chain.blocks[1].transactions[1].outputs[0]);
    // Default-built records have empty lists, so the empty arrays must also read back as the same
    // records.
    expect_round_trips(Chain{});
    expect_round_trips(Block{});
}

TEST(JsonRoundTrip, LargestValuesInNonceTimestampAndValue) {
    Block block = samples::busy_block(1, "x");
    block.header.nonce = 18446744073709551615u;
    block.header.timestamp = 18446744073709551615u;
    block.transactions[0].outputs[0].value = 18446744073709551615u;
    expect_round_trips(block);
    // The fields are also checked one by one, so a failure names the field whose largest value was
    // lost.
    const auto read = from_json<Block>(to_json_compact(block));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->header.nonce, 18446744073709551615u);
    EXPECT_EQ(read->header.timestamp, 18446744073709551615u);
    EXPECT_EQ(read->transactions[0].outputs[0].value, 18446744073709551615u);
}

}  // namespace
}  // namespace zlt_core
