/*
 * Encodes and decodes lists of signed 64-bit integers. PlanInts sizes up to three transforms (raw
 * values, successive differences, offsets from a fitted line), each reduced by its least value and
 * common divisor and then packed by fixed width, radix groups, Rice codes or an FSE stage, and
 * keeps the smallest; WritePlan emits it from the residuals left in the encoder state. AppendInts
 * may write a dictionary or dominant-value layout instead when one is smaller. The readers undo
 * each layout, check counts, bounds and lengths against the bytes, and leave any failure on the
 * cursor.
 */
#include "quernhold/records/ints.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

namespace quernhold::records {
namespace {

// Transform codes, written after the layout byte; the reader rejects any above kTrend.
constexpr std::uint8_t kNone = 0, kDelta = 1, kTrend = 2;
// Packer codes, written just before the packed residuals; the reader rejects any above kFse.
constexpr std::uint8_t kWidth = 0, kRadix = 1, kRice = 2, kFse = 3;
// Most bytes the reader accepts as a Rice or FSE payload length.
constexpr std::int64_t kMaxCoded = 4 * 1024 * 1024;

// Keeps small magnitudes small whatever their sign: 0→0, -1→1, 1→2, -2→3.
std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
int BitLen(std::uint64_t x) { return 64 - std::countl_zero(x); }
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Greatest common divisor by shifts (Stein's algorithm); gcd(0, x) = x.
std::uint64_t Gcd(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  // shift is the power of two common to both; a is made odd and stays odd. Example gcd(12, 18):
  // shift 1, a 3, b 9 then 6, then 3, then 0, result 3 << 1 = 6.
  const int shift = std::countr_zero(a | b);
  a >>= std::countr_zero(a);
  do {
    b >>= std::countr_zero(b);
    if (a > b) std::swap(a, b);
    b -= a;
  } while (b != 0);
  return a << shift;
}

// One candidate encoding: transform and parameters, residual offset and divisor, packer and
// parameters, and size, the exact byte count WritePlan will write. coded holds FSE bytes only when
// that packer won.
struct Plan {
  std::uint8_t transform = kNone;
  std::int64_t base = 0;
  std::int64_t step = 0;
  std::int64_t min = 0;
  std::uint64_t divisor = 1;
  std::uint8_t packer = kWidth;
  int width = 0;
  int group = 1;
  std::uint64_t radix = 0;
  int rice_k = 0;
  std::string coded;
  std::size_t size = 0;
};

// Bytes before the packed data: layout, transform and packer bytes, the min and divisor varints,
// base and step as the transform needs, and the packer's parameters. The Rice and FSE length
// prefixes are added by ChoosePacker.
std::size_t PlanHeader(const Plan& p) {
  std::size_t n = 3 + UvarintLen(ZigZag(p.min)) + UvarintLen(p.divisor);
  if (p.transform == kDelta) n += UvarintLen(ZigZag(p.base));
  if (p.transform == kTrend) n += UvarintLen(ZigZag(p.base)) + UvarintLen(ZigZag(p.step));
  switch (p.packer) {
    case kWidth: return n + 1;
    case kRadix: return n + UvarintLen(p.radix) + 1;
    case kRice: return n + 1;
    default: return n;
  }
}

// Source i of a transform of the values v, as a wrapping unsigned value.
template <std::uint8_t kTransform>
std::uint64_t SourceAt(std::span<const std::int64_t> v, std::size_t i, std::uint64_t base, std::uint64_t step) {
  // All sources are wrapping unsigned, so large gaps cannot overflow and the reader's wrapping
  // sums restore values exactly; delta source i is v[i+1] - v[i].
  if constexpr (kTransform == kNone) return static_cast<std::uint64_t>(v[i]);
  else if constexpr (kTransform == kDelta)
    return static_cast<std::uint64_t>(v[i + 1]) - static_cast<std::uint64_t>(v[i]);
  else return static_cast<std::uint64_t>(v[i]) - (static_cast<std::uint64_t>(i) * step + base);
}

// Least-squares slope of the values against their index, rounded; values are taken relative to
// v[0] so doubles keep precision near large bases. Example: 10, 13, …, 55 gives 3.
std::optional<std::int64_t> TrendStep(std::span<const std::int64_t> v) {
  const std::size_t n = v.size();
  const double dn = static_cast<double>(n);
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(v[i]) -
                                                                 static_cast<std::uint64_t>(v[0])));
    mean += a / dn;
  }
  // Centre of indices 0..n-1, so the x values below sum to zero.
  const double c = 0.5 * (dn - 1);
  double num = 0, den = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const auto a = static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(v[j]) -
                                                                 static_cast<std::uint64_t>(v[0])));
    const double x = static_cast<double>(j) - c;
    num += (a - mean) * x;
    den += x * x;
  }
  const double slope = std::round(num / den);
  constexpr double kBound = 4611686018427387904.0;
  // A slope that is NaN, zero or outside ±kBound gives no step, keeping the cast within int64.
  if (std::isnan(slope) || slope == 0 || slope < -kBound || slope > kBound) return std::nullopt;
  return static_cast<std::int64_t>(slope);
}

// The Rice costs of every parameter come from one pass over the residuals:
// their counts by bit length and the sums of their top 1 to 5 bits. The pass
// counts residuals by bit length and top 5 bits (all bits when shorter);
// the sums follow from those counts.
struct RiceTables {
  // Residuals per bit length.
  std::uint64_t counts[65] = {};
  // Sum of the top j bits over residuals of each length; index 0 is unused.
  std::uint64_t tops[65][6] = {};
};

class RiceCounter {
 public:
  // Only rows 0..maxlen are cleared; values added must have at most maxlen bits.
  explicit RiceCounter(int maxlen) : maxlen_(maxlen) {
    std::fill(&hist_[0][0], &hist_[0][0] + 32 * (maxlen + 1), 0u);
  }
  // Example: 45 (101101, length 6) counts under hist_[6][22], 22 being 10110.
  void Add(std::uint64_t x) {
    const int len = BitLen(x);
    const int shift = len > 5 ? len - 5 : 0;
    ++hist_[len][x >> shift];
  }
  void Tables(RiceTables& t) const {
    for (int len = 0; len <= maxlen_; ++len) {
      const int top_bits = std::min(len, 5);
      for (std::uint64_t top = 0; top < 32; ++top) {
        const std::uint64_t c = hist_[len][top];
        if (!c) continue;
        t.counts[len] += c;
        // The top j bits are the key shifted right by top_bits - j; key 22 gives 2 for j = 2.
        for (int j = 1; j <= top_bits; ++j) t.tops[len][j] += c * (top >> (top_bits - j));
      }
    }
  }

 private:
  int maxlen_;
  std::uint32_t hist_[65][32];
};

// Chooses the packer by payload bits, then sizes the plan. The residuals
// are e.residuals; rice holds their tables; symbol_counts, when the FSE
// stage is to be tried (span below 256, 32 residuals or more), their counts.
void ChoosePacker(Encoder::State& e, Plan& p, std::uint64_t span, const RiceTables& rice,
                  const std::uint32_t* symbol_counts) {
  const auto& d = e.residuals;
  const std::uint64_t r = d.size();
  // Width packing, maxlen bits per residual, is the first best.
  const int maxlen = BitLen(span);  // no residual is longer
  int w = maxlen;
  std::uint64_t best = static_cast<std::uint64_t>(w) * r;
  p.packer = kWidth;
  p.width = w;
  if (span < UINT64_MAX) {
    const std::uint64_t b = span + 1;
    // Radix packing stores g residuals as base-b digits in one word of BitLen(b^g - 1) bits,
    // keeping the g of least total bits. Example: span 2, b 3, g 5 fits in 8 bits, 1.6 bits a
    // residual instead of 2.
    if (b >= 3 && !std::has_single_bit(b)) {
      std::uint64_t pow = 1, radix_best = UINT64_MAX;
      int radix_g = 0, radix_w = 0;
      for (int g = 1; g <= 64; ++g) {
        // Stops at the first g whose b^g overflows.
        if (__builtin_mul_overflow(pow, b, &pow)) break;
        const int ww = BitLen(pow - 1);
        const std::uint64_t cost = CeilDiv(r, g) * static_cast<std::uint64_t>(ww);
        if (cost < radix_best) {
          radix_best = cost;
          radix_g = g;
          radix_w = ww;
        }
      }
      if (radix_g > 0 && radix_best < best) {
        best = radix_best;
        p.packer = kRadix;
        p.radix = b;
        p.group = radix_g;
        p.width = radix_w;
      }
    }
  }
  // k stops at 63, the most the reader takes.
  const int ell = std::min(maxlen, 63);
  std::uint64_t rice_best = UINT64_MAX;
  int rice_k = 0;
  for (int k = 0; k <= ell; ++k) {
    std::uint64_t cost = 0;
    for (int len = 0; len <= maxlen; ++len) {
      const std::uint64_t c = rice.counts[len];
      if (!c) continue;
      // With len <= k the quotient is 0 (stop bit plus k bits); with len - k >= 6 it is 32 or more
      // and takes the 32-one escape plus 64 raw bits; otherwise the quotient is the top len - k
      // bits, summed in tops.
      if (len <= k) cost += c * static_cast<std::uint64_t>(1 + k);
      else if (len - k >= 6) cost += c * 96;
      else cost += rice.tops[len][len - k] + c * static_cast<std::uint64_t>(1 + k);
    }
    if (cost < rice_best) {
      rice_best = cost;
      rice_k = k;
    }
  }
  if (rice_best < best) {
    best = rice_best;
    p.packer = kRice;
    p.rice_k = rice_k;
  }
  // Bits round up to whole bytes; a Rice payload also carries its byte count.
  const std::uint64_t bytes = CeilDiv(best, 8);
  p.size = PlanHeader(p) + bytes;
  if (p.packer == kRice) p.size += UvarintLen(bytes);

  if (symbol_counts) {  // tryFSE
    const std::uint32_t* hist = symbol_counts;
    // h is the residuals' Shannon cost in bits; the estimate adds a byte per distinct symbol and 8
    // bytes to h/8, and FSE is not run unless that is under 90% of the best size.
    double h = 0;
    std::uint64_t distinct = 0;
    const double dr = static_cast<double>(r);
    for (int s = 0; s <= static_cast<int>(span); ++s) {
      if (!hist[s]) continue;
      ++distinct;
      const double c = static_cast<double>(hist[s]);
      h += -c * std::log2(c / dr);
    }
    const auto estimate = static_cast<double>(distinct + static_cast<std::uint64_t>(h * 0.125) + 8);
    if (estimate > 0.9 * static_cast<double>(p.size)) return;
    e.symbols.resize(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) e.symbols[i] = static_cast<std::uint8_t>(d[i]);
    e.coded.clear();
    if (!e.fse.Compress(e.symbols, e.coded)) return;
    const std::uint8_t packer = p.packer;
    p.packer = kFse;
    const std::size_t size = PlanHeader(p) + UvarintLen(e.coded.size()) + e.coded.size();
    // FSE is kept only if smaller with its header and length prefix; otherwise the earlier packer
    // returns.
    if (size < p.size) {
      p.size = size;
      p.coded = e.coded;
    } else {
      p.packer = packer;
    }
  }
}

// Plans one transform; its residuals are left in e.residuals.
template <std::uint8_t kTransform>
Plan PlanTransform(Encoder::State& e, std::span<const std::int64_t> v, std::int64_t base, std::int64_t step) {
  Plan p;
  p.transform = kTransform;
  p.base = base;
  p.step = step;
  const auto ubase = static_cast<std::uint64_t>(base), ustep = static_cast<std::uint64_t>(step);
  // Delta has one residual fewer than values, and none for an empty list.
  const std::size_t r = kTransform == kDelta ? (v.empty() ? 0 : v.size() - 1) : v.size();
  auto& d = e.residuals;
  d.resize(r);
  if (r == 0) {
    p.size = PlanHeader(p);
    return p;
  }
  // The sources' least and greatest values, the greatest common divisor
  // of their distances above the least, then the residuals.
  std::int64_t mn = static_cast<std::int64_t>(SourceAt<kTransform>(v, 0, ubase, ustep)), mx = mn;
  for (std::size_t i = 0; i < r; ++i) {
    const auto x = static_cast<std::int64_t>(SourceAt<kTransform>(v, i, ubase, ustep));
    mn = std::min(mn, x);
    mx = std::max(mx, x);
  }
  p.min = mn;
  if (mn == mx) {
    // Equal sources: every residual is 0 and costs nothing in the width
    // packer, which no other packer beats (Rice spends a bit a residual,
    // radix needs a base of 3 or more, and the FSE stage refuses a single
    // repeated symbol). The residuals' values are then never read.
    p.divisor = 1;
    p.packer = kWidth;
    p.width = 0;
    p.size = PlanHeader(p);
    return p;
  }
  const auto umin = static_cast<std::uint64_t>(mn);
  std::uint64_t g = 0;
  // A divisor of 1 can shrink no further.
  for (std::size_t i = 0; i < r; ++i) {
    g = Gcd(g, SourceAt<kTransform>(v, i, ubase, ustep) - umin);
    if (g == 1) break;
  }
  p.divisor = g == 0 ? 1 : g;
  // span is the greatest residual. Example: sources 10, 16, 22 give min 10, divisor 6, residuals
  // 0, 1, 2, span 2.
  const std::uint64_t span = (static_cast<std::uint64_t>(mx) - umin) / p.divisor;
  RiceCounter rice(BitLen(span));
  std::uint32_t symbols[256];
  const bool fse = span < 256 && r >= 32;
  if (fse) std::fill(symbols, symbols + span + 1, 0u);
  // The tags choose at compile time whether the loop divides and counts symbols.
  auto residual = [&](auto divide, auto count_symbols) {
    for (std::size_t i = 0; i < r; ++i) {
      std::uint64_t x = SourceAt<kTransform>(v, i, ubase, ustep) - umin;
      if constexpr (decltype(divide)::value) x /= p.divisor;
      d[i] = x;
      rice.Add(x);
      if constexpr (decltype(count_symbols)::value) ++symbols[x];
    }
  };
  using Yes = std::true_type;
  using No = std::false_type;
  if (p.divisor == 1) fse ? residual(No{}, Yes{}) : residual(No{}, No{});
  else fse ? residual(Yes{}, Yes{}) : residual(Yes{}, No{});
  RiceTables tables;
  rice.Tables(tables);
  ChoosePacker(e, p, span, tables, fse ? symbols : nullptr);
  return p;
}

// The plan of least size; the residuals of the plan chosen are left in
// e.best_residuals.
Plan PlanInts(Encoder::State& e, std::span<const std::int64_t> v) {
  Plan best = PlanTransform<kNone>(e, v, 0, 0);
  // A winning plan's residuals are swapped into best_residuals, which WritePlan reads; a loser's
  // stay in e.residuals to be overwritten.
  std::swap(e.residuals, e.best_residuals);
  if (v.size() >= 2) {
    Plan d = PlanTransform<kDelta>(e, v, v[0], 0);
    if (d.size < best.size) {
      best = std::move(d);
      std::swap(e.residuals, e.best_residuals);
    }
  }
  // A trend plan has at least its three bytes, its base, and one byte each
  // for its step, least value and divisor: when that is no smaller than the
  // best plan it cannot win, and its step is not sought.
  if (v.size() >= 16 && 6 + UvarintLen(ZigZag(v[0])) < best.size) {
    if (auto step = TrendStep(v)) {
      Plan t = PlanTransform<kTrend>(e, v, v[0], *step);
      if (t.size < best.size) {
        best = std::move(t);
        std::swap(e.residuals, e.best_residuals);
      }
    }
  }
  return best;
}

// Packs fields from their least significant bit upward into a 64-bit
// accumulator, appended as 8 little-endian bytes whenever it is full.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  // Example: with 60 bits held, 8 bits store their low 4, flush 8 bytes, and carry the high 4.
  void Put(std::uint64_t v, int w) {
    if (w == 0) return;
    if (w < 64) v &= (std::uint64_t{1} << w) - 1;
    acc_ |= v << held_;
    const int space = 64 - held_;
    if (w >= space) {
      Flush(8);
      // When w exactly fills the space nothing carries, avoiding a shift by 64.
      acc_ = w > space ? v >> space : 0;
      held_ = w - space;
    } else {
      held_ += w;
    }
  }
  void Finish() {
    // Only bytes holding bits are written.
    Flush((held_ + 7) / 8);
    acc_ = 0;
    held_ = 0;
  }

 private:
  void Flush(int bytes) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(acc_ >> (8 * i));
    out_.append(b, static_cast<std::size_t>(bytes));
  }
  std::string& out_;
  std::uint64_t acc_ = 0;
  int held_ = 0;
};

// Writes a plan; its residuals are e.best_residuals (PlanInts).
void WritePlan(Encoder::State& e, std::string& out, const Plan& p) {
  // Layout 0, the planned form; the readers check this byte first.
  out.push_back(0);
  out.push_back(static_cast<char>(p.transform));
  if (p.transform != kNone) AppendVarint(out, p.base);
  if (p.transform == kTrend) AppendVarint(out, p.step);
  AppendVarint(out, p.min);
  AppendUvarint(out, p.divisor);
  out.push_back(static_cast<char>(p.packer));
  if (p.packer == kFse) {
    AppendUvarint(out, p.coded.size());
    out += p.coded;
    return;
  }
  const auto& d = e.best_residuals;
  switch (p.packer) {
    case kWidth: {
      out.push_back(static_cast<char>(std::min(p.width, 64)));
      out.reserve(out.size() + CeilDiv(d.size() * static_cast<std::uint64_t>(p.width), 8) + 8);
      BitWriter bw(out);
      for (std::uint64_t x : d) bw.Put(x, p.width);
      bw.Finish();
      break;
    }
    case kRadix: {
      AppendUvarint(out, p.radix);
      out.push_back(static_cast<char>(std::min(p.group, 64)));
      BitWriter bw(out);
      const std::size_t g = static_cast<std::size_t>(p.group);
      // A group's first residual is its lowest digit: base 3 residuals 2, 0, 1 make 2 + 0*3 + 1*9
      // = 11. A last short group has fewer digits.
      for (std::size_t j = 0; j < d.size(); j += g) {
        std::uint64_t word = 0, scale = 1;
        for (std::size_t k = j; k < d.size() && k < j + g; ++k) {
          word += d[k] * scale;
          scale *= p.radix;
        }
        bw.Put(word, p.width);
      }
      bw.Finish();
      break;
    }
    default: {
      out.push_back(static_cast<char>(std::min(p.rice_k, 64)));
      // Rice bits are built apart so their byte count can precede them.
      e.rice.clear();
      BitWriter bw(e.rice);
      for (std::uint64_t x : d) {
        const std::uint64_t q = x >> p.rice_k;
        // Quotients to 31 go in unary then k low bits; larger ones are 32 ones and the value in 64
        // bits, with no stop bit, matching the reader's cap.
        if (q <= 31) {
          bw.Put((std::uint64_t{1} << q) - 1, static_cast<int>(q) + 1);  // q ones, then a zero
          bw.Put(x, p.rice_k);
        } else {
          bw.Put(0xffffffffu, 32);
          bw.Put(x, 64);
        }
      }
      bw.Finish();
      AppendUvarint(out, e.rice.size());
      out += e.rice;
    }
  }
}

// Reads bits from the least significant bit of each byte upward.
class BitReader {
 public:
  explicit BitReader(std::string_view b) : b_(b) {}
  std::uint64_t Get(int w) {
    std::uint64_t v = 0;
    for (int got = 0; got < w;) {
      // Past the end, past_ is set and 0 returned; callers check past() afterwards.
      const std::uint64_t byte = pos_ >> 3;
      if (byte >= b_.size()) {
        past_ = true;
        return 0;
      }
      const int off = static_cast<int>(pos_ & 7);
      const int take = std::min(8 - off, w - got);
      const std::uint64_t bits = (static_cast<std::uint8_t>(b_[byte]) >> off) & ((1u << take) - 1);
      v |= bits << got;
      got += take;
      pos_ += take;
    }
    return v;
  }
  bool past() const { return past_; }
  std::uint64_t pos() const { return pos_; }

 private:
  std::string_view b_;
  std::uint64_t pos_ = 0;
  bool past_ = false;
};

void Residuals(Decoder::State& d, ByteCursor& c, std::uint8_t packer, std::uint64_t r, std::vector<std::uint64_t>& res) {
  res.assign(r, 0);
  switch (packer) {
    case kWidth: {
      // Exactly ceil(r*w/8) bytes are taken; width 0 takes none and yields zeros.
      const int w = static_cast<int>(c.Count(64));
      const std::string_view bytes = c.Take(CeilDiv(r * static_cast<std::uint64_t>(w), 8));
      if (c.failed()) return;
      BitReader br(bytes);
      for (auto& x : res) x = br.Get(w);
      if (br.past()) c.Fail("packed integers truncated");
      return;
    }
    case kRadix: {
      const std::uint64_t b = c.Uvarint();
      const int g = static_cast<int>(c.Count(64));
      if (c.failed()) return;
      std::uint64_t pow = 1;
      // As in the writer: base above 2, group above 0, b^g within 64 bits, so the word width is
      // derived, not stored.
      bool ok = b > 2 && g > 0;
      for (int i = 0; ok && i < g; ++i) ok = !__builtin_mul_overflow(pow, b, &pow);
      if (!ok) return c.Fail("radix bounds");
      const int w = BitLen(pow - 1);
      const std::uint64_t groups = CeilDiv(r, g);
      const std::string_view bytes = c.Take(CeilDiv(groups * static_cast<std::uint64_t>(w), 8));
      if (c.failed()) return;
      BitReader br(bytes);
      for (std::uint64_t j = 0; j < groups; ++j) {
        std::uint64_t word = br.Get(w);
        for (int k = 0; k < g; ++k) {
          const std::uint64_t at = j * g + k;
          if (at < r) res[at] = word % b;
          word /= b;
        }
        // A remainder means the word held b^g or more, which the writer never produces.
        if (word != 0) return c.Fail("radix word");
      }
      if (br.past()) c.Fail("packed integers truncated");
      return;
    }
    case kRice: {
      const int k = static_cast<int>(c.Count(63));
      const std::uint64_t len = c.Count(kMaxCoded);
      const std::string_view bytes = c.Take(len);
      if (c.failed()) return;
      BitReader br(bytes);
      for (auto& x : res) {
        int q = 0;
        while (q < 32 && br.Get(1) == 1) ++q;
        if (br.past()) break;
        x = q == 32 ? br.Get(64) : (static_cast<std::uint64_t>(q) << k) | br.Get(k);
        if (br.past()) break;
      }
      // Bits used, rounded up to bytes, must equal the stored length, so short or padded payloads
      // fail.
      if (br.past() || CeilDiv(br.pos(), 8) != len) c.Fail("rice code length");
      return;
    }
    case kFse: {
      const std::uint64_t len = c.Count(kMaxCoded);
      const std::string_view bytes = c.Take(len);
      if (c.failed()) return;
      d.symbols.resize(r);
      if (r == 0 || !d.fse.Decompress(bytes, d.symbols)) return c.Fail("entropy coded integers");
      for (std::uint64_t i = 0; i < r; ++i) res[i] = d.symbols[i];
      return;
    }
    default:
      c.Fail("integer packer");
  }
}

void PlannedInts(Decoder::State& d, ByteCursor& c, std::size_t n, std::vector<std::int64_t>& out) {
  out.clear();
  const std::uint8_t transform = c.ReadByte();
  if (c.failed()) return;
  if (transform > kTrend) return c.Fail("integer transform");
  std::int64_t base = 0, step = 0;
  if (transform != kNone) base = c.Varint();
  if (transform == kTrend) step = c.Varint();
  const std::int64_t mn = c.Varint();
  const std::uint64_t divisor = c.Uvarint();
  const std::uint8_t packer = c.ReadByte();
  if (c.failed()) return;
  // A delta list with no values is rejected, as its residual count n - 1 would wrap.
  if (divisor == 0 || (transform == kDelta && n == 0)) return c.Fail("integer divisor or delta count");
  if (packer > kFse) return c.Fail("integer packer");
  const std::uint64_t r = transform == kDelta ? n - 1 : n;
  std::vector<std::uint64_t> res;
  Residuals(d, c, packer, r, res);
  if (c.failed()) return;
  out.resize(n);
  const std::uint64_t umin = static_cast<std::uint64_t>(mn);
  switch (transform) {
    case kNone:
      // Example: min 10, divisor 6, residuals 0, 1, 2 give 10, 16, 22.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(res[i] * divisor + umin);
      break;
    case kDelta: {
      std::uint64_t v = static_cast<std::uint64_t>(base);
      out[0] = base;
      for (std::size_t i = 1; i < n; ++i) {
        // Example: base 100, min 5, divisor 5, residuals 0, 1 give 100, 105, 115.
        v += res[i - 1] * divisor + umin;
        out[i] = static_cast<std::int64_t>(v);
      }
      break;
    }
    default:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int64_t>(res[i] * divisor + umin + i * static_cast<std::uint64_t>(step) +
                                           static_cast<std::uint64_t>(base));
  }
}

}  // namespace

// Seven bits a byte, lowest first, high bit set on all but the last: 300 gives 0xac 0x02.
void AppendUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Runs full planning, so it overwrites the encoder's residual buffers.
std::size_t PlannedSize(Encoder::State& e, std::span<const std::int64_t> values) {
  return PlanInts(e, values).size;
}

void AppendDirectInts(Encoder::State& e, std::string& out, std::span<const std::int64_t> values) {
  const Plan p = PlanInts(e, values);
  WritePlan(e, out, p);
}

void AppendInts(Encoder::State& e, std::string& out, std::span<const std::int64_t> values) {
  const std::size_t start = out.size();
  AppendDirectInts(e, out, values);
  const std::size_t n = values.size();
  if (n < 8) return;
  IntCounter& counts = e.distinct;
  counts.Clear();
  // If counts.Add declines under its limit of 256, only the planned form stays.
  for (std::int64_t v : values)
    if (!counts.Add(v, 256)) return;
  std::size_t best = out.size() - start;
  std::string& alt = e.alt;
  const std::size_t distinct = counts.size();
  // Dictionary layout 1, tried when values repeat four times on average: distinct count, sorted
  // distinct values, then each value's index into them.
  if (n >= 4 * distinct) {
    auto& sorted = e.dict_values;
    sorted.clear();
    counts.Each([&](std::int64_t v, std::uint32_t) { sorted.push_back(v); });
    std::sort(sorted.begin(), sorted.end());
    counts.SetRanks(sorted);
    auto& indexes = e.dict_indexes;
    indexes.resize(n);
    for (std::size_t i = 0; i < n; ++i) indexes[i] = counts.Rank(values[i]);
    alt.clear();
    alt.push_back(1);
    AppendUvarint(alt, distinct);
    AppendDirectInts(e, alt, sorted);
    AppendDirectInts(e, alt, indexes);
    if (alt.size() < best) {
      out.resize(start);
      out += alt;
      best = alt.size();
    }
  }
  // Most frequent value, ties to the smaller.
  std::int64_t dominant = 0;
  std::uint32_t top = 0;
  counts.Each([&](std::int64_t v, std::uint32_t cnt) {
    if (cnt > top || (cnt == top && v < dominant)) {
      top = cnt;
      dominant = v;
    }
  });
  // Dominant layout 2, tried when one value fills at least 7/8 of the list but not all (e.g. 14 of
  // 16): that value, then the others' ascending positions and values.
  if (8 * static_cast<std::uint64_t>(top) >= 7 * n && top < n) {
    auto& positions = e.dominant_positions;
    auto& others = e.dominant_values;
    positions.clear();
    others.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (values[i] != dominant) {
        positions.push_back(static_cast<std::int64_t>(i));
        others.push_back(values[i]);
      }
    alt.clear();
    alt.push_back(2);
    AppendVarint(alt, dominant);
    AppendUvarint(alt, positions.size());
    AppendDirectInts(e, alt, positions);
    AppendDirectInts(e, alt, others);
    if (alt.size() < best) {
      out.resize(start);
      out += alt;
    }
  }
}

// Nested lists allow only layout 0.
void ReadDirectInts(Decoder::State& d, ByteCursor& c, std::size_t n, std::vector<std::int64_t>& out) {
  out.clear();
  const std::uint8_t layout = c.ReadByte();
  if (c.failed()) return;
  if (layout != 0) return c.Fail("nested integer column layout");
  PlannedInts(d, c, n, out);
}

void ReadInts(Decoder::State& d, ByteCursor& c, std::size_t n, std::vector<std::int64_t>& out) {
  out.clear();
  const std::uint8_t layout = c.ReadByte();
  if (c.failed()) return;
  switch (layout) {
    case 0:
      return PlannedInts(d, c, n, out);
    case 1: {
      // The dictionary holds at most n and 256 entries; each index must fall inside it.
      const std::uint64_t dn = c.Count(static_cast<std::int64_t>(std::min<std::size_t>(n, 256)));
      std::vector<std::int64_t> dict, idx;
      ReadDirectInts(d, c, dn, dict);
      ReadDirectInts(d, c, n, idx);
      if (c.failed()) return;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (idx[i] < 0 || static_cast<std::uint64_t>(idx[i]) >= dn) return c.Fail("integer dictionary reference");
        out[i] = dict[idx[i]];
      }
      return;
    }
    case 2: {
      const std::int64_t value = c.Varint();
      // At most n exceptions, positions strictly rising and below n. Example: n 16, value 0,
      // positions 3 and 9 change only those entries.
      const std::uint64_t en = c.Count(static_cast<std::int64_t>(n));
      std::vector<std::int64_t> pos, vals;
      ReadDirectInts(d, c, en, pos);
      ReadDirectInts(d, c, en, vals);
      if (c.failed()) return;
      out.assign(n, value);
      std::int64_t prev = -1;
      for (std::size_t i = 0; i < en; ++i) {
        if (pos[i] <= prev || pos[i] >= static_cast<std::int64_t>(n)) return c.Fail("integer exception position");
        out[pos[i]] = vals[i];
        prev = pos[i];
      }
      return;
    }
    default:
      c.Fail("integer column layout");
  }
}

}  // namespace quernhold::records
