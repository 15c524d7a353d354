#include <unordered_set>

#include "quernhold/records/format.h"

namespace quernhold::records {
namespace {

std::uint64_t Fnv1a(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

template <class F>
void Probes(std::string_view key, std::uint64_t bits, F&& f) {
  const std::uint64_t h = Fnv1a(key);
  const std::uint64_t step = ((h ^ (h >> 31)) * 0x9e3779b97f4a7c15ull) | 1;
  for (std::uint64_t k = 0; k < 7; ++k)
    if (!f((h + k * step) % bits)) return;
}

}  // namespace

std::string BloomOf(std::span<const std::string_view> keys) {
  std::unordered_set<std::string_view> distinct(keys.begin(), keys.end());
  const std::size_t m = std::max<std::size_t>(8, (10 * distinct.size() + 7) / 8);
  std::string filter(m, '\0');
  for (std::string_view key : distinct)
    Probes(key, 8 * m, [&](std::uint64_t b) {
      filter[b / 8] = static_cast<char>(static_cast<std::uint8_t>(filter[b / 8]) | (1u << (b % 8)));
      return true;
    });
  return filter;
}

bool BloomMayHold(std::string_view filter, std::string_view key) {
  if (filter.empty()) return false;
  bool all = true;
  Probes(key, 8 * static_cast<std::uint64_t>(filter.size()), [&](std::uint64_t b) {
    all = (static_cast<std::uint8_t>(filter[b / 8]) >> (b % 8)) & 1;
    return all;
  });
  return all;
}

bool IdLike(std::span<const std::string_view> values) {
  if (values.size() < 16) return false;
  std::unordered_set<std::string_view> distinct;
  for (std::string_view v : values) {
    if (v.size() < 2 || v.size() > 64 || v.front() != '"' || v.back() != '"') return false;
    distinct.insert(v);
  }
  return distinct.size() * 10 >= values.size() * 9;
}

}  // namespace quernhold::records
