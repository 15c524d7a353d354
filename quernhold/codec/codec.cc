/*
 * Packs sample blocks into checked bodies and reads them back. Encode validates the samples, takes
 * a pooled encoder context, builds the times and value streams, and wraps them in an envelope:
 * version byte, mode byte, times-stream length, payload (Zstandard-compressed when shorter) and a
 * CRC-32C seeded with the head's own checksum. It then retries with raw values when that could be
 * shorter. Decode runs the same checks in reverse; PlainPayload yields the uncompressed bytes, and
 * IteratorState decodes the whole block before the Iterator hands out samples. CodecCore keeps
 * small pools of compression and decompression contexts under mu_; Close marks it closed and
 * empties the pools.
 */
#include "quernhold/codec/codec.h"

#include <array>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/codec/bits.h"
#include "quernhold/codec/checksum.h"
#include "quernhold/codec/core.h"
#include "quernhold/internal/entropy/frame.h"
#include "quernhold/internal/entropy/zstd_huf.h"

namespace quernhold::codec {

// Returned by TakeEncoder, TakeDecoder and the uncompressed branch of PlainPayload once Close has
// run.
const Error kErrCodecClosed = Sentinel(Error::New("metric codec is closed"));

namespace {

// A window of 2^13 = 8,192 bytes: the compressor writes with it, and the decompressor and the
// frame check in PlainPayload refuse anything larger (a window log of 14, or 16,384 bytes, fails).
constexpr int kWindowLog = 13;

// Builds an Error from libzstd's own text for the code.
Error ZstdError(std::size_t code) { return Error::New(ZSTD_getErrorName(code)); }

// The mode byte: bits 0-1 are the time mode (3 refused), bits 2-4 are the value mode (0 to 4), bit
// 5 is left free for the compression flag, and bits 6-7 must be zero. For example, 0x14 carries
// value mode 5 and 0x41 sets bit 6, so both are refused.
bool ValidModeByte(std::uint8_t mode) { return (mode & 3) != 3 && ((mode >> 2) & 7) < 5 && (mode >> 6) == 0; }

// The head's 26 checked bytes, without a heap string.
std::uint32_t HeadCrc(const Head& head) {
  // Must stay byte for byte the same as Head::Bytes: 8 + 8 + 2 + 8 = 26 bytes, little-endian,
  // which callers rebuild with AppendBytes to re-sign a body.
  char b[26];
  const auto put = [&b](int at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, static_cast<std::uint64_t>(head.Start), 8);
  put(8, static_cast<std::uint64_t>(head.End), 8);
  // Count goes in as 16 bits; the head check keeps it within 1..240, so nothing is cut.
  put(16, static_cast<std::uint16_t>(head.Count), 2);
  put(18, BitsOf(head.First), 8);
  // Used as the seed of the body's CRC, so the stored checksum equals the CRC of the head bytes
  // followed by the body; a body read with any other head fails the checksum.
  return Crc32c(0, std::string_view(b, sizeof b));
}

// Compresses payload into one frame; empty when that fails.
std::string CompressFrame(ZSTD_CCtx* cctx, std::string_view payload) {
  // Each thread reuses its own scratch frame, grown only when the bound is larger, so no lock is
  // needed; substr copies the result out and leaves the buffer for the next call.
  thread_local std::string frame;
  // The worst-case frame size, so that compression cannot fail for lack of room.
  const std::size_t bound = ZSTD_compressBound(payload.size());
  if (frame.size() < bound) frame.resize(bound);
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), bound, payload.data(), payload.size());
  // An empty result makes Payload keep the uncompressed bytes.
  if (ZSTD_isError(n)) return {};
  return frame.substr(0, n);
}

// The payload of the chosen streams, compressed when that pays: the mode
// byte's compression bit tells. The compressor runs only when its frame
// may be shorter, which `may_pay` says is known already.
std::string Payload(EncodeContext& ctx, const Streams& s, std::uint8_t& mode, bool may_pay = false) {
  // The times come first; the envelope records their length so the decoder can split the plain
  // payload again.
  std::string payload = s.times + s.values;
  // Time mode in bits 0-1 and value mode in bits 2-4, matching ValidModeByte.
  mode = static_cast<std::uint8_t>(s.time_mode | (s.value_mode << 2));
  // Short payloads are never compressed. Otherwise the floors estimate decides whether a frame
  // could beat the payload, unless may_pay says TryRaw has already checked.
  if (payload.size() >= kCompressFrom && (may_pay || ctx.floors.FrameMayBeShorter(payload, payload.size()))) {
    std::string frame = CompressFrame(ctx.zstd.get(), payload);
    // The frame must be strictly shorter; otherwise the plain payload is kept and the compression
    // bit stays clear.
    if (!frame.empty() && frame.size() < payload.size()) {
      mode |= kCompressedBit;
      return frame;
    }
  }
  return payload;
}

// Eight bytes of framing surround the payload, so a single sample with empty streams gives an
// 8-byte body.
std::string Envelope(EncodeContext& ctx, const Head& head, const Streams& s, bool may_pay = false) {
  std::uint8_t mode = 0;
  const std::string payload = Payload(ctx, s, mode, may_pay);
  std::string body;
  body.reserve(payload.size() + 8);
  body.push_back(1);
  body.push_back(static_cast<char>(mode));
  // Stored even when the payload is compressed, because it splits the payload after decompression.
  AppendLE16(body, static_cast<std::uint16_t>(s.times.size()));
  body += payload;
  // The CRC covers every byte from the version through the payload.
  AppendLE32(body, Crc32c(HeadCrc(head), body));
  return body;
}

// Whether a raw value stream may beat the chosen one, whose payload took
// `chosen` bytes. It must be compressed to do so (uncompressed it is no
// shorter than the chosen streams), into a frame shorter than `chosen`,
// and so shorter than its own payload. On success s holds the raw value
// stream.
bool TryRaw(EncodeContext& ctx, std::span<const Sample> samples, Streams& s, std::size_t chosen) {
  // The raw retry is tried only for value mode 3 with at least 8 samples, or modes 2 and 4 with at
  // least 32; any other case keeps the chosen stream.
  const std::size_t count = samples.size();
  if (!((s.value_mode == 3 && count >= 8) || ((s.value_mode == 2 || s.value_mode == 4) && count >= 32))) return false;
  std::string values = RawValues(samples);
  // Below kCompressFrom, Payload would not compress, so raw values could not win.
  if (s.times.size() + values.size() < kCompressFrom) return false;
  // Here `chosen` is the chosen body's payload length, so the estimate must beat it, not the raw
  // payload.
  if (!ctx.floors.FrameMayBeShorter(s.times + values, chosen)) return false;
  // Value mode 0 is raw values; s is changed in place, so the caller's next Envelope or Payload
  // call writes the raw form.
  s.value_mode = 0;
  s.values = std::move(values);
  return true;
}

// Samples must number 1 to kMaxSamples with strictly increasing times; equal times are refused.
// These errors do not wrap ErrInvalidPayload.
Error CheckSamples(std::span<const Sample> samples) {
  if (samples.empty() || samples.size() > static_cast<std::size_t>(kMaxSamples))
    return Errorf("encode %d samples: expected 1..%d", samples.size(), kMaxSamples);
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (samples[i].At <= samples[i - 1].At) return Error::New("encode samples: timestamps must increase strictly");
  return {};
}

}  // namespace

// Feeds the same 26 bytes as HeadCrc, for callers that chain their own checksum over a head.
std::array<unsigned char, 26> Head::Bytes() const {
  std::array<unsigned char, 26> out;
  auto put = [&out](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, static_cast<std::uint64_t>(Start), 8);
  put(8, static_cast<std::uint64_t>(End), 8);
  put(16, static_cast<std::uint16_t>(Count), 2);
  put(18, BitsOf(First), 8);
  return out;
}

void Head::AppendBytes(std::string& out) const {
  const std::array<unsigned char, 26> b = Bytes();
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// Every context gets the same settings: default level, an 8 KiB window, no frame checksum (the
// body CRC already covers the frame), no dictionary ID and no worker threads. Any setting libzstd
// refuses fails the whole call with its error name.
Result<CCtxPtr> CodecCore::NewCCtx() {
  CCtxPtr c(ZSTD_createCCtx());
  if (!c) return Fail(Error::New("out of memory"));
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT},
                              std::pair{ZSTD_c_windowLog, kWindowLog}, std::pair{ZSTD_c_checksumFlag, 0},
                              std::pair{ZSTD_c_dictIDFlag, 0}, std::pair{ZSTD_c_nbWorkers, 0}}) {
    const std::size_t r = ZSTD_CCtx_setParameter(c.get(), param, value);
    if (ZSTD_isError(r)) return Fail(ZstdError(r));
  }
  return c;
}

// windowLogMax makes the decompressor refuse frames that need a window over 8 KiB.
Result<DCtxPtr> CodecCore::NewDCtx() {
  DCtxPtr d(ZSTD_createDCtx());
  if (!d) return Fail(Error::New("out of memory"));
  const std::size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kWindowLog);
  if (ZSTD_isError(r)) return Fail(ZstdError(r));
  return d;
}

// Closed is checked first. An idle context is popped under the lock, but a new one is built
// outside it, so a slow allocation never holds up other threads. The Huffman scratch of a new
// context is default-built.
Result<std::unique_ptr<EncodeContext>> CodecCore::TakeEncoder() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrCodecClosed);
    if (!encoders_.empty()) {
      auto c = std::move(encoders_.back());
      encoders_.pop_back();
      return c;
    }
  }
  auto cctx = NewCCtx();
  if (!cctx) return Fail(cctx.error());
  auto c = std::make_unique<EncodeContext>();
  c->zstd = std::move(*cctx);
  return c;
}

// A context returned after Close, or to a full pool, is destroyed here; kIdleMax bounds how many
// stay idle.
void CodecCore::GiveEncoder(std::unique_ptr<EncodeContext> c) {
  std::lock_guard lock(mu_);
  if (!closed_ && encoders_.size() < kIdleMax) encoders_.push_back(std::move(c));
}

// Same pattern as TakeEncoder: the pool under the lock, creation outside it.
Result<DCtxPtr> CodecCore::TakeDecoder() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrCodecClosed);
    if (!decoders_.empty()) {
      auto d = std::move(decoders_.back());
      decoders_.pop_back();
      return d;
    }
  }
  return NewDCtx();
}

void CodecCore::GiveDecoder(DCtxPtr d) {
  std::lock_guard lock(mu_);
  if (!closed_ && decoders_.size() < kIdleMax) decoders_.push_back(std::move(d));
}

// Only the swap is done under the lock, so the contexts are freed when the local vectors go out of
// scope after the lock is released. A second call swaps empty vectors. Iterators own their samples
// and are unaffected.
Error CodecCore::Close() {
  std::vector<std::unique_ptr<EncodeContext>> encoders;
  std::vector<DCtxPtr> decoders;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    encoders.swap(encoders_);
    decoders.swap(decoders_);
  }
  return {};
}

// Sample validation runs before the closed check, so bad input reports its own error even on a
// closed codec.
Result<Encoded> CodecCore::Encode(std::span<const Sample> samples) {
  if (Error e = CheckSamples(samples)) return Fail(e);
  auto ctx = TakeEncoder();
  if (!ctx) return Fail(ctx.error());
  Encoded out;
  // Start, End and First come from the first and last samples, and Count is the sample count.
  out.head = {samples.front().At, samples.back().At, static_cast<int>(samples.size()), samples.front().Value};
  Streams s;
  EncodeTimes(samples, s);
  EncodeValueStream(samples, (*ctx)->huffman, s);
  out.body = Envelope(**ctx, out.head, s);
  // Subtracting the 8 framing bytes gives the chosen payload's length.
  if (TryRaw(**ctx, samples, s, out.body.size() - 8)) {
    std::string raw = Envelope(**ctx, out.head, s, true);
    // Kept only when strictly shorter; on a tie the first body stays.
    if (raw.size() < out.body.size()) out.body = std::move(raw);
  }
  GiveEncoder(std::move(*ctx));
  return out;
}

// Times 0 to n-1 are made up so that CheckSamples and the value encoder can run. Only the value
// stream is built, and the result has no version, length or checksum.
Result<std::string> CodecCore::EncodeValues(std::span<const double> values) {
  std::vector<Sample> samples(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) samples[i] = {static_cast<std::int64_t>(i), values[i]};
  if (Error e = CheckSamples(samples)) return Fail(e);
  auto ctx = TakeEncoder();
  if (!ctx) return Fail(ctx.error());
  Streams s;
  EncodeValueStream(samples, (*ctx)->huffman, s);
  auto stream = [&](bool may_pay) {
    std::uint8_t mode = 0;
    std::string payload = Payload(**ctx, s, mode, may_pay);
    std::string out(1, static_cast<char>(mode));
    return out + payload;
  };
  // One mode byte in front of the payload, so out.size() - 1 is the payload length passed to
  // TryRaw.
  std::string out = stream(false);
  if (TryRaw(**ctx, samples, s, out.size() - 1)) {
    std::string raw = stream(true);
    if (raw.size() < out.size()) out = std::move(raw);
  }
  GiveEncoder(std::move(*ctx));
  return out;
}

// The payload as plain bytes: a compressed one decompressed into a buffer
// the thread keeps, of the largest payload (more output is refused by the
// decoder itself).
Result<std::string_view> CodecCore::PlainPayload(bool compressed, std::size_t times_len, std::string_view payload) {
  // This path takes no pooled decoder, so it checks closed_ itself; a closed codec then refuses
  // uncompressed and compressed blocks alike. The view returned points into the caller's payload.
  if (!compressed) {
    if (closed_.load(std::memory_order_acquire)) return Fail(kErrCodecClosed);
    if (payload.size() < times_len || payload.size() > kMaxPayload)
      return Fail(Errorf("%w: stream lengths", ErrInvalidPayload));
    return payload;
  }
  // TakeDecoder refuses once the codec is closed.
  auto dctx = TakeDecoder();
  if (!dctx) return Fail(dctx.error());
  // The returned view points into this per-thread buffer and is valid only until the thread's next
  // call. Both callers decode it fully before returning, and a frame that decompresses past
  // kMaxPayload fails inside libzstd.
  thread_local std::array<char, kMaxPayload> buffer;
  std::size_t n = 0;
  Error cause;
  // The one-shot call would read a larger window, or a second frame.
  if (Error refused = internal::entropy::CheckZstdFrame(payload, std::uint64_t{1} << kWindowLog)) {
    cause = refused;
  } else {
    // The frame check runs first, so only a single frame within the 8 KiB window reaches the
    // one-shot call.
    n = ZSTD_decompressDCtx(dctx->get(), buffer.data(), buffer.size(), payload.data(), payload.size());
    if (ZSTD_isError(n)) cause = ZstdError(n);
  }
  // The decoder goes back to the pool before either error return, so a bad frame does not lose it.
  GiveDecoder(std::move(*dctx));
  if (cause) return Fail(Errorf("%w: zstd: %w", ErrInvalidPayload, cause));
  // A decompressed payload shorter than the times stream it claims is refused.
  if (n < times_len) return Fail(Errorf("%w: stream lengths", ErrInvalidPayload));
  return std::string_view(buffer.data(), n);
}

Result<Iterator> CodecCore::DecodeStream(const Head& head, int time_mode, int value_mode, bool compressed,
                                         std::size_t times_len, std::string_view payload) {
  auto state = std::make_unique<IteratorState>();
  // The plain bytes are split at times_len: the times first, the rest as values.
  auto plain = PlainPayload(compressed, times_len, payload);
  if (!plain) return Fail(plain.error());
  if (Error e = state->Decode(head, time_mode, value_mode, plain->substr(0, times_len), plain->substr(times_len)))
    return Fail(e);
  return Iterator(std::move(state));
}

Result<ValuesRead> CodecCore::DecodeValuePayload(const Head& head, int value_mode, bool compressed,
                                                 std::string_view payload, double* out) {
  // With a times length of 0, the whole plain payload is the value stream.
  auto plain = PlainPayload(compressed, 0, payload);
  if (!plain) return Fail(plain.error());
  return DecodeValueStream(head, value_mode, *plain, out);
}

Codec::Codec() : core_(std::make_unique<CodecCore>()) {}
Codec::~Codec() = default;

// The libzstd linked at run time must be the exact version the entropy code was built against. One
// context of each kind is created up front so that setup failures show here, then they seed the
// pools.
Result<std::unique_ptr<Codec>> Codec::New() {
  if (ZSTD_versionNumber() != zstd_entropy::kVersion)
    return Fail(Errorf("create metric encoder: %w",
                       Error::New(Sprintf("libzstd %s, built for 1.5.4", ZSTD_versionString()))));
  auto probe = CodecCore::NewCCtx();
  if (!probe) return Fail(Errorf("create metric encoder: %w", probe.error()));
  auto dprobe = CodecCore::NewDCtx();
  if (!dprobe) return Fail(Errorf("create metric decoder: %w", dprobe.error()));
  std::unique_ptr<Codec> c(new Codec());
  auto enc = std::make_unique<EncodeContext>();
  enc->zstd = std::move(*probe);
  c->core_->GiveEncoder(std::move(enc));
  c->core_->GiveDecoder(std::move(*dprobe));
  return c;
}

Error Codec::Close() { return core_->Close(); }

Result<Encoded> Codec::Encode(std::span<const Sample> samples) { return core_->Encode(samples); }

Result<std::string> Codec::EncodeValues(std::span<const double> values) { return core_->EncodeValues(values); }

// The checks run in a fixed order: head, body length, version, mode byte, checksum, then the
// stream. Only the stream step can report a closed codec. A head must have Count 1..240 and End at
// or after Start, and a single sample must have Start equal to End.
Result<Iterator> Codec::Decode(const Head& head, std::string_view body) {
  if (head.Count < 1 || head.Count > kMaxSamples || head.End < head.Start ||
      (head.Count == 1 && head.Start != head.End))
    return Fail(Errorf("%w: head", ErrInvalidPayload));
  if (body.size() < kMinBody || body.size() > kMaxBody) return Fail(Errorf("%w: body length", ErrInvalidPayload));
  if (body[0] != 1) return Fail(Errorf("%w: format version", ErrInvalidPayload));
  const auto mode = static_cast<std::uint8_t>(body[1]);
  if (!ValidModeByte(mode)) return Fail(Errorf("%w: format header", ErrInvalidPayload));
  // All but the trailing 4 CRC bytes; the payload starts after the 4-byte header.
  const std::string_view covered = body.substr(0, body.size() - 4);
  if (Crc32c(HeadCrc(head), covered) != LoadLE32(body.data() + body.size() - 4))
    return Fail(Errorf("%w: checksum", ErrInvalidPayload));
  // The 16-bit times length sits at offset 2.
  return core_->DecodeStream(head, mode & 3, (mode >> 2) & 7, (mode & kCompressedBit) != 0,
                             LoadLE16(body.data() + 2), covered.substr(4));
}

namespace {

// The checks of a value-only stream: its count, length and mode byte.
Error CheckValueStream(int count, std::string_view stream) {
  // A stream may be one byte longer than kMaxPayload, for its mode byte; time mode bits must be 0.
  if (count < 1 || count > kMaxSamples) return Errorf("%w: value count", ErrInvalidPayload);
  if (stream.empty() || stream.size() > kMaxPayload + 1) return Errorf("%w: value stream length", ErrInvalidPayload);
  const auto mode = static_cast<std::uint8_t>(stream[0]);
  if (!ValidModeByte(mode)) return Errorf("%w: format header", ErrInvalidPayload);
  if ((mode & 3) != 0) return Errorf("%w: value stream with timestamps", ErrInvalidPayload);
  return {};
}

}  // namespace

// The made-up head spans times 0 to count - 1 and carries the caller's first value, which the
// decoder checks against the stream.
Result<Iterator> Codec::DecodeValues(int count, std::string_view stream, double first) {
  if (Error e = CheckValueStream(count, stream)) return Fail(e);
  const auto mode = static_cast<std::uint8_t>(stream[0]);
  const Head head{0, count - 1, count, first};
  return core_->DecodeStream(head, 0, (mode >> 2) & 7, (mode & kCompressedBit) != 0, 0, stream.substr(1));
}

// The output span must hold count values before anything is read.
Result<ValuesRead> Codec::DecodeValuesInto(int count, std::string_view stream, double first, std::span<double> out) {
  if (Error e = CheckValueStream(count, stream)) return Fail(e);
  if (out.size() < static_cast<std::size_t>(count)) return Fail(Errorf("%w: value buffer", ErrInvalidPayload));
  const auto mode = static_cast<std::uint8_t>(stream[0]);
  const Head head{0, count - 1, count, first};
  return core_->DecodeValuePayload(head, (mode >> 2) & 7, (mode & kCompressedBit) != 0, stream.substr(1), out.data());
}

// current_ starts at IteratorState::kNone, so Current() before the first Next reads that sample
// rather than a null pointer.
Iterator::Iterator(std::unique_ptr<IteratorState> state)
    : state_(std::move(state)), samples_(state_->samples()), current_(&IteratorState::kNone), ready_(state_->ready) {}
// A moved-from iterator is empty: Next is false, Err none.
Iterator::Iterator(Iterator&& o) noexcept
    : state_(std::move(o.state_)),
      samples_(std::exchange(o.samples_, nullptr)),
      current_(std::exchange(o.current_, &IteratorState::kNone)),
      next_(std::exchange(o.next_, 0)),
      ready_(std::exchange(o.ready_, 0)) {}
Iterator& Iterator::operator=(Iterator&& o) noexcept {
  if (this != &o) {
    state_ = std::move(o.state_);
    samples_ = std::exchange(o.samples_, nullptr);
    current_ = std::exchange(o.current_, &IteratorState::kNone);
    next_ = std::exchange(o.next_, 0);
    ready_ = std::exchange(o.ready_, 0);
  }
  return *this;
}
Iterator::~Iterator() = default;

// Does nothing on a moved-from iterator.
void Iterator::Stop() {
  if (state_) state_->Stop();
}
// A moved-from iterator has no state, so it reports the shared empty error.
const Error& Iterator::Err() const {
  static const Error kNoError;
  return state_ ? state_->err : kNoError;
}

}  // namespace quernhold::codec
