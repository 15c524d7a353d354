// Rows of `groups` as maintenance and retention read them: the oldest group
// of a series, the one before a given start, and a row opened with its clock
// and directory. Package-private.
#pragma once

#include <cstdint>
#include <optional>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {

namespace sq = internal::sqlite;

// The series' group with the smallest start, or none: "read oldest group: %w".
Result<std::optional<groupRow>> firstGroup(const Context& ctx, sq::Reader& r, std::int64_t seriesID);
// The series' group with the greatest start below before, or none: "find
// preceding group: %w".
Result<std::optional<groupRow>> precedingGroup(const Context& ctx, sq::Reader& r, std::int64_t seriesID,
                                               std::int64_t before);
// A row's group: its clock loaded and its directory read (errors as they are).
Result<blockGroup> openGroup(const Context& ctx, sq::Reader& r, std::int64_t seriesID, const groupRow& row,
                             metadataCodec& metadata);

}  // namespace quernhold::metrics
