// The working state of one encoding pass and of one reading call: the
// store's shared Zstandard coders and reusable scratch for the column codecs.
// An encoding pass writes hundreds of columns; every list below keeps its
// capacity between them, so a pass allocates about as often as it meets a
// bigger column than before. Each list belongs to one function (named
// beside it), so that nested calls never share one.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/internal/entropy/fse.h"
#include "quernhold/records/format.h"
#include "quernhold/records/zstd.h"

namespace quernhold::records {

// One stamp found in a text.
struct Stamp {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int pattern = 0;
  std::uint8_t separator = 0;  // '.' or ',' before the fraction, 0 without
  std::uint8_t digits = 0;     // fraction digits, 0 to 9
  std::int64_t wall = 0;       // units of 10^-digits seconds since the epoch
};

// Text equality for the short texts the encoder compares most (keys, ids,
// attribute values): 8 bytes at a time without a library call.
inline bool SameText(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  if (n > 64) return a == b;
  std::uint64_t x, y;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  if (i == n) return true;
  std::memcpy(&x, a.data() + n - 8, 8);
  std::memcpy(&y, b.data() + n - 8, 8);
  return x == y;
}

// The distinct values of an integer column, counted up to a bound: an open
// table of 1024 slots, cleared by the list of slots in use.
class IntCounter {
 public:
  static constexpr std::size_t kSlots = 1024;
  IntCounter() : keys_(kSlots), counts_(kSlots, 0) {}
  void Clear() {
    for (std::uint16_t s : used_) counts_[s] = 0;
    used_.clear();
  }
  // Counts v; false (not counted) when it would be distinct value number
  // limit + 1.
  bool Add(std::int64_t v, std::size_t limit) {
    std::size_t s = Slot(v);
    while (counts_[s] != 0) {
      if (keys_[s] == v) {
        ++counts_[s];
        return true;
      }
      s = (s + 1) & (kSlots - 1);
    }
    if (used_.size() == limit) return false;
    keys_[s] = v;
    counts_[s] = 1;
    used_.push_back(static_cast<std::uint16_t>(s));
    return true;
  }
  std::size_t size() const { return used_.size(); }
  // Numbers the counted values by their place in sorted (which holds each
  // of them once); Rank then gives a counted value's number.
  void SetRanks(std::span<const std::int64_t> sorted) {
    for (std::size_t i = 0; i < sorted.size(); ++i) ranks_[Find(sorted[i])] = static_cast<std::uint16_t>(i);
  }
  std::int64_t Rank(std::int64_t v) const { return ranks_[Find(v)]; }
  // Calls f(value, count) for every distinct value, in no set order.
  template <class F>
  void Each(F&& f) const {
    for (std::uint16_t s : used_) f(keys_[s], counts_[s]);
  }

 private:
  static std::size_t Slot(std::int64_t v) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(v) * 0x9e3779b97f4a7c15ull) >> 54);
  }
  // The slot of a counted value.
  std::size_t Find(std::int64_t v) const {
    std::size_t s = Slot(v);
    while (keys_[s] != v || counts_[s] == 0) s = (s + 1) & (kSlots - 1);
    return s;
  }
  std::vector<std::int64_t> keys_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint16_t> ranks_ = std::vector<std::uint16_t>(kSlots);
  std::vector<std::uint16_t> used_;
};

// An index of distinct texts in order of first appearance: an open table
// over hashes, cleared in time proportional to what it held.
class TextIndex {
 public:
  void Clear() {
    for (std::uint32_t s : used_) slots_[s] = kEmpty;
    used_.clear();
    texts_.clear();
    hashes_.clear();
  }
  // Sizes the table for up to n distinct texts.
  void Reserve(std::size_t n);
  // The index of the text with its hash, or -1 when it is not held.
  std::int64_t Find(std::string_view t, std::uint64_t hash) const {
    if (slots_.empty()) return -1;
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t at = slots_[s];
      if (at == kEmpty) return -1;
      if (hashes_[at] == hash && SameText(texts_[at], t)) return at;
    }
  }
  // Adds a text known not to be held; its index.
  std::int64_t Add(std::string_view t, std::uint64_t hash);
  const std::vector<std::string_view>& texts() const { return texts_; }
  const std::vector<std::uint64_t>& hashes() const { return hashes_; }
  std::size_t size() const { return texts_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> used_;
  std::vector<std::string_view> texts_;
  std::vector<std::uint64_t> hashes_;
};

// The hash the text index uses.
std::uint64_t TextHash(std::string_view t) noexcept;

struct Encoder::State {
  explicit State(Compressor& c) : blobs(&c) {}
  Compressor* blobs;
  internal::entropy::FseScratch fse;

  // The integer codec: PlanInts and WritePlan.
  std::vector<std::uint64_t> sources;
  std::vector<std::uint64_t> residuals;
  std::vector<std::uint64_t> best_residuals;
  std::vector<std::uint8_t> symbols;
  std::string coded;  // the FSE stage's output
  std::string rice;
  // AppendInts: the distinct values and the other forms.
  IntCounter distinct;
  std::string alt;
  std::vector<std::int64_t> dict_values, dict_indexes, dominant_positions, dominant_values;

  // The text codec: AppendTexts, AppendRaw, AppendBlob.
  TextIndex text_index;
  std::vector<std::int64_t> text_ids;
  std::vector<std::int64_t> text_lengths;
  std::string joined;
  std::string scratch;  // a compressed frame

  // The value codec: AppendValues and its kinds.
  std::vector<std::string_view> inner;
  std::vector<std::int64_t> ints;
  std::vector<std::int64_t> distances;
  std::vector<std::int64_t> exception_positions;
  std::vector<std::string_view> exception_texts;
  std::string fixed;
  std::vector<std::string_view> fixed_parts;

  // AppendStamped: the stamps of every value, then the cut columns.
  std::vector<Stamp> stamps;
  std::vector<std::uint32_t> stamp_ends;  // per value, the end of its stamps
  std::vector<std::int64_t> stamp_counts, stamp_ids, stamp_gaps, stamp_behind;
  std::string rest;
  std::vector<std::size_t> rest_ends;
  std::vector<std::string_view> rest_views;

  // EncodeSegment: record times, weights, the sorting order, the interned
  // indexes of every record.
  std::vector<std::int64_t> record_times, record_weights;
  std::vector<std::pair<std::int64_t, std::uint32_t>> order;
  std::vector<Record> sorted;
  std::vector<std::int64_t> record_names, record_shapes, record_contexts;

  // EncodeBlock: the gathered columns of one block, its payloads and the
  // distinct values of one filter.
  std::vector<std::int64_t> block_contexts, block_levels, body_times;
  std::vector<std::string_view> bodies, traces, spans, free_views;
  std::string free_lists;
  std::vector<std::size_t> free_ends;
  std::vector<std::vector<std::string_view>> attr_values;
  std::vector<std::vector<std::int64_t>> attr_times;
  std::vector<std::size_t> key_columns;  // attribute columns sorted by key
  std::string payloads;
  std::vector<std::size_t> payload_ends;
  TextIndex filter_values;
};

struct Decoder::State {
  explicit State(Decompressor& d) : unpack(&d) {}
  Decompressor* unpack;
  internal::entropy::FseScratch fse;
  std::vector<std::uint8_t> symbols;
};

}  // namespace quernhold::records
