// Value bodies: the values of a sealed block, whose times live in the
// group's clock. Three kinds: ordinary (the codec's value-only stream),
// changes (only the positions where the value changes) and grid (integers
// on a decimal grid packed by the codec, plus residuals in the smallest of
// seven forms). A stored body ends with a CRC-32 over the block's head,
// its clock values and the body, so it cannot be read against another
// block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/codec/codec.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {

class metadataCodec;

// The codecs a store holds: one block codec for encoding, one for decoding
// (so sealing and queries do not share a codec), and the metadata codec.
struct valueCodecs {
  codec::Codec& encoder;
  codec::Codec& decoder;
  metadataCodec& metadata;
};

struct encodedValues {
  std::string body;  // empty when the block needs no body
  int modelScale = -2;
};

// The shortest body of a block's values and the model scale to carry on:
// -2 tries every grid scale 0 to 15, a scale 0 to 15 only that one, -1 none.
// Fails only when the codec refuses: "encode ordinary values: %w".
Result<encodedValues> encodeValues(std::span<const codec::Sample> samples, int modelScale, const valueCodecs& codecs);
// The checksum of an encoded body for a block whose head and clock are set.
std::uint32_t valueChecksum(std::string_view encoded, const storedBlock& block);
// The block's samples: its clock's time stamps and its values. Errors wrap
// errMetricsCorrupt.
Result<std::vector<codec::Sample>> decodeBlock(const storedBlock& block, const valueCodecs& codecs);
// The values alone into values (its capacity kept for the next block).
Error decodeValuesInto(const storedBlock& block, const valueCodecs& codecs, std::vector<double>& values);
// The values alone, each sample's time its position.
Result<std::vector<codec::Sample>> decodeValues(const storedBlock& block, const valueCodecs& codecs);

// The residual forms of a grid body, n residuals (exposed for tests and
// fuzzing).
std::string encodeResiduals(std::span<const std::int64_t> residuals, metadataCodec& metadata);
Result<std::vector<std::int64_t>> decodeResiduals(std::string_view field, std::size_t n, metadataCodec& metadata);

}  // namespace quernhold::metrics
