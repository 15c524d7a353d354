/*
 * Collects the first column of each row as int64, then always closes the rows; a scan error wins
 * over an iteration error, which wins over a close error, each wrapped with its own format.
 */
#include "quernhold/metrics/integer_rows.h"

#include "quernhold/base/format.h"

namespace quernhold::metrics {

Result<std::vector<std::int64_t>> readIntegers(internal::sqlite::Rows& rows, std::string_view read,
                                               std::string_view iterate) {
  std::vector<std::int64_t> out;
  Error err;
  while (rows.Next()) {
    std::int64_t v = 0;
    if ((err = rows.Scan(v))) {
      err = Errorf(read, err);
      break;
    }
    out.push_back(v);
  }
  // Rows.Err is only consulted when every scan succeeded, so a scan failure is never masked by it.
  if (!err && rows.Err()) err = Errorf(iterate, rows.Err());
  Error closed = rows.Close();
  if (err) return Fail(err);
  if (closed) return Fail(Errorf(iterate, closed));
  return out;
}

}  // namespace quernhold::metrics
