/*
 * Implements the coder constructors, the XXH3 text hash, growth and insertion for TextIndex's
 * linearly probed table, saturating time conversion and a record's byte weight.
 */
#include "quernhold/records/coder.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <limits>

#include "quernhold/records/schema.h"

namespace quernhold::records {

Encoder::Encoder(Compressor& blobs) : state_(std::make_unique<State>(blobs)) {}
Encoder::~Encoder() = default;
Decoder::Decoder(Decompressor& unpack) : state_(std::make_unique<State>(unpack)) {}
Decoder::~Decoder() = default;

std::uint64_t TextHash(std::string_view t) noexcept { return XXH3_64bits(t.data(), t.size()); }

void TextIndex::Reserve(std::size_t n) {
  // Smallest power of two, at least 16, with room for 2n slots so the table stays at most half
  // full: n = 20 gives 64.
  std::size_t want = 16;
  while (want < 2 * n) want *= 2;
  if (want <= slots_.size()) return;
  slots_.assign(want, kEmpty);
  mask_ = want - 1;
  used_.clear();
  // Re-inserts every held text by its stored hash, rebuilding used_ so Clear still reaches each
  // filled slot.
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    std::size_t s = hashes_[i] & mask_;
    while (slots_[s] != kEmpty) s = (s + 1) & mask_;
    slots_[s] = static_cast<std::uint32_t>(i);
    used_.push_back(static_cast<std::uint32_t>(s));
  }
}

std::int64_t TextIndex::Add(std::string_view t, std::uint64_t hash) {
  // Grows before passing half full; the first Add sizes an empty index to 16 slots. Callers must
  // Find first, as repeats are not checked.
  if (2 * (texts_.size() + 1) > slots_.size()) Reserve(texts_.size() + 1);
  std::size_t s = hash & mask_;
  while (slots_[s] != kEmpty) s = (s + 1) & mask_;
  const auto at = static_cast<std::uint32_t>(texts_.size());
  slots_[s] = at;
  used_.push_back(static_cast<std::uint32_t>(s));
  texts_.push_back(t);
  hashes_.push_back(hash);
  return at;
}

std::int64_t UnixNanos(Time t) noexcept {
  if (auto n = t.UnixNanoChecked()) return *n;
  // Saturates times outside the int64 nanosecond range: before the epoch to the minimum, otherwise
  // the maximum.
  return t.Unix() < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

Time TimeOf(std::int64_t nanos) noexcept { return Time::UnixNano(nanos); }

std::int64_t Weight(const Record& r) noexcept {
  std::int64_t w = static_cast<std::int64_t>(r.Name.size() + r.Stream.size()) + (ZeroId(r.TraceID) ? 32 : 48);
  if (!ZeroId(r.SpanID)) w += 8;
  if (r.Body) w += static_cast<std::int64_t>(r.Body->size());
  for (const Field& f : r.Context) w += static_cast<std::int64_t>(f.Key.size() + f.Value.size() + 4);
  for (const Field& f : r.Attrs) w += static_cast<std::int64_t>(f.Key.size() + f.Value.size() + 4);
  return w;
}

}  // namespace quernhold::records
