// Fuzzes the frame reader: any byte stream, delivered in chunks of varying
// size, must give checked headers and bodies of exactly the announced length
// within the bound, or a clean error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quernhold/base/io.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"

namespace {

namespace wire = quernhold::server::wire;

// Hands out the data a few bytes at a time, the sizes cycling; with scatter
// set, a read into two parts fills both, as a socket does.
class ChunkReader final : public quernhold::Reader {
 public:
  ChunkReader(std::string_view data, std::size_t step, bool scatter)
      : data_(data), step_(step == 0 ? 1 : step), scatter_(scatter) {}
  quernhold::Result<std::size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return quernhold::Fail(quernhold::ErrEOF);
    const std::size_t n = std::min({buf.size(), data_.size(), step_ + (calls_++ % 3)});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  quernhold::Result<std::size_t> ReadParts(std::span<char> first, std::span<char> then) override {
    if (!scatter_) return Read(first);
    if (data_.empty()) return quernhold::Fail(quernhold::ErrEOF);
    const std::size_t n = std::min({first.size() + then.size(), data_.size(), step_ * 64 + (calls_++ % 3)});
    const std::size_t a = std::min(n, first.size());
    std::memcpy(first.data(), data_.data(), a);
    std::memcpy(then.data(), data_.data() + a, n - a);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
  bool scatter_;
  std::size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t step = data[0] >> 1;
  const std::uint32_t maxBody = static_cast<std::uint32_t>(data[1]) << (data[2] % 16);
  std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  ChunkReader src(stream, step, (data[0] & 1) != 0);
  wire::Reader r(src, maxBody);
  std::string buf;
  for (;;) {
    quernhold::Result<wire::Header> h = r.Header();
    if (!h) break;
    if (h->Check() || h->Length > maxBody) std::abort();
    std::string again;
    wire::AppendHeader(again, *h);
    if (!(wire::ParseHeader(again) == *h)) std::abort();
    quernhold::Result<std::string_view> body = r.Body(buf);
    if (!body) break;
    if (body->size() != h->Length) std::abort();
  }
  return 0;
}
