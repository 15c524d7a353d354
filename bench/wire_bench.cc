// Frames written and read per second, and their MB/s, for small (64-byte) and
// large (1 MiB) bodies, beside a plain memcpy of the same bodies; and the
// encoding and decoding of a typical message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quernhold/base/io.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"

namespace {

namespace wire = quernhold::server::wire;

// A stream that replays the same bytes forever, handing out up to `chunk`
// bytes a read, as a socket would.
class ReplayReader final : public quernhold::Reader {
 public:
  // Replays `data` in a loop; the data must not be empty, because the position wraps modulo its
  // size.
  ReplayReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  quernhold::Result<std::size_t> Read(std::span<char> buf) override {
    // A read never crosses the end of the data: with 1000 bytes, a chunk of 256 and a 4096-byte
    // buffer, the reads return 256, 256, 256 and 232, then start again at 0.
    const std::size_t n = std::min({buf.size(), data_.size() - at_, chunk_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ = (at_ + n) % data_.size();
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// Counts one item per iteration and its bytes including the frame header, so memcpy, writing and
// reading report the same MB/s for the same body.
void setRates(benchmark::State& state, std::size_t body) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body + wire::kHeaderSize));
}

// Baseline: copying the frame's bytes into a buffer, nothing else.
void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The frame size including its header, so the baseline copies as many bytes as a whole frame
  // has.
  const std::string body(size + wire::kHeaderSize, 'b');
  std::string buf;
  buf.reserve(body.size());
  for (auto _ : state) {
    buf.clear();
    buf.append(body);
    benchmark::DoNotOptimize(buf.data());
  }
  setRates(state, size);
}

void BM_WriteFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string body(size, 'b');
  std::string buf;
  // Reserved once, so clearing the buffer on each iteration keeps its capacity and the loop
  // measures encoding rather than allocation.
  buf.reserve(body.size() + wire::kHeaderSize);
  const wire::Header h{.Kind = wire::Kind::Data, .Stream = 7};
  for (auto _ : state) {
    buf.clear();
    wire::AppendFrame(buf, h, body);
    benchmark::DoNotOptimize(buf.data());
  }
  setRates(state, size);
}

void BM_ReadFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string stream;
  // About 4 MiB of whole frames, and at least one: a 1 MiB body gives 3 frames. The stream holds
  // only whole frames, so the replay wraps at a frame boundary.
  const std::size_t frames = std::max<std::size_t>(1, (4u << 20) / (size + wire::kHeaderSize));
  for (std::size_t i = 0; i < frames; i++)
    wire::AppendFrame(stream, {.Kind = wire::Kind::Data, .Stream = 7}, std::string(size, 'b'));
  // Hands out at most 256 KiB per read, so a 1 MiB body arrives over several reads.
  ReplayReader src(std::move(stream), 256 * 1024);
  wire::Reader r(src, 64u << 20);
  std::string buf;
  buf.reserve(size);
  // Each iteration reads one header and then one body from the replayed stream.
  for (auto _ : state) {
    auto h = r.Header();
    auto body = r.Body(buf);
    if (!h || !body) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(body->data());
  }
  setRates(state, size);
}

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_WriteFrame)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_ReadFrame)->Arg(64)->Arg(1 << 20);

// Holds a quoted message and two detail pairs, so that the encoding and decoding cover nested
// values.
const wire::Error kError{.Code = "invalid",
                         .Message = "kv: bucket \"sessions\", key \"user:42\": a value of 2000000 bytes",
                         .What = {{"bucket", "sessions"}, {"key", "user:42"}}};

void BM_EncodeError(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    kError.Append(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeError(benchmark::State& state) {
  std::string body;
  kError.Append(body);
  // Decoded into the same object on every iteration, so the timing includes reusing its fields.
  wire::Error e;
  for (auto _ : state) {
    // Decode returns an Error that tests true when decoding fails.
    if (e.Decode(body)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(e.Message.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeWelcome(benchmark::State& state) {
  const wire::Welcome w{.Protocol = 1, .Server = "quernhold 1.0.0", .Instance = std::string(16, 'i'),
                        .Capability = "data", .MaxBody = 1 << 20, .InFlight = 64, .ConnectionCredit = 8 << 20,
                        .StreamCredit = 2 << 20, .Engines = {"kv", "jobs", "blobs", "sql", "records", "metrics"},
                        .Now = 1700000000000};
  std::string body;
  w.Append(body);
  wire::Welcome back;
  for (auto _ : state) {
    // As with the error message, a nonzero result from Decode marks a failed decode.
    if (back.Decode(body)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.Engines.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EncodeError);
BENCHMARK(BM_DecodeError);
BENCHMARK(BM_DecodeWelcome);

}  // namespace

BENCHMARK_MAIN();
