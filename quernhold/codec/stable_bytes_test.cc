// The bytes the encoder writes for a fixed corpus, pinned by their SHA-256.
// Blocks and value streams are stored data that other readers decode, and a
// faster encoder must keep writing exactly the same bytes. The corpus covers
// every form the encoder chooses (each time mode and value mode, word and
// Huffman packing, compressed payloads, the raw stream winning once
// compressed) and every prefix of its scrape-like series, as the ingest
// path encodes a tail chunk that grows by one sample at a time.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quernhold/codec/bits.h"
#include "quernhold/codec/codec.h"
#include "quernhold/internal/digest/digest.h"

namespace quernhold::codec {
namespace {

namespace digest = internal::digest;

// Time shapes of the corpus.
enum TimeKind { kFixed, kJitter, kSteadyJumps, kWide, kPattern, kTimeKinds };
// Value shapes of the corpus.
enum ValueKind {
  kConstant,
  kRareStep,      // counter +1 on 2% of samples
  kSmallSteps,    // counter + 0..39
  kHundredths,    // two-decimal walk of up to +-0.05
  kCounterCents,  // counter + 0.00..9.99, as the ingest benchmark writes
  kGaugeCents,    // gauge wandering +-5.00, floored at 0
  kPages,         // gauge of 4096-byte pages
  kRandomBits,
  kSlowFloat,     // a float that changes in its low bits
  kCountdown,     // -1 a sample, now and then a jump: runs of ones
  kWideIntegers,  // integers whose differences pass 2^59 and 2^60
  kRepeating,     // four large integers in turn: compressible words
  kBursts,        // + 300 on a third of samples, else + 0..3: Huffman packing
  kScales,        // decimals of 0 to 9 places
  kHostile,       // NaN payloads, infinities, -0, subnormals
  kValueKinds
};

// Only the generator's raw output and exactly rounded arithmetic, so the
// corpus is the same on every platform.
class Corpus {
 public:
  Corpus(TimeKind t, ValueKind v, std::uint64_t seed) : time_(t), value_(v), rng_(seed) {}

  std::vector<Sample> Take(int n) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) out.push_back({NextTime(i), NextValue(i)});
    return out;
  }

 private:
  std::int64_t Below(std::uint64_t n) { return static_cast<std::int64_t>(rng_() % n); }

  std::int64_t NextTime(int i) {
    switch (time_) {
      case kFixed: at_ += 15000; break;
      case kJitter:
        at_ += Below(100) == 0 ? 30000 : 15000;
        return at_ + Below(41) - 20;
      case kSteadyJumps: at_ += Below(30) == 0 ? 1001 + Below(3) : 1000; break;
      case kWide: at_ += 1 + Below(std::int64_t{1} << 40); break;
      case kPattern: at_ += 1000 * (1 + i % 3); break;
      default: break;
    }
    return at_;
  }

  double Cents(double v) { return std::round(v * 100) / 100; }

  double NextValue(int i) {
    switch (value_) {
      case kConstant: return 42;
      case kRareStep: v_ += Below(50) == 0 ? 1 : 0; return v_;
      case kSmallSteps: v_ += static_cast<double>(Below(40)); return v_;
      case kHundredths: v_ = std::round(v_ * 100 + static_cast<double>(Below(11)) - 5) / 100; return v_;
      case kCounterCents: v_ += static_cast<double>(Below(1000)) / 100; return Cents(100 + v_);
      case kGaugeCents: v_ = std::max(0.0, v_ + static_cast<double>(Below(1000)) / 100 - 5); return Cents(100 + v_);
      case kPages: v_ += 4096.0 * static_cast<double>(Below(7)); return v_;
      case kRandomBits: return FromBits(rng_());
      case kSlowFloat: v_ += std::ldexp(static_cast<double>(Below(1024)), -30); return 1.5 + v_;
      case kCountdown: v_ += Below(40) == 0 ? 1000 : -1; return v_;
      case kWideIntegers: return static_cast<double>(static_cast<std::int64_t>(rng_() >> 3)) - 5e17;
      case kRepeating: {
        static constexpr double kCycle[] = {1e6, 3e6 + 17, 5e5, 2e7};
        return kCycle[i % 4];
      }
      case kBursts: v_ += static_cast<double>(Below(3) == 0 ? 300 : Below(4)); return v_;
      case kScales: {
        static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
        return static_cast<double>(Below(1'000'000'000)) / kPow10[Below(10)];
      }
      case kHostile: {
        static const double kOdd[] = {FromBits(0x7ff4000000000123ull), FromBits(0xfff8000000000001ull),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(), -0.0, 0.0,
                                      std::numeric_limits<double>::denorm_min(), 1e308};
        return kOdd[Below(8)];
      }
      default: return 0;
    }
  }

  TimeKind time_;
  ValueKind value_;
  std::mt19937_64 rng_;
  std::int64_t at_ = 1'700'000'000'000;
  double v_ = 0;
};

// What a block shows of the encoder's choice: time mode, value mode,
// compression, and for modes 2 and 4 the packing byte.
using Form = std::tuple<int, int, bool, int>;

Form FormOf(const std::string& body, bool with_times) {
  const int mode = static_cast<std::uint8_t>(body[with_times ? 1 : 0]);
  const bool compressed = (mode & 0x20) != 0;
  std::string payload =
      with_times ? body.substr(4, body.size() - 8) : body.substr(1);
  if (compressed) {
    std::string plain(8192, '\0');
    const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), payload.data(), payload.size());
    EXPECT_FALSE(ZSTD_isError(n));
    plain.resize(ZSTD_isError(n) ? 0 : n);
    payload = plain;
  }
  const int value_mode = (mode >> 2) & 7;
  int packing = -1;
  if (value_mode == 2 || value_mode == 4) {
    const std::size_t times = with_times ? LoadLE16(body.data() + 2) : 0;
    if (payload.size() > times) packing = static_cast<std::uint8_t>(payload[times]);
  }
  return {mode & 3, value_mode, compressed, packing};
}

void AddFramed(digest::SHA256& h, std::string_view bytes) {
  std::string len;
  AppendLE32(len, static_cast<std::uint32_t>(bytes.size()));
  h.Write(len);
  h.Write(bytes);
}

struct Digests {
  std::string blocks, values;
  std::set<Form> block_forms, value_forms;
};

Digests EncodeCorpus() {
  auto made = Codec::New();
  EXPECT_TRUE(made);
  Codec& c = **made;
  digest::SHA256 blocks, values;
  Digests out;
  std::uint64_t seed = 1;
  const auto encode = [&](std::span<const Sample> s) {
    auto enc = c.Encode(s);
    ASSERT_TRUE(enc) << enc.error().Text();
    std::string head;
    enc->head.AppendBytes(head);
    blocks.Write(head);
    AddFramed(blocks, enc->body);
    out.block_forms.insert(FormOf(enc->body, true));
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(x.Value);
    auto stream = c.EncodeValues(v);
    ASSERT_TRUE(stream) << stream.error().Text();
    AddFramed(values, *stream);
    out.value_forms.insert(FormOf(*stream, false));
  };
  for (int t = 0; t < kTimeKinds; ++t) {
    for (int v = 0; v < kValueKinds; ++v) {
      Corpus corpus(static_cast<TimeKind>(t), static_cast<ValueKind>(v), seed++);
      const std::vector<Sample> s = corpus.Take(kMaxSamples);
      // Every prefix of the scrape shapes; a spread of lengths of the rest.
      if (t == kFixed || t == kJitter) {
        for (std::size_t n = 1; n <= s.size(); ++n) encode(std::span(s).first(n));
      } else {
        for (std::size_t n : {1, 2, 3, 7, 8, 9, 31, 32, 33, 47, 48, 49, 100, 239, 240})
          encode(std::span(s).first(n));
      }
    }
  }
  // Neighbouring times 2^63 or more apart, and the ends of the time line.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Sample> wide = {{kMin, 1}, {-1, 2}, {kMax - 1, 3}, {kMax, 4}};
  encode(wide);
  out.blocks = digest::Hex(blocks.Sum());
  out.values = digest::Hex(values.Sum());
  return out;
}

TEST(StableBytes, CorpusEncodesToPinnedBytes) {
  const Digests d = EncodeCorpus();
  EXPECT_EQ(d.blocks, "19e007d3f05b29ae8cdaf7eafe5c877b1be1755c1d1e7e43366a81cc4c38e472");
  EXPECT_EQ(d.values, "2d6b583e040cd6bd7b64cf5aa21fd71209fa7bbc4aecd2f6783af9013b0a840c");

  // The corpus reaches every form, so the pin covers each.
  std::set<int> time_modes, value_modes;
  std::set<std::pair<int, int>> packings;  // value mode, packing byte
  bool compressed = false, plain = false, raw_after_compression = false;
  for (const auto& [t, v, z, p] : d.block_forms) {
    time_modes.insert(t);
    value_modes.insert(v);
    if (p >= 0) packings.insert({v, p});
    (z ? compressed : plain) = true;
    raw_after_compression = raw_after_compression || (v == 0 && z);
  }
  EXPECT_EQ(time_modes, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(value_modes, (std::set<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(packings, (std::set<std::pair<int, int>>{{2, 0}, {2, 1}, {4, 0}, {4, 1}}));
  EXPECT_TRUE(compressed && plain);
  EXPECT_TRUE(raw_after_compression);
  std::set<int> stream_modes;
  for (const auto& f : d.value_forms) stream_modes.insert(std::get<1>(f));
  EXPECT_EQ(stream_modes, (std::set<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace quernhold::codec
