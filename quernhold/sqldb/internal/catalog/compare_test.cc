#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quernhold/sqldb/internal/catalog/catalog.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

struct Said {
  What what;
  std::string sentence;
  friend bool operator==(const Said&, const Said&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Said& s) {
    return os << static_cast<int>(s.what) << ": " << s.sentence;
  }
};

// The differences between two schemas run in memory, each told as the
// check tells it: the table users is declared by the type User, others by none.
std::vector<Said> Differences(const std::string& declared, const std::string& file) {
  auto d = Declare(Context(), declared);
  auto f = Declare(Context(), file);
  EXPECT_TRUE(d && f);
  if (!d || !f) return {};
  std::vector<Said> out;
  for (const Difference& diff : Compare(*d, *f))
    out.push_back({diff.What, diff.Sentence(diff.Table == "users" ? "User" : "", "the file", "has", "does")});
  return out;
}

TEST(Compare, EveryKindAndItsSentence) {
  struct Case {
    std::string declared, file;
    std::vector<Said> want;
  };
  const std::string users = "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL);";
  const Case cases[] = {
      {users, "", {{What::MissingTable, "users is declared in User, and the file has no such table; is a migration missing?"}}},
      {"CREATE TABLE posts (id);", "",
       {{What::MissingTable, "posts is declared, and the file has no such table; is a migration missing?"}}},
      {users, "CREATE TABLE users (id INTEGER PRIMARY KEY);",
       {{What::MissingColumn,
         "users.email is declared in User, and the file has no such column; is a migration missing?"}}},
      {users, "CREATE TABLE users (id INTEGER PRIMARY KEY, nick, email TEXT NOT NULL);",
       {{What::ExtraColumn, "users.nick is in the file, and User has no field for it"}}},
      {"CREATE TABLE posts (id);", "CREATE TABLE posts (id, body);",
       {{What::ExtraColumn, "posts.body is in the file, and the schema has no field for it"}}},
      {"CREATE TABLE users (n VARCHAR(10), m INT);", "CREATE TABLE users (n TEXT, m INTEGER);",
       {{What::ColumnType, "users.n is VARCHAR(10) in the schema and TEXT in the file"}}},
      {"CREATE TABLE users (id INTEGER PRIMARY KEY, n NOT NULL);", "CREATE TABLE users (id INTEGER PRIMARY KEY NOT NULL, n);",
       {{What::NotNull, "users.n is NOT NULL in the schema and nullable in the file"}}},
      {"CREATE TABLE users (a DEFAULT 'a', b DEFAULT 1, c DEFAULT NULL, d DEFAULT x'00');",
       "CREATE TABLE users (a DEFAULT 'A', b DEFAULT 1.0, c, d DEFAULT 0);",
       {{What::Default, "users.a defaults to 'a' in the schema and to 'A' in the file"},
        {What::Default, "users.d defaults to x'00' in the schema and to 0 in the file"}}},
      {"CREATE TABLE users (a DEFAULT 1, b DEFAULT (1 + 1));", "CREATE TABLE users (a, b DEFAULT 2);",
       {{What::Default, "users.a defaults to 1 in the schema and to nothing in the file"},
        {What::Default, "users.b defaults to 1 + 1 in the schema and to 2 in the file"}}},
      {users, "CREATE TABLE users (id INTEGER, email TEXT NOT NULL, PRIMARY KEY (id, email));",
       {{What::PrimaryKey, "users has the primary key (id) in the schema and (id, email) in the file"}}},
      {"CREATE TABLE users (id PRIMARY KEY); CREATE TABLE posts (author REFERENCES users ON DELETE CASCADE, editor REFERENCES users (id) ON UPDATE NO ACTION);",
       "CREATE TABLE users (id PRIMARY KEY); CREATE TABLE posts (author REFERENCES users, editor REFERENCES Users (ID), x REFERENCES users (id) ON UPDATE SET NULL);",
       {{What::ExtraColumn, "posts.x is in the file, and the schema has no field for it"},
        {What::ForeignKey, "posts.author refers to users (id) ON DELETE CASCADE in the schema and to users (id) in the file"},
        {What::ForeignKey, "posts.x refers to nothing in the schema and to users (id) ON UPDATE SET NULL in the file"}}},
      // Foreign keys on the same columns compare as multisets: one more in
      // the file refuses rows the schema allows.
      {"CREATE TABLE users (id PRIMARY KEY); CREATE TABLE tags (id PRIMARY KEY); CREATE TABLE posts (author REFERENCES users);",
       "CREATE TABLE users (id PRIMARY KEY); CREATE TABLE tags (id PRIMARY KEY); CREATE TABLE posts (author REFERENCES users, FOREIGN KEY (author) REFERENCES tags);",
       {{What::ForeignKey, "posts.author refers to nothing in the schema and to tags (id) in the file"}}},
      {"CREATE TABLE users (id PRIMARY KEY); CREATE TABLE posts (a, FOREIGN KEY (a) REFERENCES users, FOREIGN KEY (a) REFERENCES users);",
       "CREATE TABLE users (id PRIMARY KEY); CREATE TABLE posts (a REFERENCES users);",
       {{What::ForeignKey, "posts.a refers to users (id) in the schema and to nothing in the file"}}},
      {"CREATE TABLE users (id PRIMARY KEY); CREATE TABLE posts (a, FOREIGN KEY (a) REFERENCES users, FOREIGN KEY (a) REFERENCES users ON DELETE CASCADE);",
       "CREATE TABLE users (id PRIMARY KEY); CREATE TABLE posts (a, FOREIGN KEY (a) REFERENCES users ON DELETE CASCADE, FOREIGN KEY (A) REFERENCES Users);",
       {}},
      {users + "CREATE INDEX users_email ON users (email);", users,
       {{What::MissingIndex, "the index users_email on users is declared, and the file has no such index"}}},
      {users, users + "CREATE INDEX users_email ON users (email); CREATE INDEX users_part ON users (email) WHERE id > 0; CREATE INDEX users_expr ON users (lower(email));",
       {{What::ExtraIndex, "the file has the index users_email on users, which the schema does not declare"}}},
      {users + "CREATE INDEX users_email ON users (email);", users + "CREATE UNIQUE INDEX users_email ON users (email, id) WHERE id > 0;",
       {{What::IndexShape, "the index users_email is (email) in the schema and UNIQUE (email, id) WHERE \u2026 in the file"}}},
      {"CREATE TABLE users (a INT) STRICT; CREATE TABLE posts (a INT);", "CREATE TABLE users (a INT); CREATE TABLE posts (a INT) STRICT;",
       {{What::Strict, "users is STRICT in the schema and not STRICT in the file"}}},
      {"CREATE TABLE users (a PRIMARY KEY) WITHOUT ROWID;", "CREATE TABLE users (a NOT NULL PRIMARY KEY);",
       {{What::WithoutRowID, "users is WITHOUT ROWID in the schema and a table with rowids in the file"}}},
      {"CREATE TABLE users (a CHECK (length(a) > 3), b CHECK (b > 0), c CHECK (c > 0), CHECK (c > 0));",
       "CREATE TABLE users (a, b CHECK (B>0), c CHECK (c > 0), CHECK (a <> ''));",
       {{What::Check, "users checks length(a) > 3 in the schema, and the file does not; spelled otherwise, or changed?"},
        {What::Check, "users checks c > 0 in the schema, and the file does not; spelled otherwise, or changed?"},
        {What::Check, "users checks a <> '' in the file, and the schema does not; spelled otherwise, or changed?"}}},
      {"CREATE TABLE users (at DEFAULT CURRENT_TIMESTAMP, b DEFAULT (lower('X')));",
       "CREATE TABLE users (at DEFAULT current_timestamp, b DEFAULT (datetime('now')));",
       {{What::DefaultExpression, "users.b defaults to lower('X') in the schema and to datetime('now') in the file"}}},
      {users + "CREATE INDEX users_by_email ON users (email);", users + "CREATE INDEX users_email ON users (EMAIL);",
       {{What::RenamedIndex, "the index users_by_email on users is users_email in the file"}}},
      // Equal schemas, and a table only the file has.
      {users, users + "CREATE TABLE extra (a);", {}},
      {"CREATE TABLE Users (ID INTEGER PRIMARY KEY, \"Email\" TEXT NOT NULL);", users, {}},
      // Two UNIQUE constraints written in the other order carry each
      // other's names, and are the same constraints.
      {"CREATE TABLE users (a, b, UNIQUE (a), UNIQUE (b));", "CREATE TABLE users (a, b, UNIQUE (b), UNIQUE (a));", {}},
      {"CREATE TABLE users (a, b, UNIQUE (a));", "CREATE TABLE users (a, b, UNIQUE (b), UNIQUE (a));",
       {{What::ExtraIndex,
         "the file has the index sqlite_autoindex_users_1 on users, which the schema does not declare"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Differences(c.declared, c.file), c.want) << c.declared << " | " << c.file;
}

TEST(Compare, FieldsOfTheFileSide) {
  auto d = Declare(Context(), "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT);");
  auto f = Declare(Context(), "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT UNIQUE, nick TEXT NOT NULL);");
  ASSERT_TRUE(d && f);
  EXPECT_EQ(Compare(*d, *f),
            (std::vector<Difference>{
                {What::ExtraColumn, "users", "nick", "", "nick TEXT NOT NULL"},
                {What::ExtraIndex, "users", "sqlite_autoindex_users_1", "", "UNIQUE (email), of a UNIQUE constraint in users"},
            }));
  EXPECT_EQ(Compare(*f, *d).front(), (Difference{What::MissingColumn, "users", "nick", "nick TEXT NOT NULL", ""}));
  auto missing = Compare(*d, Catalog{});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Declared, "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT)");
}

TEST(Sentence, OtherSidesAndKinds) {
  const Difference check{What::Check, "users", "", "a > 0", ""};
  EXPECT_EQ(check.Sentence("", "the migrations", "make", "do"),
            "users checks a > 0 in the schema, and the migrations do not; spelled otherwise, or changed?");
  const Difference missing{What::MissingTable, "users", "", "", ""};
  EXPECT_EQ(missing.Sentence("", "the migrations", "make", "do"),
            "users is declared, and the migrations make no such table; is a migration missing?");
  EXPECT_EQ((Difference{static_cast<What>(99), "users", "", "", ""}).Sentence("User", "the file", "has", "does"),
            "users differs");
}

}  // namespace
}  // namespace quernhold::sqldb::internal::catalog
