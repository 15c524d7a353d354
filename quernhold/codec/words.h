// The Simple-8b word packing of zigzag differences: 16 selectors, each a
// count of items of one width in the low 60 bits of a 64-bit word; the two
// run selectors stand for 240 or 120 items equal to 1.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quernhold::codec {

struct Selector {
  int items;
  int width;  // 0 for a run
};

inline constexpr std::array<Selector, 16> kSelectors = {{
    {240, 0}, {120, 0}, {60, 1}, {30, 2}, {20, 3}, {15, 4}, {12, 5}, {10, 6},
    {8, 7}, {7, 8}, {6, 10}, {5, 12}, {4, 15}, {3, 20}, {2, 30}, {1, 60},
}};

// Appends the words of items (each below 2^60).
void PackIntegers(std::span<const std::uint64_t> items, std::string& out);

}  // namespace quernhold::codec
