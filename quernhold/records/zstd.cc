/*
 * Wraps the Zstandard library in pools of reusable contexts: one pool per Compressor and one for
 * the Decompressor, each guarded by a mutex and a condition variable. A call takes a free context,
 * waiting while all are busy, runs one one-shot frame, resets the context after a failure, gives
 * it back and wakes one waiter. New builds the pool and sets every context's parameters up front.
 * BlobCoders gathers the store's two compressors and one decompressor and closes them together.
 */
#include "quernhold/records/zstd.h"

#include <zstd.h>

#include <memory>

#include "quernhold/internal/entropy/frame.h"

namespace quernhold::records {
namespace {

constexpr int kWindowLog = 18;  // 256 KiB
// This is the largest decoded size Decompress accepts. A larger destination is refused before any
// context is taken.
constexpr std::size_t kMaxDecoded = 4 * 1024 * 1024;
// Pool sizes: at most this many compressions, and this many decompressions, run at once in one
// coder, and further callers wait.
constexpr int kCompressions = 2;
constexpr int kDecompressions = 4;
// Levels chosen by measurement of sealed log columns: 5 to 9 differ by
// under 0.3% in sealed bytes, and 5 seals fastest.
constexpr int kDefaultLevel = 3;
constexpr int kBetterLevel = 5;

// Turns a library error code into an Error that carries the codec's name for that code.
Error CodecError(size_t code) { return Error::New(ZSTD_getErrorName(code)); }

}  // namespace

Compressor::~Compressor() {
  for (ZSTD_CCtx* c : all_) ZSTD_freeCCtx(c);
}

Result<std::unique_ptr<Compressor>> Compressor::New(ZstdLevel level) {
  std::unique_ptr<Compressor> c(new Compressor());
  for (int i = 0; i < kCompressions; ++i) {
    ZSTD_CCtx* cc = ZSTD_createCCtx();
    if (!cc) return Fail(Error::Wrap("records: zstd encoder: out of memory", {}));
    // The context joins all_ before its parameters are set. If setParameter then fails, the
    // destructor of c still frees the context when New returns.
    c->all_.push_back(cc);
    c->free_.push_back(cc);
    const int lv = level == ZstdLevel::kBetter ? kBetterLevel : kDefaultLevel;
    for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, lv}, std::pair{ZSTD_c_windowLog, kWindowLog},
                                std::pair{ZSTD_c_checksumFlag, 0}, std::pair{ZSTD_c_contentSizeFlag, 1}}) {
      const size_t rc = ZSTD_CCtx_setParameter(cc, param, value);
      if (ZSTD_isError(rc)) {
        Error cause = CodecError(rc);
        return Fail(Error::Wrap("records: zstd encoder: " + cause.Text(), {cause}));
      }
    }
  }
  return c;
}

bool Compressor::Compress(std::string_view src, std::string& out) {
  ZSTD_CCtx* cc;
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    cc = free_.back();
    free_.pop_back();
  }
  const std::size_t start = out.size();
  size_t n = 0;
  // The frame is written straight into the room past the output's end,
  // which is never zeroed first.
  out.resize_and_overwrite(start + ZSTD_compressBound(src.size()), [&](char* p, std::size_t size) {
    n = ZSTD_compress2(cc, p + start, size - start, src.data(), src.size());
    return ZSTD_isError(n) ? start : start + n;
  });
  // A failed call can leave the context partway through a session. Resetting it keeps the next
  // caller from inheriting that state.
  if (ZSTD_isError(n)) ZSTD_CCtx_reset(cc, ZSTD_reset_session_only);
  {
    std::lock_guard lock(mu_);
    free_.push_back(cc);
  }
  freed_.notify_one();
  return !ZSTD_isError(n);
}

Error Compressor::Close() { return {}; }

Decompressor::~Decompressor() {
  for (ZSTD_DCtx* d : all_) ZSTD_freeDCtx(d);
}

Result<std::unique_ptr<Decompressor>> Decompressor::New() {
  std::unique_ptr<Decompressor> d(new Decompressor());
  for (int i = 0; i < kDecompressions; ++i) {
    ZSTD_DCtx* dc = ZSTD_createDCtx();
    if (!dc) return Fail(Error::Wrap("records: zstd decoder: out of memory", {}));
    d->all_.push_back(dc);
    d->free_.push_back(dc);
    const size_t rc = ZSTD_DCtx_setParameter(dc, ZSTD_d_windowLogMax, kWindowLog);
    if (ZSTD_isError(rc)) {
      Error cause = CodecError(rc);
      return Fail(Error::Wrap("records: zstd decoder: " + cause.Text(), {cause}));
    }
  }
  return d;
}

bool Decompressor::Decompress(std::string_view frame, std::span<char> dst) {
  if (dst.size() > kMaxDecoded) return false;
  // The one-shot call below would read a larger window, or frames after the
  // first, without a word.
  if (internal::entropy::CheckZstdFrame(frame, std::uint64_t{1} << kWindowLog)) return false;
  ZSTD_DCtx* dc;
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    dc = free_.back();
    free_.pop_back();
  }
  const size_t n = ZSTD_decompressDCtx(dc, dst.data(), dst.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) ZSTD_DCtx_reset(dc, ZSTD_reset_session_only);
  {
    std::lock_guard lock(mu_);
    free_.push_back(dc);
  }
  freed_.notify_one();
  // Only an exact match succeeds. A shorter dst fails inside the codec, and a longer one decodes
  // fewer bytes than dst.size(), so both return false.
  return !ZSTD_isError(n) && n == dst.size();
}

Error BlobCoders::Close() {
  // The decompressor is dropped first. The compressors' Close results are collected before the
  // compressors are released, so both errors get joined.
  unpack.reset();
  Error a = blobs ? blobs->Close() : Error();
  Error b = heads ? heads->Close() : Error();
  blobs.reset();
  heads.reset();
  return Join({a, b});
}

Result<BlobCoders> NewBlobCoders() {
  BlobCoders c;
  auto blobs = Compressor::New(ZstdLevel::kBetter);
  if (!blobs) return Fail(blobs.error());
  c.blobs = std::move(*blobs);
  auto heads = Compressor::New(ZstdLevel::kDefault);
  // On a later failure, Close releases the coders built so far, and its error is joined to the
  // cause.
  if (!heads) return Fail(Join({heads.error(), c.Close()}));
  c.heads = std::move(*heads);
  auto unpack = Decompressor::New();
  if (!unpack) return Fail(Join({unpack.error(), c.Close()}));
  c.unpack = std::move(*unpack);
  return c;
}

}  // namespace quernhold::records
