// Value columns: JSON value texts stored by the first kind that fits the
// whole column (integers, integers behind the record time, UUIDs, fixed-width
// hexadecimal, integers with exceptions, text with time stamps, text) and
// rebuilt byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/records/coder.h"
#include "quernhold/records/cursor.h"

namespace quernhold::records {

// The record times of a column's rows, fetched only when a value needs them;
// null when the column has none.
using TimesOf = std::function<const std::vector<std::int64_t>*()>;

// times: one record time per value, or null for a column without them.
void AppendValues(Encoder::State& e, std::string& out, std::span<const std::string_view> values,
                  const std::vector<std::int64_t>* times);
void ReadValues(Decoder::State& d, ByteCursor& c, std::size_t n, const TimesOf& times, Buffers& keep,
                std::vector<std::string_view>& out);

// The canonical decimal text of an int64 ("-0", "007", "+1" are not).
std::optional<std::int64_t> ParseInt(std::string_view s);

// Floor division by a positive divisor, and the distance arithmetic that
// stores a number as how far it lies behind a record time in units of
// 10^unit nanoseconds. Both refuse (nullopt) past 64 bits.
inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t Pow10(int e);
std::optional<std::int64_t> DistanceBehind(std::int64_t t, int unit, std::int64_t v);
std::optional<std::int64_t> ValueBehind(std::int64_t t, int unit, std::int64_t distance);

}  // namespace quernhold::records
