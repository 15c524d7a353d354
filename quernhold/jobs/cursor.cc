/*
 * Reads and writes the failed-jobs cursor text. ParseFailedCursor splits the text at its first "."
 * and reads each side with ParseDecimal. FailedCursorText prints both numbers back in that form,
 * so any cursor it prints parses to the same pair.
 */
#include "quernhold/jobs/cursor.h"

#include <charconv>
#include <optional>

#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

namespace {

// A signed decimal number of 64 bits, with an optional sign ("+" or "-").
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars takes a "-" but not a "+", so one leading "+" is stripped here. A "-" right
  // after it is refused, so "+-1" fails.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // An empty side reads as nothing, as in "1." or a lone "+".
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A trailing byte (the "x" of "0x10") or a value past 64 bits (errc::result_out_of_range)
  // refuses the whole side.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<FailedCursor> ParseFailedCursor(std::string_view text) {
  if (text.empty()) return FailedCursor{};
  const auto dot = text.find('.');
  // Only the first dot splits. For "1.2.3" the id side is "2.3", which fails at its own dot.
  auto failed = dot == std::string_view::npos ? std::nullopt : ParseDecimal(text.substr(0, dot));
  auto id = dot == std::string_view::npos ? std::nullopt : ParseDecimal(text.substr(dot + 1));
  if (!failed || !id) return Fail(Errorf("%w: jobs: a cursor of %q", ErrInvalidRequest, text));
  return FailedCursor{*failed, *id};
}

// Negative numbers print with "-", which ParseDecimal reads back.
std::string FailedCursorText(const FailedCursor& c) { return Sprintf("%d.%d", c.failed, c.id); }

}  // namespace quernhold::jobs::detail
