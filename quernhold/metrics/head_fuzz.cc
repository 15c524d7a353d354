// Hostile head rows: the endpoints of the row (the first 16 bytes) and its
// tail, whose checksum the harness fixes so the chunks behind it are
// reached. What parses and decodes must hold the row's count in time order
// within its endpoints, and encode again into a head that parses.
#include <bit>
#include <cstdint>
#include <string>

#include "quernhold/base/context.h"
#include "quernhold/codec/codec.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/heads.h"

using namespace quernhold;
using namespace quernhold::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static codec::Codec* codec = codec::Codec::New()->release();
  if (size < 16) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  headSnapshot s;
  s.seriesID = 1;
  s.start = static_cast<std::int64_t>(loadLE64(in.substr(0, 8)));
  s.end = static_cast<std::int64_t>(loadLE64(in.substr(8, 8)));
  std::string tail(in.substr(16));
  if (tail.size() >= 4) {
    tail.resize(tail.size() - 4);
    appendLE32(tail, headChecksum(s.seriesID, tail));
  }
  if (tail.size() > 1) {
    binaryReader r(std::string_view(tail).substr(1));
    s.count = static_cast<std::int64_t>(r.size(kHardHeadSamples));
  }
  s.packed = std::make_shared<const std::string>(std::move(tail));
  Context ctx;
  auto samples = decodeHead(ctx, *codec, s);
  if (!samples) return 0;
  if (static_cast<std::int64_t>(samples->size()) != s.count) __builtin_trap();
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const std::int64_t at = (*samples)[i].At;
    if (at < s.start || at > s.end || (i > 0 && at <= (*samples)[i - 1].At)) __builtin_trap();
  }
  auto again = encodeHeadAfter(ctx, *codec, 2, {}, *samples, kHardHeadBounds);
  if (!again) __builtin_trap();
  headSnapshot t;
  t.seriesID = 2;
  t.count = s.count;
  t.start = samples->front().At;
  t.end = samples->back().At;
  t.packed = std::make_shared<const std::string>(std::move(*again));
  if (!parseHead(t)) __builtin_trap();
  return 0;
}
