// Test helper: random messages of every engine from a seeded generator, with
// the edges that matter (absent vs empty, integer limits, bytes that are not
// UTF-8 where a form carries them, column lengths at the header steps, NaN
// payloads). Values are ones the wire carries unchanged: str fields get
// UTF-8, durations are not negative, and so on.
#pragma once

#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/server/wire/blobs_messages.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/kv_messages.h"
#include "quernhold/server/wire/metrics_messages.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/server/wire/sql_messages.h"

namespace quernhold::server::wire::testing {

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool Coin() { return Below(2) == 1; }

  std::int64_t Int() {
    static constexpr std::int64_t kEdges[] = {0, 1, -1, 127, 128, -32, -33, 255, 256, 65535, 65536,
                                              -128, -129, -32768, -32769, 4294967295LL, 4294967296LL,
                                              std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
    if (Coin()) return kEdges[Below(std::size(kEdges))];
    return static_cast<std::int64_t>(rng_()) >> Below(64);
  }
  std::uint64_t Uint() {
    static constexpr std::uint64_t kEdges[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295ULL,
                                               4294967296ULL, std::numeric_limits<std::uint64_t>::max()};
    if (Coin()) return kEdges[Below(std::size(kEdges))];
    return rng_() >> Below(64);
  }
  std::int64_t NonNeg() {
    const std::int64_t v = Int();
    return v == std::numeric_limits<std::int64_t>::min() ? 0 : (v < 0 ? -v : v);
  }
  std::chrono::milliseconds Ms() { return std::chrono::milliseconds(NonNeg()); }
  double Float() {
    static const double kEdges[] = {0.0, -0.0, 1.5, 2.0, std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::bit_cast<double>(std::uint64_t{0x7ff8000000000001}),
                                    std::bit_cast<double>(std::uint64_t{0xfff4000000000abc}),
                                    std::numeric_limits<double>::denorm_min()};
    if (Coin()) return kEdges[Below(std::size(kEdges))];
    return std::bit_cast<double>(rng_());
  }

  // Valid UTF-8, sometimes empty, sometimes long enough for the wider headers.
  std::string Utf8() {
    static const char* kPieces[] = {"a", "k", "é", "€", "𝄞", " ", "{}", "\"x\"", "_"};
    std::string s;
    const std::size_t n = lengthOf();
    while (s.size() < n) s += kPieces[Below(std::size(kPieces))];
    return s;
  }
  // Any bytes: UTF-8 or not.
  std::string Bytes() {
    if (Coin()) return Utf8();
    std::string s(lengthOf(), '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    if (!s.empty() && Coin()) s[Below(s.size())] = '\xff';
    return s;
  }
  std::string_view Keep(std::string s) { return arena_.emplace_back(std::move(s)); }

  template <class T, class F>
  std::vector<T> List(F&& make) {
    std::vector<T> out;
    for (std::uint64_t i = Below(4); i > 0; i--) out.push_back(make());
    return out;
  }
  template <class T, class F>
  std::optional<T> Maybe(F&& make) {
    if (Coin()) return std::nullopt;
    return make();
  }
  std::vector<std::string> Strs() { return List<std::string>([&] { return Utf8(); }); }
  NameMap Names() {
    NameMap m;
    for (std::uint64_t i = Below(4); i > 0; i--) m[Utf8()] = Bytes();
    return m;
  }
  // 0, 31, 32 and 8,192 samples and a few others: the column header steps.
  std::size_t Samples() {
    static constexpr std::size_t kCounts[] = {0, 1, 31, 32, 8192, 3};
    return kCounts[Below(std::size(kCounts))];
  }

 private:
  std::size_t lengthOf() {
    switch (Below(6)) {
      case 0: return 0;
      case 1: return 31;
      case 2: return 32 + Below(300);
      default: return Below(12);
    }
  }
  std::mt19937_64 rng_;
  std::deque<std::string> arena_;
};

}  // namespace quernhold::server::wire::testing
