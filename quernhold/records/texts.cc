/*
 * Encodes a column of byte strings and decodes it back. AppendTexts writes either a dictionary of
 * distinct texts plus ids, or the raw form. The raw form is either newline-ended lines or a list
 * of lengths, each followed by one joined blob that AppendBlob stores plain or compressed. The
 * readers mirror each layout byte and fail the cursor on an unknown layout or an out-of-range
 * count or length. They return views into the body or into buffers owned by keep, which must
 * outlive them; scratch strings on the encoder state are reused across calls.
 */
#include "quernhold/records/texts.h"

#include <algorithm>
#include <cmath>

#include "quernhold/records/ints.h"
#include "quernhold/records/zstd.h"

namespace quernhold::records {
namespace {

// Caps at 4 MiB every count and summed length the readers accept.
constexpr std::int64_t kMaxJoined = 4 * 1024 * 1024;

// The lines form (layout 1) is tried only when lengths differ. For example, "ab" and "c" join to
// five bytes with two newlines, matching two texts, so the function writes 1, then 5, then the
// blob. Otherwise layout 0 writes the lengths and the plain concatenation.
void AppendRaw(Encoder::State& e, std::string& out, std::span<const std::string_view> texts) {
  bool same = true;
  std::size_t total = 0;
  const std::size_t first = texts.empty() ? 0 : texts[0].size();
  for (std::string_view t : texts) {
    same = same && t.size() == first;
    total += t.size();
  }
  std::string& joined = e.joined;
  joined.clear();
  if (!same) {
    // The lines form, unless a text holds a newline of its own.
    joined.reserve(total + texts.size());
    for (std::string_view t : texts) {
      joined += t;
      joined.push_back('\n');
    }
    if (static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '\n')) == texts.size()) {
      out.push_back(1);
      AppendUvarint(out, joined.size());
      AppendBlob(e, out, joined);
      return;
    }
    // joined is reused by the lengths form, so the lines must be cleared first.
    joined.clear();
  }
  out.push_back(0);
  auto& lengths = e.text_lengths;
  lengths.clear();
  joined.reserve(total);
  for (std::string_view t : texts) {
    lengths.push_back(static_cast<std::int64_t>(t.size()));
    joined += t;
  }
  AppendDirectInts(e, out, lengths);
  AppendBlob(e, out, joined);
}

// Reads a blob of n bytes: a view into the body, or a decoded buffer.
std::string_view ReadBlob(Decoder::State& d, ByteCursor& c, std::uint64_t n, Buffers& keep) {
  // Layout 0 returns the next n body bytes. Layout 1 charges n to the cursor's expansion bound
  // before decompressing into an n-byte buffer held by keep.
  const std::uint8_t layout = c.ReadByte();
  if (c.failed()) return {};
  if (layout == 0) return c.Take(n);
  if (layout != 1) {
    c.Fail("text blob layout");
    return {};
  }
  const std::uint64_t z = c.Count(kMaxJoined);
  const std::string_view frame = c.Take(z);
  if (!c.Expand(static_cast<std::int64_t>(n))) return {};
  std::string& buf = keep.Make(n);
  if (!d.unpack->Decompress(frame, buf)) {
    c.Fail("compressed text");
    return {};
  }
  return buf;
}

void ReadRaw(Decoder::State& d, ByteCursor& c, std::size_t m, Buffers& keep, std::vector<std::string_view>& out) {
  out.clear();
  const std::uint8_t layout = c.ReadByte();
  if (c.failed()) return;
  if (layout == 0) {
    std::vector<std::int64_t> lengths;
    ReadDirectInts(d, c, m, lengths);
    if (c.failed()) return;
    std::int64_t sum = 0;
    for (std::int64_t l : lengths) {
      // Compares against kMaxJoined - sum rather than adding, so huge lengths cannot overflow.
      if (l < 0 || l > kMaxJoined - sum) return c.Fail("text length");
      sum += l;
    }
    const std::string_view blob = ReadBlob(d, c, sum, keep);
    if (c.failed()) return;
    out.reserve(m);
    std::size_t at = 0;
    for (std::int64_t l : lengths) {
      out.push_back(blob.substr(at, l));
      at += l;
    }
    return;
  }
  if (layout != 1) return c.Fail("raw text layout");
  const std::uint64_t n = c.Count(kMaxJoined);
  const std::string_view blob = ReadBlob(d, c, n, keep);
  if (c.failed()) return;
  out.reserve(m);
  std::size_t at = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t nl = blob.find('\n', at);
    if (nl == std::string_view::npos) return c.Fail("text lines");
    out.push_back(blob.substr(at, nl - at));
    at = nl + 1;
  }
  // Bytes left after the m-th newline also fail.
  if (at != blob.size()) c.Fail("text lines");
}

}  // namespace

// Shannon entropy, the sum of -p log2 p over byte frequencies. 64 equal bytes give 0, and 4096
// bytes holding each value 16 times give 8. Empty input gives 0, since every count is zero and is
// skipped.
double ByteEntropy(std::string_view bytes) {
  // Four tables counted side by side, then summed: the same counts with
  // shorter chains of dependent increments.
  std::uint32_t part[4][256] = {};
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++part[0][b[i]];
    ++part[1][b[i + 1]];
    ++part[2][b[i + 2]];
    ++part[3][b[i + 3]];
  }
  for (; i < size; ++i) ++part[0][b[i]];
  std::uint64_t counts[256];
  for (int v = 0; v < 256; ++v)
    counts[v] = std::uint64_t{part[0][v]} + part[1][v] + part[2][v] + part[3][v];
  const double n = static_cast<double>(bytes.size());
  double h = 0;
  for (std::uint64_t c : counts) {
    if (!c) continue;
    const double p = static_cast<double>(c) / n;
    h += -p * std::log2(p);
  }
  return h;
}

// Compresses only runs of at least 64 bytes with entropy under 7.5, and only when the result saves
// more than 4 bytes. The plain form writes no length, so the reader must already know it.
void AppendBlob(Encoder::State& e, std::string& out, std::string_view bytes) {
  if (bytes.size() >= 64 && ByteEntropy(bytes) < 7.5) {
    e.scratch.clear();
    if (e.blobs->Compress(bytes, e.scratch) && e.scratch.size() + 4 < bytes.size()) {
      out.push_back(1);
      AppendUvarint(out, e.scratch.size());
      out += e.scratch;
      return;
    }
  }
  out.push_back(0);
  out += bytes;
}

void AppendTexts(Encoder::State& e, std::string& out, std::span<const std::string_view> texts) {
  const std::size_t n = texts.size();
  TextIndex& index = e.text_index;
  index.Clear();
  index.Reserve(std::min<std::size_t>(n, 64));
  auto& ids = e.text_ids;
  ids.clear();
  for (std::string_view t : texts) {
    const std::uint64_t h = TextHash(t);
    if (const std::int64_t at = index.Find(t, h); at >= 0) {
      ids.push_back(at);
      continue;
    }
    const std::size_t i = index.size();
    // Gives up on the dictionary when a new text arrives while it already holds more than 16
    // entries and at least half of n. With 34 texts, the 18th distinct one finds 17 held and 34 ≥
    // 34, so the raw form is written.
    if (2 * i >= n && i > 16) {
      out.push_back(0);
      AppendRaw(e, out, texts);
      return;
    }
    ids.push_back(index.Add(t, h));
  }
  out.push_back(1);
  AppendUvarint(out, index.size());
  AppendRaw(e, out, index.texts());
  AppendDirectInts(e, out, ids);
}

void ReadTexts(Decoder::State& d, ByteCursor& c, std::size_t n, Buffers& keep, std::vector<std::string_view>& out) {
  out.clear();
  const std::uint8_t layout = c.ReadByte();
  if (c.failed()) return;
  if (layout == 0) return ReadRaw(d, c, n, keep, out);
  if (layout != 1) return c.Fail("text column layout");
  // A dictionary cannot have more entries than the column has values.
  const std::uint64_t dn = c.Count(static_cast<std::int64_t>(n));
  std::vector<std::string_view> dict;
  ReadRaw(d, c, dn, keep, dict);
  std::vector<std::int64_t> ids;
  ReadDirectInts(d, c, n, ids);
  if (c.failed()) return;
  out.reserve(n);
  for (std::int64_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= dn) {
      // Cleared so that a bad id leaves no partial column.
      out.clear();
      return c.Fail("text dictionary reference");
    }
    out.push_back(dict[id]);
  }
}

}  // namespace quernhold::records
