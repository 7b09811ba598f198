#pragma once
// Made by `tools/std_hash_collisions.py --pairs 16`: of the texts made of one block
// of each pair, in order (after a prefix of whole 8-byte words, before any
// tail), those that take the second block of an even number of pairs share
// one libstdc++ std::hash, so k pairs give 2^(k-1) such texts.
#include <array>
#include <cstddef>
#include <string_view>

namespace kestrune::testing {

inline constexpr std::size_t kStdHashPairs = 16;
inline constexpr std::array<std::array<std::string_view, 2>, kStdHashPairs> kStdHashBlockPairs = {{
    {"3VySȇæ", "3V6mcmk5"},
    {"evwVƅĩ", "ev4pakl8"},
    {"ąs3ǃƿ", "ą0MbinN"},
    {"15sNȂĹ", "150hchlH"},
    {"ĐzWɅš", "Đ7qdkm0"},
    {"ǄwKƎƽ", "Ǆ4eatnL"},
    {"ǰy6Ǝǡ", "ǰ6Pato0"},
    {"w6yUƃǧ", "w66oaio6"},
    {"đzLƎȩ", "đ7fatp8"},
    {"ƀsSȔǼ", "ƀ0mczoK"},
    {"üzYɇƿ", "ü7sdmnN"},
    {"ǥwSɃŦ", "ǥ4mdim5"},
    {"YIsUɌĶ", "YI0odrlE"},
    {"8kv6ǋũ", "8k3Pbqm8"},
    {"ŵy1Ǝè", "ŵ6Katk7"},
    {"Ɨw8ǀơ", "Ɨ4Rbfn0"},
}};

}  // namespace kestrune::testing
