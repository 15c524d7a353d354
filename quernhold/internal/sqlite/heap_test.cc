// Heap accounts: what SQLite allocates for a statement on the scope's thread
// counts, and an allocation past the bound, or past what the account can
// cover, fails the statement as SQLite's out-of-memory and nothing else.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/heap.h"
#include "quernhold/internal/sqlite/statement.h"

namespace quernhold::internal::sqlite {
namespace {

std::unique_ptr<Conn> OpenMemory() {
  auto c = Conn::Open(Context(), Connector{":memory:", "BEGIN DEFERRED", 0, nullptr});
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// The first column of the one row of sql as an integer, or the error.
Result<std::int64_t> One(Conn& c, std::string_view sql) {
  auto st = c.Prepare(Context(), sql);
  if (!st) return Fail(st.error());
  const int rc = sqlite3_step((*st)->raw());
  if (rc != SQLITE_ROW) {
    Error err = c.ErrorOf(rc);
    sqlite3_reset((*st)->raw());
    return Fail(err);
  }
  const std::int64_t v = sqlite3_column_int64((*st)->raw(), 0);
  sqlite3_reset((*st)->raw());
  return v;
}

// An account that covers what it is asked up to a ceiling, and keeps what
// it was asked.
class Ceiling final : public HeapAccount {
 public:
  explicit Ceiling(std::int64_t ceiling) : HeapAccount(0), ceiling_(ceiling) {}
  std::vector<std::int64_t> asked;

 private:
  bool Cover(std::int64_t held) noexcept override {
    asked.push_back(held);
    return held <= ceiling_;
  }
  std::int64_t ceiling_;
};

TEST(Heap, AStatementFailsPastItsAccountAndTheConnectionServesOn) {
  ASSERT_TRUE(HeapAccountsCount());
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  struct Case {
    const char* sql;
    std::int64_t value;  // without an account
    const char* why;
  };
  const Case cases[] = {
      {"select length(randomblob(3000000))", 3000000, "one block"},
      {"with recursive c(x) as (select 1 union all select x + 1 from c limit 150000) "
       "select length(group_concat(printf('%020d', x), '')) from c",
       3000000, "a block grown by realloc"},
  };
  for (const Case& k : cases) {
    {
      HeapAccount bounded(1 << 20);
      HeapScope scope(bounded);
      auto r = One(*c, k.sql);
      ASSERT_FALSE(r.has_value()) << k.why;
      EXPECT_EQ(Code(r.error()) & 0xff, SQLITE_NOMEM) << k.why << ": " << r.error().Text();
      EXPECT_TRUE(bounded.refused()) << k.why;
      EXPECT_LE(bounded.peak(), 1 << 20) << k.why;
    }
    {
      Ceiling covered(1 << 20);
      HeapScope scope(covered);
      auto r = One(*c, k.sql);
      ASSERT_FALSE(r.has_value()) << k.why;
      EXPECT_EQ(Code(r.error()) & 0xff, SQLITE_NOMEM) << k.why;
      EXPECT_TRUE(covered.refused()) << k.why;
      ASSERT_FALSE(covered.asked.empty());
      EXPECT_GT(covered.asked.back(), 1 << 20) << k.why;
      for (std::size_t i = 1; i < covered.asked.size(); i++) EXPECT_GT(covered.asked[i], covered.asked[i - 1]) << k.why;
    }
    HeapAccount counted(0);
    {
      HeapScope scope(counted);
      auto r = One(*c, k.sql);
      ASSERT_TRUE(r.has_value()) << k.why << ": " << r.error().Text();
      EXPECT_EQ(*r, k.value) << k.why;
    }
    EXPECT_FALSE(counted.refused());
    EXPECT_GE(counted.peak(), k.value) << k.why;
    EXPECT_LT(counted.held(), k.value) << k.why << ": what the statement built is given back at its reset";
  }
  auto r = One(*c, "select length(randomblob(3000000))");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

TEST(Heap, ScopesNestAndCountOnTheirOwnThreadOnly) {
  auto c = OpenMemory();
  auto other = OpenMemory();
  ASSERT_TRUE(c && other);
  HeapAccount outer(0), inner(0);
  {
    HeapScope a(outer);
    {
      HeapScope b(inner);
      ASSERT_TRUE(One(*c, "select length(randomblob(500000))").has_value());
    }
    // Another thread's statement counts in no account of this one's.
    std::thread([&] { ASSERT_TRUE(One(*other, "select length(randomblob(2000000))").has_value()); }).join();
    ASSERT_TRUE(One(*c, "select length(randomblob(100000))").has_value());
  }
  EXPECT_GE(inner.peak(), 500000);
  EXPECT_GE(outer.peak(), 100000);
  EXPECT_LT(outer.peak(), 500000);
}

}  // namespace
}  // namespace quernhold::internal::sqlite
