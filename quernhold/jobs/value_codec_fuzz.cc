// Fuzzes the reading of stored job values: any bytes either read into the
// queue's type or fail with the value error; a JSON document that reads
// writes again and reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quernhold/jobs/value_codec.h"

namespace detail = quernhold::jobs::detail;
namespace json = quernhold::json;

namespace {

template <class T>
void ReadsOrSaysWhy(std::string_view bytes) {
  auto v = detail::Decode<T>(bytes);
  if (!v && !quernhold::Is(v.error(), detail::ErrValueNoLongerReads)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadsOrSaysWhy<std::int64_t>(bytes);
  ReadsOrSaysWhy<double>(bytes);
  ReadsOrSaysWhy<bool>(bytes);
  ReadsOrSaysWhy<quernhold::jobs::Empty>(bytes);
  if (detail::Decode<std::string>(bytes).value() != bytes) std::abort();

  auto doc = detail::Decode<json::Value>(bytes);
  if (!doc) {
    if (!quernhold::Is(doc.error(), detail::ErrValueNoLongerReads)) std::abort();
    return 0;
  }
  auto text = detail::Encode(*doc);
  if (!text) return 0;  // past the bound
  auto again = detail::Decode<json::Value>(*text);
  if (!again) std::abort();
  auto text_again = detail::Encode(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
