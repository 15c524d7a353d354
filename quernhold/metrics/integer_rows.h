// Reading a column of integers (ids) from query rows. Package-private.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/rows.h"

namespace quernhold::metrics {

// The first column of every row; the rows are always closed. A row that
// does not scan fails with the format `read` ("... %w"), the rows' own
// failure or a failed close with `iterate`.
Result<std::vector<std::int64_t>> readIntegers(internal::sqlite::Rows& rows, std::string_view read,
                                               std::string_view iterate);

}  // namespace quernhold::metrics
