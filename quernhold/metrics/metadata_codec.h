// The metadata codec: a small Zstandard wrapper that stores directory
// entries and one residual form compressed when that saves a byte. A field
// is a mode byte (0x00 raw, 0x01 one Zstandard frame) and its content,
// 1 to 8192 bytes, expanding to at most 8192 bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::metrics {

inline constexpr std::size_t kMaxMetadataField = 8192;

// The raw bytes of a decoded field: a view into the field itself when it
// was stored raw, else the decompressed bytes it owns. Keep the field alive
// as long as bytes() is used.
class MetadataBytes {
 public:
  MetadataBytes() = default;
  static MetadataBytes View(std::string_view v) {
    MetadataBytes b;
    b.view_ = v;
    return b;
  }
  static MetadataBytes Own(std::string s) {
    MetadataBytes b;
    b.owned_ = std::make_unique<std::string>(std::move(s));
    b.view_ = *b.owned_;
    return b;
  }
  std::string_view bytes() const { return view_; }

 private:
  std::unique_ptr<std::string> owned_;
  std::string_view view_;
};

// Shared by every task of a store. Compressors and decompressors come from
// small pools, so concurrent encodes and decodes do not wait on each other.
class metadataCodec {
 public:
  // "create metadata encoder: %w" or "create metadata decoder: %w".
  static Result<std::unique_ptr<metadataCodec>> newMetadataCodec();
  ~metadataCodec();

  // The field of raw: compressed when strictly shorter. Never fails.
  std::string encode(std::string_view raw);
  // The raw bytes of a field. Errors wrap errMetricsCorrupt.
  Result<MetadataBytes> decode(std::string_view field);
  // The same, the decompressed bytes in scratch (its room kept for the
  // next call): a view into the field or into scratch.
  Result<std::string_view> decodeInto(std::string_view field, std::string& scratch);
  // Decompresses one frame of at most 8192 bytes of output (the content of
  // a compressed field without its mode byte).
  Result<std::string> decompress(std::string_view frame);
  Error close();

 private:
  struct Pools;
  metadataCodec();
  Error decompressInto(std::string_view frame, std::string& out);
  std::unique_ptr<Pools> pools_;
};

}  // namespace quernhold::metrics
