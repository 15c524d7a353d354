// Checked statements: a policy asked about every action as SQLite prepares
// a statement, the read-only check, and statement caches that never serve a
// statement checked by another policy, or by none.
#include "quernhold/internal/sqlite/authorizer.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/row.h"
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

}  // namespace
}  // namespace quernhold::internal::sqlite
