#pragma once
// from_json on untrusted text, and for whatever it accepts, the round trip
// through both written forms must give the same record back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_support.hpp"
#include "zlt_core/json.hpp"

namespace zlt_fuzz {

/// The record the text holds, once its round trip has been checked.
template <class Record>
std::optional<Record> read_and_round_trip(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = zlt_core::from_json<Record>(text);
    if (!record) return std::nullopt;
    const auto from_compact = zlt_core::from_json<Record>(zlt_core::to_json_compact(*record));
    check(from_compact.has_value(), "the compact form of an accepted record is not read back");
    check(*from_compact == *record, "the compact form reads back as a different record");
    const auto from_pretty = zlt_core::from_json<Record>(zlt_core::to_json_pretty(*record));
    check(from_pretty.has_value(), "the indented form of an accepted record is not read back");
    check(*from_pretty == *record, "the indented form reads back as a different record");
    return std::move(*record);
}

}  // namespace zlt_fuzz
