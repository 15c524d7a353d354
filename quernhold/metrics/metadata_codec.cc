/*
 * Turns metadata bytes into fields tagged with a mode byte and back, compressing with Zstandard
 * contexts kept in mutex-guarded pools. Each encode or decode takes a context from its pool, or
 * creates one when the pool is empty, uses it outside the lock, and then returns it unless
 * kIdleMax of that kind are already idle. Both sides use kWindowLog, so the decoder accepts the
 * frames the encoder writes.
 */
#include "quernhold/metrics/metadata_codec.h"

#include <mutex>
#include <vector>

#include <zstd.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/entropy/frame.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {
namespace {

// A window of 2^13 = 8192 bytes, the size of the largest field; frames asking for more are
// refused.
constexpr int kWindowLog = 13;
// At most this many idle contexts of each kind are kept; any others are freed when their pointer
// goes out of scope.
constexpr std::size_t kIdleMax = 8;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, FreeCCtx>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

Error ZstdError(std::size_t code) { return Error::New(ZSTD_getErrorName(code)); }

Result<CCtxPtr> NewCCtx() {
  CCtxPtr c(ZSTD_createCCtx());
  if (!c) return Fail(Error::New("out of memory"));
  // Leaving out the checksum and dictionary id takes those bytes out of every small frame.
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT},
                              std::pair{ZSTD_c_windowLog, kWindowLog}, std::pair{ZSTD_c_checksumFlag, 0},
                              std::pair{ZSTD_c_dictIDFlag, 0}}) {
    const std::size_t r = ZSTD_CCtx_setParameter(c.get(), param, value);
    if (ZSTD_isError(r)) return Fail(ZstdError(r));
  }
  return c;
}

Result<DCtxPtr> NewDCtx() {
  DCtxPtr d(ZSTD_createDCtx());
  if (!d) return Fail(Error::New("out of memory"));
  // The library rejects frames that declare a window larger than the one the encoder uses.
  const std::size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kWindowLog);
  if (ZSTD_isError(r)) return Fail(ZstdError(r));
  return d;
}

}  // namespace

struct metadataCodec::Pools {
  std::mutex mu;
  std::vector<CCtxPtr> compressors;
  std::vector<DCtxPtr> decompressors;
};

metadataCodec::metadataCodec() : pools_(std::make_unique<Pools>()) {}
metadataCodec::~metadataCodec() = default;

// Creates one context of each kind up front, so an allocation failure shows at construction. Later
// pool misses create contexts as needed.
Result<std::unique_ptr<metadataCodec>> metadataCodec::newMetadataCodec() {
  auto c = NewCCtx();
  if (!c) return Fail(Errorf("create metadata encoder: %w", c.error()));
  auto d = NewDCtx();
  if (!d) return Fail(Errorf("create metadata decoder: %w", d.error()));
  std::unique_ptr<metadataCodec> m(new metadataCodec());
  m->pools_->compressors.push_back(std::move(*c));
  m->pools_->decompressors.push_back(std::move(*d));
  return m;
}

std::string metadataCodec::encode(std::string_view raw) {
  // The lock is held only for the pop, so callers can compress at the same time.
  CCtxPtr cctx;
  {
    std::lock_guard lock(pools_->mu);
    if (!pools_->compressors.empty()) {
      cctx = std::move(pools_->compressors.back());
      pools_->compressors.pop_back();
    }
  }
  // If creation fails, cctx stays empty and the field is stored raw, which is why encode cannot
  // fail.
  if (!cctx) cctx = NewCCtx().value_or(nullptr);
  std::string field(1, '\x00');
  if (cctx) {
    // ZSTD_compressBound is the worst-case frame size, so incompressible input still fits.
    std::string frame(ZSTD_compressBound(raw.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), raw.data(), raw.size());
    {
      std::lock_guard lock(pools_->mu);
      if (pools_->compressors.size() < kIdleMax) pools_->compressors.push_back(std::move(cctx));
    }
    // The field is compressed only when strictly smaller. For example, 100 raw bytes that compress
    // to 100 are stored raw as 101 bytes, so a field is at most one byte longer than its input.
    if (!ZSTD_isError(n) && n < raw.size()) {
      field[0] = '\x01';
      field.append(frame.data(), n);
      return field;
    }
  }
  field.append(raw);
  return field;
}

Result<std::string> metadataCodec::decompress(std::string_view frame) {
  std::string out;
  if (Error err = decompressInto(frame, out)) return Fail(err);
  return out;
}

Error metadataCodec::decompressInto(std::string_view frame, std::string& out) {
  DCtxPtr dctx;
  {
    std::lock_guard lock(pools_->mu);
    if (!pools_->decompressors.empty()) {
      dctx = std::move(pools_->decompressors.back());
      pools_->decompressors.pop_back();
    }
  }
  if (!dctx) {
    auto d = NewDCtx();
    if (!d) return Errorf("%w: compressed metadata: %w", errMetricsCorrupt, d.error());
    dctx = std::move(*d);
  }
  // Room for the largest field, left unfilled: only what the frame gives is kept.
  Error cause;
  // The one-shot call would read a larger window, or a second frame.
  if (Error refused = internal::entropy::CheckZstdFrame(frame, std::uint64_t{1} << kWindowLog)) {
    cause = refused;
  } else {
    // The callback gets 8192 bytes of room and out is cut to the count it returns. A failure
    // leaves out empty, and a frame that expands past 8192 bytes fails instead of growing the
    // buffer.
    out.resize_and_overwrite(kMaxMetadataField, [&](char* p, std::size_t size) -> std::size_t {
      const std::size_t n = ZSTD_decompressDCtx(dctx.get(), p, size, frame.data(), frame.size());
      if (!ZSTD_isError(n)) return n;
      cause = ZstdError(n);
      return 0;
    });
  }
  {
    std::lock_guard lock(pools_->mu);
    // The context goes back to the pool whether or not decompression succeeded.
    if (pools_->decompressors.size() < kIdleMax) pools_->decompressors.push_back(std::move(dctx));
  }
  if (cause) return Errorf("%w: compressed metadata: %w", errMetricsCorrupt, cause);
  return {};
}

Result<std::string_view> metadataCodec::decodeInto(std::string_view field, std::string& scratch) {
  // An empty field has no mode byte. A field longer than 8192 bytes is rejected before its mode
  // byte is read.
  if (field.empty() || field.size() > kMaxMetadataField)
    return Fail(Errorf("%w: compressed field size", errMetricsCorrupt));
  switch (field[0]) {
    case 0:
      return field.substr(1);
    case 1:
      if (Error err = decompressInto(field.substr(1), scratch)) return Fail(err);
      // The view points into scratch, so it is valid only until scratch next changes.
      return std::string_view(scratch);
    default:
      return Fail(Errorf("%w: compression mode", errMetricsCorrupt));
  }
}

Result<MetadataBytes> metadataCodec::decode(std::string_view field) {
  if (field.empty() || field.size() > kMaxMetadataField)
    return Fail(Errorf("%w: compressed field size", errMetricsCorrupt));
  switch (field[0]) {
    case 0:
      // No copy is made, so the result borrows from field.
      return MetadataBytes::View(field.substr(1));
    case 1: {
      auto raw = decompress(field.substr(1));
      if (!raw) return Fail(raw.error());
      return MetadataBytes::Own(std::move(*raw));
    }
    default:
      return Fail(Errorf("%w: compression mode", errMetricsCorrupt));
  }
}

// Frees the idle contexts. Contexts still in use go back into the pools when their calls finish.
Error metadataCodec::close() {
  std::lock_guard lock(pools_->mu);
  pools_->decompressors.clear();
  pools_->compressors.clear();
  return {};
}

}  // namespace quernhold::metrics
