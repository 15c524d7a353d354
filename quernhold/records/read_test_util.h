// The records engine's read tests: sealing on demand, pages as lists of
// record names, and paging through every match of a query.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quernhold/records/engine_test_util.h"

namespace quernhold::records::testing {

class ReadFixture : public RecordsFixture {
 protected:
  void SetUp() override { Reopen({.SealAge = std::chrono::minutes(1)}); }

  // Advances the clock by a minute (the seal age) and runs one pass.
  Maintained Seal() {
    clock_.Advance(std::chrono::minutes(1));
    Maintained m;
    Error err = engine_->Maintain(ctx_, m);
    EXPECT_FALSE(err) << err.Text();
    return m;
  }

  static std::vector<std::string> Names(std::span<const Record> records) {
    std::vector<std::string> out;
    for (const Record& r : records) out.emplace_back(r.Name);
    return out;
  }

  // One page, or an empty one and a failed test.
  Page MustScan(const Query& q) {
    auto page = engine_->Scan(ctx_, q);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? std::move(*page) : Page{};
  }

  // Every match of q, page after page through Next. Checks that pages
  // come in order and that no instant is split between two pages.
  std::vector<std::string> ScanAll(Query q, int* pages = nullptr) {
    std::vector<std::string> out;
    std::optional<std::int64_t> last_at;
    int n = 0;
    for (;; ++n) {
      auto page = engine_->Scan(ctx_, q);
      EXPECT_TRUE(page) << page.error().Text();
      if (!page || n > 100000) break;
      for (std::size_t i = 0; i < page->Records.size(); ++i) {
        const std::int64_t at = UnixNanos(page->Records[i].At);
        if (last_at) {
          // Within a page time never goes back; across pages it strictly
          // moves on, so an instant never splits.
          if (i == 0) {
            EXPECT_TRUE(q.Newest ? at < *last_at : at > *last_at) << "page " << n << " at " << at;
          } else {
            EXPECT_TRUE(q.Newest ? at <= *last_at : at >= *last_at) << "page " << n << " at " << at;
          }
        }
        last_at = at;
        out.emplace_back(page->Records[i].Name);
      }
      if (!page->More) break;
      q = page->Next;
    }
    if (pages) *pages = n + 1;
    return out;
  }
};

}  // namespace quernhold::records::testing
