// SQLite's constraint messages carry the application's table, column and
// index names: the reading of their details must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/sqldb/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quernhold;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)sqldb::detail::ColumnsOf(text);
  for (int code : {2067, 1555, 275, 787, 1299, 19}) {
    Error err = Error::Typed(internal::sqlite::SqliteError{code, text}, text);
    auto c = sqldb::detail::ConstraintOf(code, err);
    if (c && c->message != text) __builtin_trap();
    (void)sqldb::detail::Explain("fuzz", err);
  }
  return 0;
}
