#pragma once
// Made by `tools/fnv_collisions.py --pairs 16 --prefix k:`: every text of
// kFnvPrefix followed by one block of each pair, in order, has one 64-bit
// FNV-1a hash, so k pairs give 2^k such texts.
#include <array>
#include <cstddef>
#include <string_view>

namespace kestrune::testing {

inline constexpr std::string_view kFnvPrefix = "k:";
inline constexpr std::size_t kFnvPairs = 16;
inline constexpr std::array<std::array<std::string_view, 2>, kFnvPairs> kFnvBlockPairs = {{
    {"11I001Z0", "mV7bVKbO"},
    {"e020P0yA", "9UVf2lCZ"},
    {"00VQTFA0", "7263wzbE"},
    {"2150P0yA", "VZWf2lCZ"},
    {"0034QHF0", "12UPxDgG"},
    {"I250P0yA", "5YWf2lCZ"},
    {"rADA1Ik0", "4K7wnZvN"},
    {"3150P0yA", "WZWf2lCZ"},
    {"4C0CENg0", "rYiydEzJ"},
    {"1033QLC0", "02QQvHbG"},
    {"00P2QLC0", "120VvHbG"},
    {"000YUHC0", "32P7vLbG"},
    {"25K001CA", "VX1fRSyj"},
    {"31I001Z0", "oV7bVKbO"},
    {"9130P0zA", "eTUb6lBj"},
    {"o1T101CA", "3T4aRSyj"},
}};

}  // namespace kestrune::testing
