// Fuzzes the JSON reader, validator and writer: any bytes must give a
// document or an error, never a crash; the validator and the reader must
// agree on what is JSON; a document written out must read back equal, and
// writing that again gives the same text; a string token must unquote to
// what the document holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quernhold/json/json.h"

namespace json = quernhold::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(text);
  quernhold::Result<json::Value> doc = json::Parse(text);
  if (valid != doc.has_value()) std::abort();
  if (!doc) return 0;

  const std::string written = json::Write(*doc);
  quernhold::Result<json::Value> back = json::Parse(written);
  if (!back || !json::Valid(written)) std::abort();
  if (!(*back == *doc)) std::abort();
  if (json::Write(*back) != written) std::abort();

  if (doc->is_string()) {
    quernhold::Result<std::string> s = json::Unquote(written);
    if (!s || *s != doc->text()) std::abort();
  }
  for (const char* field : {"a", "name", "KEY"}) (void)json::Field(*doc, field);
  (void)doc->AsInt64();
  (void)doc->AsUint64();
  (void)doc->AsDouble();
  return 0;
}
