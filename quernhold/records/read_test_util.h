// The records engine's read tests: sealing on demand, pages as lists of
// record names, and paging through every match of a query.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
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

  // n records of stream named prefix and their number, whose bodies are
  // 250,000 bytes of 'a' (they compress to almost nothing) or, with noise,
  // of random bytes (they do not compress at all), from the clock plus d
  // on, step apart, appended in as many batches as an append's weight
  // bound asks.
  void AppendLarge(const std::string& stream, int n, const std::string& prefix, Duration d = Duration::zero(),
                   Duration step = std::chrono::microseconds(1), bool noise = false) {
    static const std::string body(250000, 'a');
    std::mt19937_64 random(static_cast<std::uint64_t>(n));
    for (int i = 0; i < n; ++i) {
      Record& r = Add(stream, prefix + std::to_string(i), d + step * i);
      r.Body = body;
      if (noise) {
        std::string bytes(body.size(), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        r.Body = recs_.Text(std::move(bytes));
      }
      if (i % 16 == 15 || i == n - 1) {
        ASSERT_FALSE(AppendBatch());
      }
    }
  }
  // The bytes of the records' bodies.
  static std::int64_t Bodies(std::span<const Record> records) {
    std::int64_t n = 0;
    for (const Record& r : records) n += r.Body ? static_cast<std::int64_t>(r.Body->size()) : 0;
    return n;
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
  // each, when given, sees every page.
  std::vector<std::string> ScanAll(Query q, int* pages = nullptr, std::function<void(const Page&)> each = {}) {
    std::vector<std::string> out;
    std::optional<std::int64_t> last_at;
    int n = 0;
    for (;; ++n) {
      auto page = engine_->Scan(ctx_, q);
      EXPECT_TRUE(page) << page.error().Text();
      if (!page || n > 100000) break;
      if (each) each(*page);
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
