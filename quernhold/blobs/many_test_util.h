// Many objects at once, written straight into blobs.db: rows that all name
// one small inline content, so that tests of bounds and batches need not
// upload tens of thousands of objects.
#pragma once

#include <string>

#include "quernhold/blobs/blobs_test_util.h"

namespace quernhold::blobs::testing {

class ManyFixture : public BlobsFixture {
 protected:
  // n rows under b's bucket at prefix + an 8-digit number (from first),
  // each naming the content of b's key "seed" (written here when missing),
  // with the current revision and the given expiry (none when empty).
  void Fill(const Bucket& b, const std::string& prefix, std::int64_t n, const std::string& expires = "null",
            std::int64_t first = 0) {
    if (Count("select count(*) from objects where bucket = " + std::to_string(b.id()) + " and path = 'seed'") == 0) {
      ASSERT_TRUE(Put(b, "seed", "seed bytes"));
    }
    const std::string content = std::to_string(
        Count("select content from objects where bucket = " + std::to_string(b.id()) + " and path = 'seed'"));
    Exec("with recursive n(i) as (select " + std::to_string(first) + " union all select i + 1 from n where i < " +
         std::to_string(first + n - 1) +
         ") insert into objects (bucket, path, revision, content, size, etag, type, modified, expires, meta) "
         "select " +
         std::to_string(b.id()) + ", '" + prefix + "' || printf('%08d', i), " +
         std::to_string(S().revision.load()) + ", " + content + ", 10, zeroblob(16), '', 0, " + expires +
         ", null from n; update contents set names = names + " + std::to_string(n) + " where id = " + content);
  }
  std::int64_t Objects(const std::string& where = "1") { return Count("select count(*) from objects where " + where); }
};

}  // namespace quernhold::blobs::testing
