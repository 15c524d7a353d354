// The lexer and everything built on it, on arbitrary bytes: nothing may read
// past the end, and the tokens' texts join back to the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/internal/catalog/lexer.h"

namespace catalog = quernhold::sqldb::internal::catalog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past it is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view in(text);

  std::string joined;
  for (const catalog::token& t : catalog::tokenize(in)) {
    if (t.text.empty()) std::abort();
    if (t.text.data() != in.data() + joined.size()) std::abort();
    joined.append(t.text);
  }
  if (joined != in) std::abort();

  (void)catalog::Fold(in);
  (void)catalog::literal(in);
  (void)catalog::unquote(in);
  for (const catalog::element& e : catalog::elements(in)) {
    (void)catalog::Fold(e.text);
    for (const std::string& c : e.checks) (void)catalog::Fold(c);
  }
  const auto tokens = catalog::tokenize(in);
  (void)catalog::checksIn(tokens);
  return 0;
}
