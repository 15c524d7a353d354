// The integer column codec: every list of signed 64-bit integers of the
// records format. The writer sizes each candidate form exactly and writes the
// smallest; the reader takes every form and is told only the count.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quernhold/records/coder.h"
#include "quernhold/records/cursor.h"

namespace quernhold::records {

// The integer column in its smallest form (planned, dictionary or dominant).
void AppendInts(Encoder::State& e, std::string& out, std::span<const std::int64_t> values);
// The planned form alone, as nested lists are written.
void AppendDirectInts(Encoder::State& e, std::string& out, std::span<const std::int64_t> values);
// The byte size of the planned form AppendDirectInts would write.
std::size_t PlannedSize(Encoder::State& e, std::span<const std::int64_t> values);

// Reads n values of an integer column (any form) into out; on failure the
// cursor keeps the error and out is to be discarded.
void ReadInts(Decoder::State& d, ByteCursor& c, std::size_t n, std::vector<std::int64_t>& out);
// Reads n values of a nested planned form.
void ReadDirectInts(Decoder::State& d, ByteCursor& c, std::size_t n, std::vector<std::int64_t>& out);

// Varint helpers shared by the writers.
void AppendUvarint(std::string& out, std::uint64_t v);
inline void AppendVarint(std::string& out, std::int64_t v) {
  AppendUvarint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
inline std::size_t UvarintLen(std::uint64_t x) {
  std::size_t bits = 64 - static_cast<std::size_t>(__builtin_clzll(x | 1));
  return (bits + 6) / 7;
}

}  // namespace quernhold::records
