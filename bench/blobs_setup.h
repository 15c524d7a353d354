// The blob benchmarks' engine: a store with the blob engine and its "bench"
// bucket open, no space kept free.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/store.h"

namespace bench_blobs {

// Members are destroyed in reverse order, so the bucket goes first, then this holder's share of
// the blob engine, and the store it was opened on goes last.
struct Engine {
  std::unique_ptr<quernhold::Store> store;
  std::shared_ptr<quernhold::blobs::Store> blobs;
  quernhold::blobs::Bucket bucket;
};

// Opens the store, then the blob engine on it, then the "bench" bucket; each step is checked by
// Must with its own message. The options go to the store unchanged, while the blob engine always
// gets KeepFree = -1.
inline void Open(Engine& e, const std::string& dir, const quernhold::Options& options = {}) {
  using bench_medians::Must;
  quernhold::Context ctx;
  auto s = quernhold::Open(ctx, dir, options);
  Must(s.has_value(), "open store");
  e.store = std::move(*s);
  auto b = quernhold::blobs::Open(ctx, *e.store, {.KeepFree = -1});
  Must(b.has_value(), "open blobs");
  e.blobs = std::move(*b);
  auto bucket = quernhold::blobs::OpenBucket(ctx, *e.blobs, "bench");
  Must(bucket.has_value(), "open bucket");
  e.bucket = *bucket;
}

// Writes `total` incompressible bytes as `count` blobs "part0", "part1", ...
inline void FillNoise(quernhold::blobs::Bucket& bucket, int count, std::size_t total) {
  using bench_medians::Must;
  quernhold::Context ctx;
  std::string chunk(64 * 1024, '\0');
  unsigned x = 12345;
  for (int i = 0; i < count; i++) {
    auto up = bucket.Create(ctx, "part" + std::to_string(i));
    Must(up.has_value(), "create blob");
    // Each blob gets total / count bytes rounded up to whole 64 KiB chunks: total 1 MiB over 3
    // blobs gives 349525 per blob, so 6 chunks, 393216 bytes.
    for (std::size_t at = 0; at < total / count; at += chunk.size()) {
      // x carries over between chunks and blobs, so chunks do not repeat, and the same seed makes
      // every call write the same bytes. The shift keeps the high bits, because the low bits of
      // this recurrence cycle quickly.
      for (char& c : chunk) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
      Must(up->Write(chunk).has_value(), "write blob");
    }
    Must(up->Commit(ctx).has_value(), "commit blob");
  }
}

}  // namespace bench_blobs
