// The text check of a data connection's SQL on arbitrary bytes: every token
// takes at least one byte and no more than the text holds, and the check
// answers without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quernhold/server/sql_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = ::quernhold::server::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view rest = text; !rest.empty();) {
    const auto [kind, n] = d::NextToken(rest);
    if (n == 0 || n > rest.size()) std::abort();
    rest.remove_prefix(n);
  }
  for (const d::SQLToken& t : d::TokensOf(text)) (void)d::IsReservedName(t);
  (void)d::ReadDataSQL(text);
  return 0;
}
