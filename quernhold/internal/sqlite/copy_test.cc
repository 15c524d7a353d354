// Copy and ReadCopy: a consistent copy of a file in use, its schema number,
// and reading the copy without being able to change it.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "quernhold/internal/sqlite/copy.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::sqlite {
namespace testdata {
const Scripts& Migrations();
}  // namespace testdata
namespace {

constexpr std::int64_t kKV = 0x514B5653;  // QKVS

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class CopyTest : public ::testing::Test {
 protected:
  std::unique_ptr<File> OpenFile(const std::string& name) {
    Config c;
    c.Readers = 1;
    auto f = File::Open(Context(), dir_.Join(name), c);
    EXPECT_TRUE(f.has_value()) << f.error().Text();
    return f ? std::move(*f) : nullptr;
  }

  static Error Exec(File& f, std::string_view text) {
    return f.Update(Context(), [&](Tx& tx) -> Error {
      auto r = tx.ExecContext(Context(), text);
      return r ? Error() : r.error();
    });
  }

  // The integrity check and the names of the items, read from a copy.
  std::pair<std::string, std::string> ReadItems(const std::string& path) {
    std::string check, names;
    Error err = ReadCopy(Context(), path, [&](Reader& r) -> Error {
      if (Error e = QueryRow(Context(), r, "pragma integrity_check").Scan(check)) return e;
      return QueryRow(Context(), r, "select group_concat(name, ',') from (select name from items order by id)")
          .Scan(names);
    });
    EXPECT_FALSE(err) << err.Text();
    return {check, names};
  }

  testutil::TempDir dir_;
};

TEST_F(CopyTest, CopiesAFileInUseWithItsSchemaNumber) {
  auto file = OpenFile("kv.db");
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->Migrate(Context(), kKV, testdata::Migrations()));
  ASSERT_FALSE(Exec(*file, "insert into items(name) values ('a'), ('b'), ('c')"));

  // Copied while the engine keeps the file open, into a folder not made yet.
  const std::string copy = dir_.Join("snap/sub/kv.db");
  auto schema = Copy(Context(), dir_.Join("kv.db"), copy);
  ASSERT_TRUE(schema) << schema.error().Text();
  EXPECT_EQ(*schema, 2);
  EXPECT_EQ(ReadItems(copy), std::make_pair(std::string("ok"), std::string("a,b,c")));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("snap/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u) << "folders are made with mode 0750";

  // The original still takes writes; the copy does not follow.
  ASSERT_FALSE(Exec(*file, "insert into items(name) values ('d')"));
  EXPECT_EQ(ReadItems(copy).second, "a,b,c");

  // A closed file (no WAL beside it) copies too.
  ASSERT_FALSE(file->Close());
  auto again = Copy(Context(), dir_.Join("kv.db"), dir_.Join("closed.db"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 2);
  EXPECT_EQ(ReadItems(dir_.Join("closed.db")).second, "a,b,c,d");

  // "vacuum into" never overwrites a file with data in it.
  auto over = Copy(Context(), dir_.Join("kv.db"), copy);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Text().starts_with("snapshot SQLite into " + copy + ": ")) << over.error().Text();
  EXPECT_EQ(ReadItems(copy).second, "a,b,c");

  // A destination folder that cannot be made.
  auto folder = Copy(Context(), dir_.Join("kv.db"), dir_.Join("closed.db/x.db"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "snapshot SQLite: mkdir " + dir_.Join("closed.db") + ": not a directory");
}

TEST_F(CopyTest, RefusesAFileWithoutMigrationHistory) {
  auto file = OpenFile("plain.db");
  ASSERT_TRUE(file);
  ASSERT_FALSE(Exec(*file, "create table t(x integer)"));
  const std::string copy = dir_.Join("out/plain.db");
  auto r = Copy(Context(), dir_.Join("plain.db"), copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("snapshot SQLite: migration history: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("no such table: _quernhold_migrations"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(Exists(copy));

  // A missing source is opened read-only, so it is never created.
  auto missing = Copy(Context(), dir_.Join("missing.db"), dir_.Join("out/missing.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("snapshot SQLite: migration history: ", 0), 0u) << missing.error().Text();
  EXPECT_FALSE(Exists(dir_.Join("missing.db")));
}

TEST_F(CopyTest, ReadCopyCannotWrite) {
  auto file = OpenFile("kv.db");
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->Migrate(Context(), kKV, testdata::Migrations()));
  ASSERT_FALSE(Exec(*file, "insert into items(name) values ('a')"));
  const std::string copy = dir_.Join("copy.db");
  ASSERT_TRUE(Copy(Context(), dir_.Join("kv.db"), copy));

  const Error mine = Error::New("mine");
  Error err = ReadCopy(Context(), copy, [&](Reader& r) -> Error {
    std::int64_t id = 0;
    Error w = QueryRow(Context(), r, "insert into items(name) values ('x') returning id").Scan(id);
    EXPECT_TRUE(HasPrimaryCode(w, SQLITE_READONLY)) << w.Text();
    return mine;
  });
  EXPECT_TRUE(Is(err, mine));
  EXPECT_EQ(err.Text(), "read SQLite copy " + copy + ": mine");
  EXPECT_EQ(ReadItems(copy), std::make_pair(std::string("ok"), std::string("a")));

  // A missing copy is not created.
  Error missing = ReadCopy(Context(), dir_.Join("none.db"), [&](Reader& r) -> Error {
    std::int64_t n = 0;
    return QueryRow(Context(), r, "select 1").Scan(n);
  });
  EXPECT_EQ(missing.Text().rfind("read SQLite copy " + dir_.Join("none.db") + ": ", 0), 0u) << missing.Text();
  EXPECT_FALSE(Exists(dir_.Join("none.db")));
}

}  // namespace
}  // namespace quernhold::internal::sqlite
