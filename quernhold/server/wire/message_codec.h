// Helpers shared by the message codecs of the engines (not part of the
// package's contract): the str writer that never emits invalid UTF-8, lists
// read element by element, and the float comparison that keeps NaN payloads.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/server/wire/msgpack_reader.h"
#include "quernhold/server/wire/msgpack_writer.h"

namespace quernhold::server::wire::internal {

// A str of s's bytes with each byte that starts no valid UTF-8 sequence
// written as U+FFFD, as a JSON reader takes such bytes, so that a text a peer
// parses is unchanged and the message stays readable.
void AppendValidStr(std::string& dst, std::string_view s);
inline void Str(Map& m, std::uint64_t n, std::string_view s) {
  m.Key(n);
  AppendValidStr(m.Buf(), s);
}
inline void OptStr(Map& m, std::uint64_t n, std::string_view s) {
  if (!s.empty()) Str(m, n, s);
}
// An array of str, each as by AppendValidStr.
void AppendValidStrs(std::string& dst, std::span<const std::string> list);
inline void Duration(Map& m, std::uint64_t n, std::int64_t ms) {
  if (ms != 0) m.Int(n, ms);
}

// Reads an array, each element by read(T&), appended in order. The list is
// sized once from the count, but never beyond the elements the bytes left
// can hold (least: the fewest bytes an element takes, 1 for a map), so a
// hostile count costs at most what a body of real elements would.
template <class T, class F>
void ReadList(Decoder& d, std::vector<T>& out, F&& read, std::size_t least = 1) {
  d.SizedItems(
      [&](std::size_t count, std::size_t left) { out.reserve(out.size() + std::min(count, left / least)); },
      [&](std::size_t) {
        read(out.emplace_back());
        if (d.Failed()) out.pop_back();
        return true;
      });
}

// Floats equal bit for bit, so NaN payloads and negative zero compare as sent.
inline bool SameBits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace quernhold::server::wire::internal
