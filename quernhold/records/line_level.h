// What a line writer reads out of a record's text: the fields of a compact
// JSON object or a logfmt line, and the level the text or its fields name.
// Package internal; the text comes from outside (fuzzed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quernhold/records/field_list.h"

namespace quernhold::records {

// The level of a record's text, or of its fields when it has them (then
// only the first field with a level key counts).
std::optional<std::int64_t> LevelOf(std::string_view text, const FieldBuilder* fields);

// The fields of t when t is exactly one compact JSON object of 1 to 128
// members, written as the JSON writer writes its keys; appended to out.
bool ExactFields(std::string_view t, FieldBuilder& out);
// The fields of t when t is exactly a logfmt line of 2 to 128 pairs, each
// value written bare whenever it can be; appended to out.
bool LogfmtFields(std::string_view t, FieldBuilder& out);

// Whether a line continues the record before it: a stack trace's "Caused
// by: ", a traceback's first line, "goroutine ", or a head (the text before
// the first colon) of name characters ending in Error, Exception, Warning
// or Throwable.
bool Continues(std::string_view line);

}  // namespace quernhold::records
