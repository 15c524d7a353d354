/*
 * Chooses and writes the shortest body for a sealed block's values, and reads a stored body back.
 * encodeValues compares a changes body (the shortest of three representations), the codec's
 * ordinary stream and grid bodies at one or every decimal scale, and gives a constant block no
 * body at all. A stored body is the encoded bytes plus a little-endian CRC-32; decodeValuesInto
 * checks that sum and dispatches on the first byte to ReadOrdinary, ReadChanges or ReadGrid. Grid
 * bodies pair a codec stream of rounded integers with per-sample residuals between float keys,
 * written by encodeResiduals in the smallest of forms 0 to 6 and read by decodeResiduals.
 */
#include "quernhold/metrics/value_body.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <isa-l/crc.h>

#include "quernhold/base/format.h"
#include "quernhold/base/vector_state.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/clock.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/metadata_codec.h"

namespace quernhold::metrics {
namespace {

using codec::Sample;

// 2^60 and 2^53: change integers stay strictly inside ±2^60, and grid integers at or below 2^53 in
// magnitude, where every integer is an exact double.
constexpr double kTwo60 = 1152921504606846976.0;
constexpr double kTwo53 = 9007199254740992.0;
// A grid body carries one residual per sample after the first, so this admits grid bodies of up to
// 240 values.
constexpr std::size_t kMaxResiduals = 239;

std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
double FromBits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// Keys order floats as unsigned numbers, -0 just below +0.
std::uint64_t Key(double x) {
  // A negative float has every bit inverted, so larger magnitudes get smaller keys; a positive one
  // gets its sign bit set, lifting it above all negatives. +0 becomes 2^63 and -0 becomes 2^63 -
  // 1, and neighbouring floats differ by 1, which keeps residuals small.
  const std::uint64_t b = Bits(x);
  return (b >> 63) ? ~b : b ^ (std::uint64_t{1} << 63);
}
// Inverse of Key: a key with the top bit set came from a non-negative float and only loses that
// bit; any other key is inverted back.
double FromKey(std::uint64_t k) { return FromBits((k >> 63) ? k ^ (std::uint64_t{1} << 63) : ~k); }

// For s from 0 to 15 every product is an integer below 2^53, so the power is exact.
double Pow10(int s) {
  double p = 1;
  for (int i = 0; i < s; ++i) p *= 10;
  return p;
}

Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }

// The integer of v in a changes representation (scale 1 or 100), when it
// has one exactly.
std::optional<std::int64_t> ChangeInteger(double v, double scale) {
  const double r = std::round(v * scale);
  if (!(std::fabs(r) < kTwo60)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(r);
  if (Bits(static_cast<double>(i) / scale) != Bits(v)) return std::nullopt;
  return i;
}

// rep 0 writes integer deltas, rep 1 deltas of hundredths and rep 2 the raw 8 bytes of each new
// value; rep 0 or 1 yields an empty string when any sample has no integer at its scale.
std::string ChangeCandidate(std::span<const Sample> samples, int rep) {
  const double scale = rep == 1 ? 100 : 1;
  std::vector<std::int64_t> ints;
  if (rep < 2) {
    for (const Sample& s : samples) {
      const auto i = ChangeInteger(s.Value, scale);
      if (!i) return {};
      ints.push_back(*i);
    }
  }
  // Kind byte 1, then the representation. Each change is its gap from the previous change (the
  // first from position 0) and the new value: 5, 5, 7 in rep 0 gives gap 2 and delta 2, zigzagged
  // to 4.
  std::string body = {'\x01', static_cast<char>(rep)};
  std::size_t previous = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Changes are found by bits, so -0 after +0 is a change and a repeated NaN with the same bits
    // is not.
    if (Bits(samples[i].Value) == Bits(samples[i - 1].Value)) continue;
    appendUvarint(body, i - previous);
    previous = i;
    if (rep == 2)
      appendLE64(body, Bits(samples[i].Value));
    else
      appendUvarint(body, zigzag(ints[i] - ints[i - 1]));
  }
  return body;
}

// rep 2 never returns empty, so a body always comes back; among equal sizes the lower
// representation is kept.
std::string ChangeValues(std::span<const Sample> samples) {
  std::string best;
  for (int rep = 0; rep < 3; ++rep) {
    std::string c = ChangeCandidate(samples, rep);
    if (!c.empty() && (best.empty() || c.size() < best.size())) best = std::move(c);
  }
  return best;
}

// Kind byte 0 ahead of the codec's value-only stream.
Result<std::string> OrdinaryValues(std::span<const double> values, codec::Codec& encoder) {
  auto stream = encoder.EncodeValues(values);
  if (!stream) return Fail(Errorf("encode ordinary values: %w", stream.error()));
  return std::string(1, '\0') + *stream;
}

// Appends count values of w bits, least significant bit first.
void PackBits(std::string& out, std::span<const std::uint64_t> values, int w) {
  const std::size_t at = out.size();
  out.append((values.size() * static_cast<std::size_t>(w) + 7) / 8, '\0');
  std::size_t bit = 0;
  for (std::uint64_t v : values)
    for (int j = 0; j < w; ++j, ++bit)
      if ((v >> j) & 1) out[at + bit / 8] = static_cast<char>(out[at + bit / 8] | (1 << (bit % 8)));
}

// An empty result means no grid at scale s, not a failure: any value whose scaled rounding is not
// finite or exceeds 2^53 in magnitude rules the scale out.
Result<std::string> GridValues(std::span<const Sample> samples, int s, const valueCodecs& codecs) {
  const double p = Pow10(s);
  std::vector<double> grid;
  grid.reserve(samples.size());
  for (const Sample& x : samples) {
    const double g = std::round(x.Value * p);
    if (!std::isfinite(g) || std::fabs(g) > kTwo53) return std::string();
    grid.push_back(g);
  }
  std::vector<std::int64_t> residuals;
  for (std::size_t i = 1; i < samples.size(); ++i)
    residuals.push_back(static_cast<std::int64_t>(Key(samples[i].Value) - Key(grid[i] / p)));
  auto ordinary = OrdinaryValues(grid, codecs.encoder);
  if (!ordinary) return Fail(ordinary.error());
  // Kind 2, the scale, the ordinary stream's length so the reader can find the residuals after it,
  // the stream, then the residual field.
  std::string body = {'\x02', static_cast<char>(s)};
  appendUvarint(body, ordinary->size());
  body += *ordinary;
  body += encodeResiduals(residuals, codecs.metadata);
  return body;
}

// Reads count values of w bits that fill the rest of the reader exactly.
Result<std::vector<std::uint64_t>> ReadPackedBits(binaryReader& r, std::size_t count, std::uint64_t w) {
  // A count of at most 240 and a width of at most 64 keep count * w from overflowing.
  if (w > 64 || count > 240 || r.remaining() != (count * w + 7) / 8) return Fail(Corrupt("packed residual size"));
  const std::string_view bytes = r.take(static_cast<std::int64_t>(r.remaining()));
  std::vector<std::uint64_t> out(count);
  std::size_t bit = 0;
  for (auto& v : out)
    for (std::uint64_t j = 0; j < w; ++j, ++bit)
      if ((static_cast<std::uint8_t>(bytes[bit / 8]) >> (bit % 8)) & 1) v |= std::uint64_t{1} << j;
  // Padding bits past the last value must be zero, so each value list has exactly one byte string.
  for (; bit < bytes.size() * 8; ++bit)
    if ((static_cast<std::uint8_t>(bytes[bit / 8]) >> (bit % 8)) & 1) return Fail(Corrupt("residual padding"));
  return out;
}

// The bitmap of n residuals; the positions whose bit is set.
Result<std::vector<std::size_t>> ReadBitmap(binaryReader& r, std::size_t n) {
  const std::string_view map = r.take(static_cast<std::int64_t>((n + 7) / 8));
  if (r.err()) return Fail(r.err());
  std::vector<std::size_t> set;
  for (std::size_t bit = 0; bit < map.size() * 8; ++bit) {
    if (!((static_cast<std::uint8_t>(map[bit / 8]) >> (bit % 8)) & 1)) continue;
    // Bits beyond n in the last byte must be clear: with n = 3, byte 0x08 sets bit 3 and fails.
    if (bit >= n) return Fail(Corrupt("residual bitmap padding"));
    set.push_back(bit);
  }
  return set;
}

// The Read functions fill values, whose capacity a caller may keep.
Error ReadOrdinary(int count, std::string_view encoded, double first, codec::Codec& decoder,
                   std::vector<double>& values) {
  // Needs kind byte 0 and at least one byte of stream; a negative count decodes nothing.
  if (encoded.size() < 2 || encoded[0] != 0) return Corrupt("ordinary value flags");
  // Straight into values: no iterator, no times, no copy.
  values.resize(static_cast<std::size_t>(std::max(count, 0)));
  auto got = decoder.DecodeValuesInto(count, encoded.substr(1), first, values);
  if (!got) return Errorf("%w: ordinary values: %w", errMetricsCorrupt, got.error());
  if (got->Fault) return Errorf("%w: ordinary value stream: %w", errMetricsCorrupt, got->Fault);
  // values keeps only what the decoder reported ready; decodeBlock compares that count with the
  // clock's.
  values.resize(static_cast<std::size_t>(got->Ready));
  return {};
}

Error ReadChanges(int count, std::string_view content, double first, std::vector<double>& values) {
  binaryReader r(content);
  const std::uint8_t rep = r.byte();
  if (r.err()) return r.err();
  if (rep >= 3) return Corrupt("change representation");
  const double scale = rep == 1 ? 100 : 1;
  std::int64_t integer = 0;
  if (rep < 2) {
    // The first value comes from the head, and in rep 0 or 1 it must have an integer at the scale,
    // so a NaN or -0 first value makes such a body unreadable.
    const auto i = ChangeInteger(first, scale);
    if (!i) return Corrupt("first change value");
    integer = *i;
  }
  const auto n = static_cast<std::uint64_t>(count);
  std::uint64_t next = r.uvarint();
  // A changes body has at least one change, never at position 0, so it needs two or more values;
  // encodeValues gives constant blocks no body instead.
  if (r.err() || next == 0 || next > n - 1) return Corrupt("first change position");
  values.assign(static_cast<std::size_t>(count), 0.0);
  double current = first;
  bool more = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Between changes each position repeats the current value; the body ends right after the last
    // change's value, so an empty reader ends the changes.
    if (more && i == next) {
      if (rep == 2) {
        const std::string_view raw = r.take(8);
        if (r.err()) return r.err();
        current = FromBits(loadLE64(raw));
      } else {
        const std::int64_t d = unzigzag(r.uvarint());
        if (r.err()) return r.err();
        // Besides overflow, the range check matches ChangeInteger's bound, so a decoded integer
        // divides back as the encoder checked.
        if (__builtin_add_overflow(integer, d, &integer)) return Corrupt("change integer overflow");
        if (integer <= -(std::int64_t{1} << 60) || integer >= (std::int64_t{1} << 60))
          return Corrupt("change integer range");
        current = static_cast<double>(integer) / scale;
      }
      if (r.remaining() == 0) {
        more = false;
      } else {
        const std::uint64_t step = r.uvarint();
        if (r.err()) return r.err();
        // The next change must lie after i and inside the block.
        if (step == 0 || step > n - i - 1) return Corrupt("change position");
        next = i + step;
      }
    }
    values[i] = current;
  }
  // Fails if bytes remain after the last change.
  return r.finish();
}

Error ReadGrid(int count, std::string_view content, double first, const valueCodecs& codecs,
               std::vector<double>& values) {
  binaryReader r(content);
  const std::uint8_t s = r.byte();
  if (r.err()) return r.err();
  if (s >= 16) return Corrupt("grid scale");
  const std::uint64_t len = r.size(kMaxValueBody);
  const std::string_view ordinary = r.take(static_cast<std::int64_t>(len));
  if (r.err()) return r.err();
  const double p = Pow10(s);
  // The stream is seeded with the first value's grid integer, computed as GridValues computes it
  // and rejected on the same bounds.
  const double seed = std::round(p * first);
  if (!std::isfinite(seed) || std::fabs(seed) > kTwo53) return Corrupt("grid seed");
  // Per-thread scratch whose capacity survives across blocks, so no grid vector is allocated per
  // call.
  thread_local std::vector<double> grid;
  if (Error e = ReadOrdinary(count, ordinary, seed, codecs.decoder, grid)) return e;
  // The residual field is everything after the stream, one residual per value after the first.
  auto residuals = decodeResiduals(r.rest(), static_cast<std::size_t>(count - 1), codecs.metadata);
  if (!residuals) return residuals.error();
  values.assign(static_cast<std::size_t>(count), 0.0);
  values[0] = first;
  for (std::size_t i = 1; i < values.size(); ++i)
    values[i] = FromKey(Key(grid[i] / p) + static_cast<std::uint64_t>((*residuals)[i - 1]));
  return {};
}

}  // namespace

// Zigzags every residual and tries every form, keeping the shortest; on equal sizes the form tried
// earlier stays, in the order 5, 6, 3, 2, 1, 4. {0, 1} ties forms 5, 3, 1 and 4 at three bytes and
// is written as form 5: 05 00 02.
std::string encodeResiduals(std::span<const std::int64_t> residuals, metadataCodec& metadata) {
  std::vector<std::uint64_t> zz, nonzero_zz;
  std::vector<std::size_t> positions;
  std::uint64_t all = 0;
  bool signs = true;
  const std::size_t n = residuals.size();
  std::string bitmap((n + 7) / 8, '\0');
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t z = zigzag(residuals[k]);
    zz.push_back(z);
    all |= z;
    if (z == 0) continue;
    positions.push_back(k);
    nonzero_zz.push_back(z);
    bitmap[k / 8] = static_cast<char>(bitmap[k / 8] | (1 << (k % 8)));
    if (residuals[k] != 1 && residuals[k] != -1) signs = false;
  }
  // Form 0: all residuals zero, a single byte.
  if (all == 0) return std::string(1, '\0');
  // w is the width of the largest zigzag value, enough for every one.
  const int w = std::bit_width(all);

  // Form 5, one uvarint per residual, is the baseline every other form must beat.
  std::string best(1, '\x05');
  for (std::uint64_t z : zz) appendUvarint(best, z);
  auto consider = [&best](std::string c) {
    if (c.size() < best.size()) best = std::move(c);
  };
  // Form 6 is form 5's payload through the metadata codec, used when its output starts with byte
  // 1; that byte is dropped here and restored by decodeResiduals.
  const std::string field = metadata.encode(std::string_view(best).substr(1));
  if (field[0] == 1) {
    std::string c(1, '\x06');
    c.append(field, 1);
    consider(std::move(c));
  }
  {
    // Form 3 packs every residual at w bits.
    std::string c = {'\x03', static_cast<char>(w)};
    PackBits(c, zz, w);
    consider(std::move(c));
  }
  {
    // Form 2: a bitmap of nonzero positions, then only those values at w bits.
    std::string c = {'\x02', static_cast<char>(w)};
    c += bitmap;
    PackBits(c, nonzero_zz, w);
    consider(std::move(c));
  }
  // Form 1, when every nonzero residual is 1 or -1: the bitmap plus one sign bit each, set for -1.
  if (signs) {
    std::string c(1, '\x01');
    c += bitmap;
    std::vector<std::uint64_t> sign_bits;
    for (std::size_t k : positions) sign_bits.push_back(residuals[k] < 0 ? 1 : 0);
    PackBits(c, sign_bits, 1);
    consider(std::move(c));
  }
  {
    // Form 4: for each nonzero residual, its gap from the previous one (from -1, so position 0 has
    // gap 1) and its zigzag. 239 residuals with only -1 at position 100 give 04 65 01.
    std::string c(1, '\x04');
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      appendUvarint(c, static_cast<std::uint64_t>(static_cast<std::int64_t>(positions[i]) - previous));
      appendUvarint(c, nonzero_zz[i]);
      previous = static_cast<std::int64_t>(positions[i]);
    }
    consider(std::move(c));
  }
  return best;
}

Result<std::vector<std::int64_t>> decodeResiduals(std::string_view field, std::size_t n, metadataCodec& metadata) {
  if (n > kMaxResiduals || field.empty() || field.size() > kMaxMetadataField)
    return Fail(Corrupt("residual bounds"));
  std::uint8_t form = static_cast<std::uint8_t>(field[0]);
  MetadataBytes expanded;
  std::string_view content = field.substr(1);
  // Form 6 expands through the metadata codec and is then read as form 5; expanded owns the bytes
  // that content points into.
  if (form == 6) {
    std::string compressed(1, '\x01');
    compressed.append(content);
    auto raw = metadata.decode(compressed);
    if (!raw) return Fail(raw.error());
    expanded = MetadataBytes::Own(std::string(raw->bytes()));
    content = expanded.bytes();
    form = 5;
  }
  binaryReader r(content);
  std::vector<std::int64_t> out(n, 0);
  switch (form) {
    // Form 0 has no content; finish rejects any.
    case 0:
      break;
    case 1: {
      auto set = ReadBitmap(r, n);
      if (!set) return Fail(set.error());
      auto bits = ReadPackedBits(r, set->size(), 1);
      if (!bits) return Fail(bits.error());
      for (std::size_t i = 0; i < set->size(); ++i) out[(*set)[i]] = (*bits)[i] ? -1 : 1;
      break;
    }
    case 2: {
      const std::uint8_t w = r.byte();
      auto set = ReadBitmap(r, n);
      if (!set) return Fail(set.error());
      auto values = ReadPackedBits(r, set->size(), w);
      if (!values) return Fail(values.error());
      for (std::size_t i = 0; i < set->size(); ++i) out[(*set)[i]] = unzigzag((*values)[i]);
      break;
    }
    case 3: {
      const std::uint8_t w = r.byte();
      if (r.err()) return Fail(r.err());
      auto values = ReadPackedBits(r, n, w);
      if (!values) return Fail(values.error());
      for (std::size_t i = 0; i < n; ++i) out[i] = unzigzag((*values)[i]);
      break;
    }
    case 4: {
      std::int64_t position = -1;
      while (!r.err() && r.remaining() > 0) {
        const std::uint64_t step = r.uvarint();
        if (r.err()) break;
        // Steps are at least 1 and may not pass position n - 1; from -1 the unsigned arithmetic
        // gives the first step a limit of n.
        if (step == 0 || step > n - 1 - static_cast<std::uint64_t>(position))
          return Fail(Corrupt("residual position"));
        position += static_cast<std::int64_t>(step);
        out[static_cast<std::size_t>(position)] = unzigzag(r.uvarint());
      }
      break;
    }
    case 5:
      for (auto& v : out) v = unzigzag(r.uvarint());
      break;
    default:
      return Fail(Corrupt("residual representation"));
  }
  // Every form must use its content exactly; trailing bytes fail.
  if (Error e = r.finish()) return Fail(e);
  return out;
}

std::uint32_t valueChecksum(std::string_view encoded, const storedBlock& block) {
  // The CRC-32 (zlib's) of the head's 26 bytes, the clock and the body,
  // chained without gathering them: a query checks every body it decodes,
  // so the sum is ISA-L's carry-less multiplying form of the same CRC.
  const std::array<unsigned char, 26> head = block.head.Bytes();
  auto chain = [](std::uint32_t crc, const void* data, std::size_t n) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
  };
  // Feeding the three pieces in turn from 0 gives the CRC of their concatenation.
  std::uint32_t crc = chain(0, head.data(), head.size());
  crc = chain(crc, block.clock.data(), block.clock.size());
  crc = chain(crc, encoded.data(), encoded.size());
  // ISA-L's CRC leaves the upper vector halves in use, which would slow the
  // decoding and summing after it on this thread.
  ClearUpperVectorHalves();
  return crc;
}

Result<encodedValues> encodeValues(std::span<const Sample> samples, int modelScale, const valueCodecs& codecs) {
  std::string best = ChangeValues(samples);
  bool constant = true;
  for (const Sample& s : samples) constant = constant && Bits(s.Value) == Bits(samples[0].Value);
  // Values sharing one bit pattern need no body, since the reader repeats the head's first value;
  // the scale passes through unchanged.
  if (constant) return encodedValues{std::string(), modelScale};
  std::vector<double> values;
  values.reserve(samples.size());
  for (const Sample& s : samples) values.push_back(s.Value);
  auto ordinary = OrdinaryValues(values, codecs.encoder);
  if (!ordinary) return Fail(ordinary.error());
  // The ordinary stream wins ties against a changes body.
  if (best.empty() || best.size() >= ordinary->size()) best = std::move(*ordinary);
  int result = modelScale;
  int from = 0, to = -1;
  // -2 searches every scale and reports -1 unless a grid wins, then the winning scale; 0 to 15
  // tries only that scale and reports it whether or not it wins; any other value tries none. {1,
  // 5, 1e300, -3} has no grid at any scale, since 1e300 scaled exceeds 2^53, and reports -1.
  if (modelScale == -2) {
    from = 0;
    to = 15;
    result = -1;
  } else if (modelScale >= 0 && modelScale <= 15) {
    from = to = modelScale;
  }
  for (int s = from; s <= to; ++s) {
    auto grid = GridValues(samples, s, codecs);
    if (!grid) return Fail(grid.error());
    // A grid must be strictly shorter than the best so far.
    if (!grid->empty() && grid->size() < best.size()) {
      best = std::move(*grid);
      if (modelScale == -2) result = s;
    }
  }
  return encodedValues{std::move(best), result};
}

Error decodeValuesInto(const storedBlock& block, const valueCodecs& codecs, std::vector<double>& values) {
  const int count = block.head.Count;
  const std::string_view body = block.body;
  // No body: count copies of the head's first value.
  if (body.empty()) {
    values.assign(static_cast<std::size_t>(std::max(count, 0)), block.head.First);
    return {};
  }
  // At least one encoded byte besides the 4-byte sum.
  if (body.size() <= 4) return Corrupt("value body size");
  const std::string_view encoded = body.substr(0, body.size() - 4);
  // The sum also covers the head and clock, so a body read against a different head fails here.
  if (valueChecksum(encoded, block) != loadLE32(body.substr(encoded.size()))) return Corrupt("value body checksum");
  switch (encoded[0]) {
    // ReadOrdinary checks its own kind byte; the others get the bytes after it.
    case 0: return ReadOrdinary(count, encoded, block.head.First, codecs.decoder, values);
    case 1: return ReadChanges(count, encoded.substr(1), block.head.First, values);
    case 2: return ReadGrid(count, encoded.substr(1), block.head.First, codecs, values);
    default: return Corrupt("value representation");
  }
}

Result<std::vector<Sample>> decodeValues(const storedBlock& block, const valueCodecs& codecs) {
  std::vector<double> values;
  if (Error err = decodeValuesInto(block, codecs, values)) return Fail(err);
  std::vector<Sample> out(values.size());
  // Times are positions 0, 1, 2 and so on.
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = {static_cast<std::int64_t>(i), values[i]};
  return out;
}

Result<std::vector<Sample>> decodeBlock(const storedBlock& block, const valueCodecs& codecs) {
  auto times = decodeClockValues(block);
  if (!times) return Fail(times.error());
  auto values = decodeValues(block, codecs);
  if (!values) return Fail(values.error());
  // The clock and the body must agree on the count.
  if (values->size() != times->size()) return Fail(Corrupt("value count"));
  for (std::size_t i = 0; i < times->size(); ++i) (*values)[i].At = (*times)[i];
  return values;
}

}  // namespace quernhold::metrics
