// The working state of one encoding pass and of one reading call: the
// store's shared Zstandard coders and reusable scratch for the column codecs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quernhold/internal/entropy/fse.h"
#include "quernhold/records/format.h"
#include "quernhold/records/zstd.h"

namespace quernhold::records {

struct Encoder::State {
  explicit State(Compressor& c) : blobs(&c) {}
  Compressor* blobs;
  internal::entropy::FseScratch fse;
  std::vector<std::uint64_t> sources;
  std::vector<std::uint64_t> residuals;
  std::vector<std::uint8_t> symbols;
  std::string rice;
  std::string scratch;
  std::unordered_map<std::int64_t, std::uint32_t> distinct;
};

struct Decoder::State {
  explicit State(Decompressor& d) : unpack(&d) {}
  Decompressor* unpack;
  internal::entropy::FseScratch fse;
  std::vector<std::uint8_t> symbols;
};

}  // namespace quernhold::records
