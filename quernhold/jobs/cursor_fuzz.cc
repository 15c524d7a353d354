// Fuzzes the failed-jobs cursor that Scan reads from clients: any bytes
// either read as a cursor, whose text reads back to the same cursor, or fail
// with an invalid-request error naming them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quernhold/jobs/cursor.h"
#include "quernhold/store_errors.h"

namespace detail = quernhold::jobs::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cursor = detail::ParseFailedCursor(text);
  if (!cursor) {
    if (!quernhold::Is(cursor.error(), quernhold::ErrInvalidRequest)) std::abort();
    if (cursor.error().Text().rfind("invalid request: jobs: a cursor of \"", 0) != 0) std::abort();
    return 0;
  }
  if (text.empty()) return 0;
  auto again = detail::ParseFailedCursor(detail::FailedCursorText(*cursor));
  if (!again || again->failed != cursor->failed || again->id != cursor->id) std::abort();
  return 0;
}
