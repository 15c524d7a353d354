/*
 * Renders a LimitError as "<kind>: <Name>: <Wanted> past <Bound>" and builds a typed Error whose
 * cause is that kind, so Is and As find it.
 */
#include "quernhold/store_errors.h"

#include "quernhold/base/format.h"

namespace quernhold {

std::string LimitError::Text() const {
  return Sprintf("%v: %s: %d past %d", Unwrap(), Name, Wanted, Bound);
}

Error LimitError::Err() const {
  std::string text = Text();
  Error cause = Unwrap();
  return Error::Typed(*this, std::move(text), {std::move(cause)});
}

void FormatValue(std::string& out, const LimitError& e, const FmtSpec&) { out += e.Text(); }

}  // namespace quernhold
