// The blob benchmarks' engine: a store with the blob engine and its "bench"
// bucket open, no space kept free.
#pragma once

#include <memory>
#include <string>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/store.h"

namespace bench_blobs {

struct Engine {
  std::unique_ptr<quernhold::Store> store;
  std::shared_ptr<quernhold::blobs::Store> blobs;
  quernhold::blobs::Bucket bucket;
};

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

}  // namespace bench_blobs
