// A chain file as the disk gives it back: from_json<Chain>, then the round trip.

#include "json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zlt_fuzz::read_and_round_trip<zlt_core::Chain>(data, size);
    return 0;
}
