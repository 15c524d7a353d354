// Time stamps inside text: stamps of eight common layouts are cut out of a
// column's texts and kept as small integers (layout, place, distance behind
// the record time); the reader writes them out again byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/records/coder.h"
#include "quernhold/records/cursor.h"
#include "quernhold/records/values.h"

namespace quernhold::records {

// Pattern texts ("Y-M-D h:m:s") to coded patterns.
std::vector<std::string> Patterns(std::span<const std::string_view> texts);
// The eight stamp patterns in the order they are tried, coded.
const std::vector<std::string>& StampPatterns();
// The stamp exactly at pos, read with the coded pattern; a pattern without a
// year takes the year of the UTC day of day_ref (Unix nanoseconds).
std::optional<Stamp> ReadStamp(std::string_view text, std::int64_t pos, std::string_view coded,
                               std::int64_t day_ref);
// Up to four stamps of a text, as the column writer finds them.
void FindStamps(std::string_view text, std::int64_t record_time, std::vector<Stamp>& out);

// Writes the stamped kind (flags q | 4) and reports true, or writes nothing
// and reports false when the column does not qualify.
bool AppendStamped(Encoder::State& e, std::string& out, bool quoted, std::span<const std::string_view> inner,
                   const std::vector<std::int64_t>& times);
// Reads a stamped body (after its flags byte) of n texts into one buffer.
void ReadStamped(Decoder::State& d, ByteCursor& c, std::size_t n, const TimesOf& times, Buffers& keep,
                 std::vector<std::string_view>& out);

// Day numbers from 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d);
void CivilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d);

}  // namespace quernhold::records
