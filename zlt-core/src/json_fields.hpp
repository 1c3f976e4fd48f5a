#pragma once
// The one list of each record's JSON members: its key and the member it
// holds, in declaration order. The writer walks it to write a record, the
// exact reader to read one in the writer's layout, and the general reader to
// know a record's keys and where each value goes; so a member is added or
// renamed here, once, for all three.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "zlt_core/chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_core::json_detail {

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::* member;
};

template <class Record>
struct Fields;

template <>
struct Fields<Chain> {
    static constexpr std::tuple kList{Field{"blocks", &Chain::blocks}};
};

template <>
struct Fields<Block> {
    static constexpr std::tuple kList{Field{"header", &Block::header}, Field{"transactions", &Block::transactions}};
};

template <>
struct Fields<BlockHeader> {
    static constexpr std::tuple kList{Field{"version", &BlockHeader::version},
                                      Field{"height", &BlockHeader::height},
                                      Field{"prev_block_hash", &BlockHeader::prev_block_hash},
                                      Field{"merkle_root", &BlockHeader::merkle_root},
                                      Field{"timestamp", &BlockHeader::timestamp},
                                      Field{"difficulty", &BlockHeader::difficulty},
                                      Field{"nonce", &BlockHeader::nonce}};
};

template <>
struct Fields<Transaction> {
    static constexpr std::tuple kList{Field{"version", &Transaction::version}, Field{"inputs", &Transaction::inputs},
                                      Field{"outputs", &Transaction::outputs},
                                      Field{"lock_time", &Transaction::lock_time}};
};

template <>
struct Fields<TxInput> {
    static constexpr std::tuple kList{Field{"prev_txid", &TxInput::prev_txid},
                                      Field{"output_index", &TxInput::output_index}};
};

template <>
struct Fields<TxOutput> {
    static constexpr std::tuple kList{Field{"value", &TxOutput::value},
                                      Field{"script_pubkey", &TxOutput::script_pubkey},
                                      Field{"address", &TxOutput::address}};
};

template <class Record>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Fields<Record>::kList)>;

/// The keys of `Record` in declaration order.
template <class Record>
inline constexpr auto kKeys =
    std::apply([](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
               Fields<Record>::kList);

/// Field `Index` of `Record`, a constant of its own: its key's length is then
/// known where it is written or compared.
template <class Record, std::size_t Index>
inline constexpr auto kField = std::get<Index>(Fields<Record>::kList);

/// Calls `visit(field, first)` for each field of `Record` in order, and stops
/// at the first call that returns false; true when none did. Each call is
/// made with constants (the field, whether it is the first), inlined: the
/// writer and the exact reader then do what hand-written code would.
template <class Record, class Visit>
[[gnu::always_inline]] constexpr bool each_field(Visit&& visit) {
    return [&]<std::size_t... Index>(std::index_sequence<Index...>) __attribute__((always_inline)) {
        return (visit(kField<Record, Index>, Index == 0) && ...);
    }(std::make_index_sequence<kFieldCount<Record>>{});
}

}  // namespace zlt_core::json_detail
