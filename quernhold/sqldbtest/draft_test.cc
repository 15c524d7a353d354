/*
 * Tests NextName and Next on migrations held in memory, and drives CheckSchema the way the
 * commands do. Each call sets QUERNHOLD_SQLDB to a JSON instruction, and the test then reads the
 * appended answer file line by line as JSON.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest-spi.h>

#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/json/json.h"
#include "quernhold/sqldbtest/answer.h"
#include "quernhold/sqldbtest/sqldbtest.h"

namespace quernhold::sqldbtest::detail {
namespace {

const Context kBg = Context::Background();

// Each case checks one numbering rule: the default width of 4, the next number after the highest,
// a width of 1 kept as is, and a name without digits skipped.
TEST(NextName, NumbersFollowTheHighestAndKeepItsWidth) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string what, want;
  } cases[] = {
      {{}, "add items", "0001_add_items.sql"},
      {{{"0001_a.sql", ""}, {"0002_b.sql", ""}}, "Orders: note!", "0003_orders_note.sql"},
      {{{"7_a.sql", ""}}, "x", "8_x.sql"},
      {{{"20240101_a.sql", ""}, {"readme.sql", ""}}, "  y  ", "20240102_y.sql"},
  };
  for (const Case& c : cases) {
    sqldb::MemoryScripts m(std::map<std::string, std::string>(c.files));
    auto got = NextName(m, c.what);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  sqldb::MemoryScripts none(std::map<std::string, std::string>{});
  // "--" has no letters or digits, so it gives no word and an error.
  EXPECT_FALSE(NextName(none, "--"));
}

TEST(Next, WritesWhatSQLiteAltersAndMarksTheRestTodo) {
  sqldb::MemoryScripts m(std::map<std::string, std::string>{
      {"0001.sql", "create table items(id integer primary key, name text, old text);"
                   "create index items_old on items(old);"}});
  sqldb::Schema s{.SQL = "create table items(id integer primary key, name text not null, note text default 'x');"
                         "create index items_name on items(name);"
                         "create table tags(id integer primary key, tag text);"};
  auto c = Compare(kBg, "items", m, s);
  ASSERT_TRUE(c) << c.error().Text();
  Draft d = Next(*c, s);
  EXPECT_NE(d.sql.find("ADD COLUMN note text default 'x';"), std::string::npos) << d.sql;
  EXPECT_NE(d.sql.find("CREATE INDEX items_name on items(name);"), std::string::npos) << d.sql;
  EXPECT_NE(d.sql.find("DROP INDEX \"items_old\";"), std::string::npos) << d.sql;
  EXPECT_NE(d.sql.find("CREATE TABLE tags(id integer primary key, tag text);"), std::string::npos) << d.sql;
  // name's NOT NULL and the extra column old need a rebuild.
  EXPECT_TRUE(d.unfinished);
  EXPECT_NE(d.sql.find("-- TODO: items.name"), std::string::npos) << d.sql;
  EXPECT_NE(d.sql.find("-- TODO: items.old"), std::string::npos) << d.sql;
}

// A line that does not parse records a failure and is skipped.
std::vector<json::Value> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<json::Value> out;
  for (std::string line; std::getline(f, line);) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// A field that does not decode records a failure and gives an empty string.
std::string Str(const json::Value& v, std::string_view field) {
  std::string s;
  EXPECT_FALSE(json::Decode(json::Field(v, field), s));
  return s;
}

// The check driven as the commands drive it: the instruction in the
// environment, the answer appended to a file.
TEST(CheckSchema, AnswersTheInstructionForItsDatabaseOnly) {
  internal::testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/migrations";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/0001_items.sql") << "create table items(id integer primary key);";
  sqldb::DirScripts m(dir);
  sqldb::Schema s{.SQL = "create table items(id integer primary key, name text);"};
  const std::string answer = tmp.path() + "/answer.jsonl";
  // Builds the instruction, with what fixed to "add name", and sets it through an EnvVar local to
  // this call before running the check.
  auto ask = [&](std::string command, std::string database) {
    std::string in = "{\"answer\":";
    json::AppendString(in, answer);
    in += ",\"command\":\"" + command + "\",\"database\":\"" + database + "\",\"what\":\"add name\"}";
    internal::testutil::EnvVar env("QUERNHOLD_SQLDB", in);
    CheckSchema("items", m, s, dir);
  };
  // migrate answers with its differences but writes no file; its error is empty.
  ask("migrate", "items");
  ask("schema", "items");
  // Another database's instruction: the ordinary check, which fails on the
  // missing column and appends nothing.
  EXPECT_NONFATAL_FAILURE(ask("migrate", "other"), "items.name is declared, and the migrations make no such column");
  // 0001_items.sql is the highest, with width 4, so new writes 0002_add_name.sql.
  ask("new", "items");
  auto lines = Lines(answer);
  // Three lines: migrate, schema and new. The other database's run appended none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Str(lines[0], "database"), "items");
  EXPECT_EQ(Str(lines[0], "error"), "");
  EXPECT_EQ(Str(lines[1], "schema"), s.SQL);
  EXPECT_EQ(Str(lines[2], "wrote"), dir + "/0002_add_name.sql");
  EXPECT_EQ(Str(lines[2], "sql"), "ALTER TABLE \"items\" ADD COLUMN name text;\n");
  std::ifstream written(dir + "/0002_add_name.sql");
  std::stringstream body;
  body << written.rdbuf();
  // The file on disk holds exactly the SQL the answer reports.
  EXPECT_EQ(body.str(), Str(lines[2], "sql"));
}

}  // namespace
}  // namespace quernhold::sqldbtest::detail
