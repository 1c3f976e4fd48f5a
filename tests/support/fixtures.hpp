#pragma once
// Committed fixture chains and blocks (tests/fixtures), read with the node's
// own JSON reader. Their nonces were found once by make_fixture_chain, so tests
// get valid proof of work without mining.

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "zlt_core/chain.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/types.hpp"

namespace zlt_test {

/// Reads tests/fixtures/<file_name> as a Record. A file that cannot be read or
/// parsed fails the current test and yields an empty record.
template <class Record>
Record load_fixture(std::string_view file_name) {
    const std::string path = std::string(ZLT_FIXTURE_DIR) + "/" + std::string(file_name);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        ADD_FAILURE() << "cannot open fixture " << path;
        return Record{};
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto record = zlt_core::from_json<Record>(text.str());
    if (!record) {
        ADD_FAILURE() << "fixture " << path << ": " << record.error();
        return Record{};
    }
    return *std::move(record);
}

inline zlt_core::Chain load_fixture_chain(std::string_view file_name) {
    return load_fixture<zlt_core::Chain>(file_name);
}

inline zlt_core::Block load_fixture_block(std::string_view file_name) {
    return load_fixture<zlt_core::Block>(file_name);
}

/// chain_5.json (genesis and blocks 1 to 5), read once.
inline const zlt_core::Chain& chain_5() {
    static const zlt_core::Chain chain = load_fixture_chain("chain_5.json");
    return chain;
}

/// Blocks 0 to `tip` of chain_5.json.
inline zlt_core::Chain chain_5_prefix(std::size_t tip) {
    zlt_core::Chain prefix;
    prefix.blocks.assign(chain_5().blocks.begin(), chain_5().blocks.begin() + static_cast<std::ptrdiff_t>(tip) + 1);
    return prefix;
}

}  // namespace zlt_test
