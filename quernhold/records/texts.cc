#include "quernhold/records/texts.h"

#include <cmath>
#include <unordered_map>

#include "quernhold/records/ints.h"
#include "quernhold/records/zstd.h"

namespace quernhold::records {
namespace {

constexpr std::int64_t kMaxJoined = 4 * 1024 * 1024;

void AppendRaw(Encoder::State& e, std::string& out, std::span<const std::string_view> texts) {
  bool same = true, newline = false;
  std::size_t total = 0;
  for (std::string_view t : texts) {
    same = same && t.size() == texts[0].size();
    newline = newline || t.find('\n') != std::string_view::npos;
    total += t.size();
  }
  std::string joined;
  if (same || newline) {
    out.push_back(0);
    std::vector<std::int64_t> lengths;
    lengths.reserve(texts.size());
    joined.reserve(total);
    for (std::string_view t : texts) {
      lengths.push_back(static_cast<std::int64_t>(t.size()));
      joined += t;
    }
    AppendDirectInts(e, out, lengths);
  } else {
    out.push_back(1);
    joined.reserve(total + texts.size());
    for (std::string_view t : texts) {
      joined += t;
      joined.push_back('\n');
    }
    AppendUvarint(out, joined.size());
  }
  AppendBlob(e, out, joined);
}

// Reads a blob of n bytes: a view into the body, or a decoded buffer.
std::string_view ReadBlob(Decoder::State& d, ByteCursor& c, std::uint64_t n, Buffers& keep) {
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
  if (at != blob.size()) c.Fail("text lines");
}

}  // namespace

double ByteEntropy(std::string_view bytes) {
  std::uint64_t counts[256] = {};
  for (char ch : bytes) ++counts[static_cast<std::uint8_t>(ch)];
  const double n = static_cast<double>(bytes.size());
  double h = 0;
  for (std::uint64_t c : counts) {
    if (!c) continue;
    const double p = static_cast<double>(c) / n;
    h += -p * std::log2(p);
  }
  return h;
}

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
  std::unordered_map<std::string_view, std::int64_t> index;
  std::vector<std::string_view> distinct;
  std::vector<std::int64_t> ids;
  ids.reserve(n);
  for (std::string_view t : texts) {
    auto it = index.find(t);
    if (it != index.end()) {
      ids.push_back(it->second);
      continue;
    }
    const std::size_t i = distinct.size();
    if (2 * i >= n && i > 16) {
      out.push_back(0);
      AppendRaw(e, out, texts);
      return;
    }
    index.emplace(t, static_cast<std::int64_t>(i));
    distinct.push_back(t);
    ids.push_back(static_cast<std::int64_t>(i));
  }
  out.push_back(1);
  AppendUvarint(out, distinct.size());
  AppendRaw(e, out, distinct);
  AppendDirectInts(e, out, ids);
}

void ReadTexts(Decoder::State& d, ByteCursor& c, std::size_t n, Buffers& keep, std::vector<std::string_view>& out) {
  out.clear();
  const std::uint8_t layout = c.ReadByte();
  if (c.failed()) return;
  if (layout == 0) return ReadRaw(d, c, n, keep, out);
  if (layout != 1) return c.Fail("text column layout");
  const std::uint64_t dn = c.Count(static_cast<std::int64_t>(n));
  std::vector<std::string_view> dict;
  ReadRaw(d, c, dn, keep, dict);
  std::vector<std::int64_t> ids;
  ReadDirectInts(d, c, n, ids);
  if (c.failed()) return;
  out.reserve(n);
  for (std::int64_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= dn) {
      out.clear();
      return c.Fail("text dictionary reference");
    }
    out.push_back(dict[id]);
  }
}

}  // namespace quernhold::records
