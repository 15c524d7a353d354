#include "quernhold/records/coder.h"

#include <limits>

namespace quernhold::records {

Encoder::Encoder(Compressor& blobs) : state_(std::make_unique<State>(blobs)) {}
Encoder::~Encoder() = default;
Decoder::Decoder(Decompressor& unpack) : state_(std::make_unique<State>(unpack)) {}
Decoder::~Decoder() = default;

std::int64_t UnixNanos(Time t) noexcept {
  if (auto n = t.UnixNanoChecked()) return *n;
  return t.Unix() < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

Time TimeOf(std::int64_t nanos) noexcept { return Time::UnixNano(nanos); }

std::int64_t Weight(const Record& r) noexcept {
  auto zero = [](const auto& id) {
    for (auto b : id)
      if (b) return false;
    return true;
  };
  std::int64_t w = static_cast<std::int64_t>(r.Name.size() + r.Stream.size()) + (zero(r.TraceID) ? 32 : 48);
  if (!zero(r.SpanID)) w += 8;
  if (r.Body) w += static_cast<std::int64_t>(r.Body->size());
  for (const Field& f : r.Context) w += static_cast<std::int64_t>(f.Key.size() + f.Value.size() + 4);
  for (const Field& f : r.Attrs) w += static_cast<std::int64_t>(f.Key.size() + f.Value.size() + 4);
  return w;
}

}  // namespace quernhold::records
