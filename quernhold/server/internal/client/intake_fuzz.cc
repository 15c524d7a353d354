// Fuzzes what the client takes in from a server: the input is everything a
// server sends on one connection. Its first frame answers the HELLO (a
// WELCOME, a GOAWAY or anything else); once a handshake succeeded, three
// streams are opened (ids 1 to 3, the third with an upload) before the rest
// of the input is let through to the receive thread, and each stream is then
// read to its end. Whatever the bytes, the client must end cleanly: every
// call returns, with a value or an error, and nothing leaks.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/server_messages.h"

namespace {

namespace client = quernhold::server::internal::client;
namespace wire = quernhold::server::wire;
using quernhold::Context;
using quernhold::Result;

// Serves the input, holding back everything past the first frame until
// Release; writes are dropped.
class Feed final : public client::ByteStream {
 public:
  explicit Feed(std::string_view data) : data_(data) {
    gate_ = data.size();
    if (data.size() >= wire::kHeaderSize) {
      const std::size_t first = wire::kHeaderSize + wire::ParseHeader(data).Length;
      gate_ = std::min(first, data.size());
    }
  }

  quernhold::Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_ || pos_ < gate_ || released_ || pos_ == data_.size(); });
    if (closed_) return quernhold::Fail(quernhold::Error::New("read: closed"));
    const std::size_t end = released_ ? data_.size() : gate_;
    if (pos_ >= end) return quernhold::Fail(quernhold::ErrEOF);
    // A few bytes at a time, so that frames straddle reads.
    const std::size_t n = std::min({buf.size(), end - pos_, std::size_t{7} + (calls_++ % 5) * 1000});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  quernhold::Error Write(std::string_view) override {
    std::lock_guard g(mu_);
    return closed_ ? quernhold::Error::New("write: closed") : quernhold::Error();
  }
  quernhold::Error Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  bool ClosesOneWay() const noexcept override { return false; }
  quernhold::Error CloseWrite() override { return quernhold::Error::New("no"); }

  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view data_;
  std::size_t pos_ = 0, gate_ = 0, calls_ = 0;
  bool released_ = false, closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto feed = std::make_unique<Feed>(std::string_view(reinterpret_cast<const char*>(data), size));
  Feed* raw = feed.get();
  Result<client::Conn> conn = client::New(Context(), std::move(feed), {});
  if (!conn) return 0;
  std::vector<client::Stream> streams;
  for (int i = 0; i < 3; i++) {
    // Empty bodies: a take of no credit never waits.
    Result<client::Stream> s = conn->OpenBody(Context(), 0x0001, "", i < 2);
    if (s) streams.push_back(std::move(*s));
  }
  raw->Release();
  for (std::size_t i = 0; i < streams.size(); i++) {
    client::Stream& s = streams[i];
    if (i == 2) (void)s.Send(Context(), "", true);  // may wait on credit: the input's end frees it
    if (!s.Response(Context())) continue;
    for (int n = 0; n < 1000; n++) {
      Result<client::Chunk> c = s.Next(Context());
      if (!c || c->last) break;
    }
  }
  conn->Done().Wait();
  (void)conn->Close();
  return 0;
}
