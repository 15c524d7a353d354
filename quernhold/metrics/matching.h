// Choosing a query's series: the checked Where conditions, and the match
// of exact labels and conditions over the postings inside the query's read
// transaction, starting from the rarest part of the selection.
// Package-private.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/metrics/labels.h"
#include "quernhold/metrics/query.h"
#include "quernhold/metrics/query_budget.h"

namespace quernhold::metrics {

inline constexpr std::uint8_t kOneOf = 1, kNoneOf = 2, kPrefix = 3;

// A checked condition: values in byte order without duplicates.
struct condition {
  std::string name;
  std::uint8_t kind = 0;
  std::vector<std::string> values;
};

// The conditions of where in name order, checked against the query's exact
// labels. Failures wrap errInvalidMetricsRequest, but for more than 256
// conditions, or more than 16,384 distinct values in all, which are
// LimitErrors "conditions" and "condition values" of errMetricsResourceLimit.
Result<std::vector<condition>> checkWhere(const Where& where, const std::vector<label>& exact);

// The series that carry every exact label and meet every condition, in
// ascending id, with their labels; the series and the bytes of their label
// lists and labels are charged to the budget.
Result<std::vector<registeredSeries>> matchSeries(const Context& ctx, sq::Reader& r, const std::vector<label>& exact,
                                                  queryBudget& budget, const std::vector<condition>& conditions);

// The upper bound of the values that begin with prefix: its last byte plus one.
std::string prefixEnd(std::string_view prefix);

}  // namespace quernhold::metrics
