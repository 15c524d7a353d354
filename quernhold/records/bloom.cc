/*
 * Builds and queries Bloom filters stored as byte strings and judges whether a column looks like
 * identifiers; BloomOf and BloomMayHold must share BloomHash and the seven-probe walk of Probes,
 * or lookups miss keys that were added.
 */
#include "quernhold/records/coder.h"
#include "quernhold/records/schema.h"

namespace quernhold::records {
namespace {

template <class F>
void Probes(std::uint64_t h, std::uint64_t bits, F&& f) {
  // Double hashing: seven probes at h + k * step modulo bits, with the step forced odd; f
  // returning false ends the walk early.
  const std::uint64_t step = ((h ^ (h >> 31)) * 0x9e3779b97f4a7c15ull) | 1;
  for (std::uint64_t k = 0; k < 7; ++k)
    if (!f((h + k * step) % bits)) return;
}

}  // namespace

std::uint64_t BloomHash(std::string_view key) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string BloomOfHashes(std::span<const std::uint64_t> hashes) {
  // Ten bits per distinct hash, at least 8 bytes: 100 hashes give 125 bytes, 1 gives 8.
  const std::size_t m = std::max<std::size_t>(8, (10 * hashes.size() + 7) / 8);
  std::string filter(m, '\0');
  for (std::uint64_t h : hashes)
    Probes(h, 8 * m, [&](std::uint64_t b) {
      filter[b / 8] = static_cast<char>(static_cast<std::uint8_t>(filter[b / 8]) | (1u << (b % 8)));
      return true;
    });
  return filter;
}

std::string BloomOf(std::span<const std::string_view> keys) {
  TextIndex distinct;
  distinct.Reserve(keys.size());
  for (std::string_view key : keys) {
    const std::uint64_t h = BloomHash(key);
    // Repeats are skipped, so duplicates leave the filter unchanged.
    if (distinct.Find(key, h) < 0) distinct.Add(key, h);
  }
  return BloomOfHashes(distinct.hashes());
}

bool BloomMayHold(std::string_view filter, std::string_view key) {
  if (filter.empty()) return false;
  bool all = true;
  Probes(BloomHash(key), 8 * static_cast<std::uint64_t>(filter.size()), [&](std::uint64_t b) {
    all = (static_cast<std::uint8_t>(filter[b / 8]) >> (b % 8)) & 1;
    return all;
  });
  return all;
}

bool IdLikeValue(std::string_view v) noexcept {
  return v.size() >= 2 && v.size() <= 64 && v.front() == '"' && v.back() == '"';
}

bool IdLike(std::span<const std::string_view> values) {
  if (values.size() < 16) return false;
  TextIndex distinct;
  distinct.Reserve(values.size());
  for (std::string_view v : values) {
    if (!IdLikeValue(v)) return false;
    const std::uint64_t h = BloomHash(v);
    if (distinct.Find(v, h) < 0) distinct.Add(v, h);
  }
  // At least nine in ten values must be distinct: with 16 values, 15 distinct pass and 14 fail
  // (140 < 144).
  return distinct.size() * 10 >= values.size() * 9;
}

}  // namespace quernhold::records
