// Checked statements: a policy asked about every action as SQLite prepares
// a statement, the read-only check, and statement caches that never serve a
// statement checked by another policy, or by none.
#include "quernhold/internal/sqlite/authorizer.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/statement_cache.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::sqlite {
namespace {

using ::testing::HasSubstr;

// Refuses every read of the table "secret".
std::shared_ptr<const Authorizer> NoSecrets() {
  return std::make_shared<const Authorizer>(Authorizer{[](const Action& a) -> std::string {
    if (a.code == SQLITE_READ && a.arg1 == "secret") return "the table secret is not for callers";
    return {};
  }});
}

class Checked : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = File::Open(Context(), dir_.Join("a.db"), Config{.Readers = 1});
    ASSERT_TRUE(f) << f.error().Text();
    file_ = std::move(*f);
    ASSERT_FALSE(Script("create table secret(x); create table open(x); insert into open values (1);"
                        "create view v as select x from open;"));
  }
  void TearDown() override { EXPECT_FALSE(file_->Close()); }

  Error Script(std::string_view sql) {
    return file_->Update(Context(), [&](Tx& tx) -> Error {
      auto r = tx.ExecContext(Context(), sql);
      return r ? Error() : r.error();
    });
  }
  // A query on the reader: checked when checks has an authorizer.
  Error Read(std::string_view query, const Checks* checks) {
    return file_->Lookup(Context(), [&](Reader& r) -> Error {
      auto rows = checks ? r.QueryChecked(Context(), *checks, query, {}) : r.QueryContext(Context(), query);
      if (!rows) return rows.error();
      while (rows->Next()) {
      }
      return Join({rows->Err(), rows->Close()});
    });
  }

  testutil::TempDir dir_;
  std::unique_ptr<File> file_;
};

TEST_F(Checked, APolicyRefusesWithItsReason) {
  const Checks checks{NoSecrets()};
  Error err = Read("select x from secret", &checks);
  EXPECT_EQ(Code(err), SQLITE_AUTH) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("the table secret is not for callers")) << err.Text();
  EXPECT_FALSE(Read("select x from open", &checks));
  // Unchecked, the same text runs; checked again, the statement the cache
  // kept from the unchecked run is not reused.
  EXPECT_FALSE(Read("select x from secret", nullptr));
  EXPECT_EQ(Code(Read("select x from secret", &checks)), SQLITE_AUTH);
  EXPECT_FALSE(Read("select x from secret", nullptr));
  // Another policy's statements are not this one's.
  const Checks other{NoSecrets()};
  EXPECT_EQ(Code(Read("select x from secret", &other)), SQLITE_AUTH);
}

TEST_F(Checked, AStatementPreparedAnewIsCheckedAgain) {
  const Checks checks{NoSecrets()};
  ASSERT_FALSE(Read("select x from v", &checks));
  // The view now reads the secret: the kept statement is prepared anew when
  // it next steps, under the same policy.
  ASSERT_FALSE(Script("drop view v; create view v as select x from secret;"));
  Error err = Read("select x from v", &checks);
  EXPECT_EQ(Code(err), SQLITE_AUTH) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("the table secret is not for callers"));
}

TEST_F(Checked, AReadOnlyCheckRefusesWhatMayWrite) {
  const Checks read{nullptr, true};
  EXPECT_FALSE(Read("select x from open", &read));
  for (std::string_view writes : {"insert into open values (2) returning x", "create temp table t(x)"}) {
    Error err = Read(writes, &read);
    EXPECT_EQ(Code(err), SQLITE_READONLY) << writes << ": " << err.Text();
    EXPECT_THAT(err.Text(), HasSubstr("the statement is not read-only")) << writes;
  }
  // The writer runs checked statements too, one statement at a time.
  Error err = file_->UpdatePrepared(Context(), [&](Writer& w) -> Error {
    auto r = w.ExecChecked(Context(), Checks{NoSecrets()}, "insert into open select x from secret", {});
    return r ? Error() : r.error();
  });
  EXPECT_EQ(Code(err), SQLITE_AUTH) << err.Text();
  err = file_->Update(Context(), [&](Tx& tx) -> Error {
    auto r = tx.ExecChecked(Context(), Checks{NoSecrets()}, "insert into open values (3); select 1", {});
    return r ? Error() : r.error();
  });
  EXPECT_THAT(err.Text(), HasSubstr("multiple statements")) << err.Text();
}

// A short text whose program doubles with each level: some 9 kB at 4, 33 kB
// at 6. n makes it distinct.
std::string Chain(int levels, int n) {
  std::string sql = "with s0(v) as (select " + std::to_string(n) + ")";
  for (int i = 1; i <= levels; i++)
    sql += Sprintf(", s%d(v) as not materialized (select v + 1 from s%d union all select v * 2 from s%d)", i, i - 1,
                   i - 1);
  return sql + Sprintf(" select count(*) from s%d", levels);
}

// A policy may bound what one connection keeps prepared of its statements,
// each weighed as SQLite weighs it: the least recently used leave to make
// room, a statement past the bound runs and is not kept, and what a kept
// statement holds elsewhere is held until it leaves the cache.
TEST_F(Checked, APolicyBoundsWhatAConnectionKeepsOfItsStatements) {
  struct Held final : KeptHold {
    Held(std::shared_ptr<std::int64_t> live, std::int64_t n) : live(std::move(live)), n(n) { *this->live += n; }
    ~Held() override { *live -= n; }
    std::shared_ptr<std::int64_t> live;
    std::int64_t n;
  };
  auto held = std::make_shared<std::int64_t>(0);
  std::int64_t& live = *held;
  bool holding = true;
  Checks checks{std::make_shared<const Authorizer>(Authorizer{.kept = 24 << 10})};
  checks.hold = [&](std::int64_t n) -> std::unique_ptr<KeptHold> {
    if (!holding) return nullptr;
    return std::make_unique<Held>(held, n);
  };
  ASSERT_FALSE(file_->Lookup(Context(), [&](Reader& r) -> Error {
    auto& pc = dynamic_cast<PreparedConn&>(r);
    auto run = [&](int levels, int n) -> Error {
      auto rows = r.QueryChecked(Context(), checks, Chain(levels, n), {});
      if (!rows) return rows.error();
      std::int64_t count = 0;
      if (!rows->Next()) return Join({Error::New("no row"), rows->Close()});
      Error err = rows->Scan(count);
      EXPECT_EQ(count, 1 << levels);
      return Join({err, rows->Close()});
    };
    for (int n : {1, 2, 3})
      if (Error err = run(4, n)) return err;
    // Two of some 9 kB fit in 24 kB: the least recently used left.
    EXPECT_FALSE(pc.Cached(Chain(4, 1)));
    EXPECT_TRUE(pc.Cached(Chain(4, 2)));
    EXPECT_TRUE(pc.Cached(Chain(4, 3)));
    EXPECT_GT(live, 16 << 10);
    EXPECT_LE(live, 24 << 10);
    const std::int64_t two = live;
    if (Error err = run(6, 4)) return err;
    EXPECT_FALSE(pc.Cached(Chain(6, 4))) << "past the bound";
    EXPECT_EQ(live, two);
    holding = false;
    if (Error err = run(4, 5)) return err;
    EXPECT_FALSE(pc.Cached(Chain(4, 5))) << "its bytes not held";
    EXPECT_LT(live, two) << "the one that left to make room gave its bytes back";
    // Unweighed statements are kept as before, beside the weighed ones.
    auto one = r.QueryContext(Context(), Chain(6, 6));
    if (!one) return one.error();
    if (Error err = one->Close()) return err;
    EXPECT_TRUE(pc.Cached(Chain(6, 6)));
    EXPECT_TRUE(pc.Cached(Chain(4, 3)));
    return {};
  }));
  ASSERT_FALSE(file_->Close());
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace quernhold::internal::sqlite
