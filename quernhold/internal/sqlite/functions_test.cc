// The costly functions replaced on a connection: SQLite's own results on
// a table of inputs and thousands more drawn from pieces that SQLite reads
// in its own ways, and a stop inside one call once the statement's context
// ends.
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/authorizer.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/functions_json.h"
#include "quernhold/internal/sqlite/json_builtin.h"
#include "quernhold/internal/sqlite/limits.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/statement.h"

namespace quernhold::internal::sqlite {
namespace {

struct Null {};
struct BlobOf {
  std::string bytes;
};
using Value = std::variant<Null, std::int64_t, double, std::string, BlobOf>;

// What one call gave: an error's message, or the value's type and bytes.
struct Outcome {
  int type = 0;
  std::string bytes;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

std::string Shown(const Value& v) {
  struct V {
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return "'" + Escaped(s) + "'"; }
    std::string operator()(const BlobOf& b) const { return "x'" + Escaped(b.bytes) + "'"; }
    static std::string Escaped(const std::string& s) {
      std::string out;
      for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      }
      return out;
    }
  };
  return std::visit(V{}, v);
}

Outcome Call(sqlite3* db, const std::string& function, const std::vector<Value>& args) {
  std::string sql = "select " + function + "(";
  for (std::size_t i = 0; i < args.size(); i++) sql += i ? ", ?" : "?";
  sql += ")";
  sqlite3_stmt* st = nullptr;
  Outcome out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db);
    return out;
  }
  for (std::size_t i = 0; i < args.size(); i++) {
    const int at = static_cast<int>(i + 1);
    struct Bind {
      sqlite3_stmt* st;
      int at;
      void operator()(Null) const { sqlite3_bind_null(st, at); }
      void operator()(std::int64_t v) const { sqlite3_bind_int64(st, at, v); }
      void operator()(double v) const { sqlite3_bind_double(st, at, v); }
      void operator()(const std::string& v) const {
        sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
      void operator()(const BlobOf& v) const {
        sqlite3_bind_blob(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
      }
    };
    std::visit(Bind{st, at}, args[i]);
  }
  if (sqlite3_step(st) == SQLITE_ROW) {
    out.type = sqlite3_column_type(st, 0);
    const void* p = sqlite3_column_blob(st, 0);
    out.bytes.assign(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  } else {
    out.error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return out;
}

// SQLite's built-in functions, on a connection of its own.
class Builtin {
 public:
  Builtin() { sqlite3_open(":memory:", &db_); }
  ~Builtin() { sqlite3_close(db_); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A connection that has taken the replacements on.
std::unique_ptr<Conn> Replaced() {
  auto c = Conn::Open(Context(), Connector{":memory:", "BEGIN", 0, nullptr});
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  if (!c) return nullptr;
  EXPECT_FALSE((*c)->Bound());
  return std::move(*c);
}

struct Form {
  const char* function;
  int args;
};
constexpr Form kForms[] = {{"like", 2}, {"like", 3}, {"glob", 2},  {"instr", 2},
                           {"replace", 3}, {"trim", 2}, {"ltrim", 2}, {"rtrim", 2}};

void ExpectSame(sqlite3* ours, sqlite3* theirs, const std::string& function, const std::vector<Value>& args) {
  const Outcome a = Call(ours, function, args), b = Call(theirs, function, args);
  if (a == b) return;
  std::string call = function + "(";
  for (std::size_t i = 0; i < args.size(); i++) call += (i ? ", " : "") + Shown(args[i]);
  ADD_FAILURE() << call << "): ours " << a.type << " " << Shown(a.bytes) << " " << a.error << ", SQLite's " << b.type
                << " " << Shown(b.bytes) << " " << b.error;
}

TEST(CostlyFunctions, GiveSQLitesResultsOnATable) {
  auto ours = Replaced();
  Builtin theirs;
  using V = std::vector<Value>;
  const std::string nul("a\0b", 3);
  const struct {
    const char* function;
    V args;
  } cases[] = {
      {"like", {"a%", "ABC"}},                // ASCII folds
      {"like", {"é%", "Éa"}},                 // nothing else does
      {"like", {"a_c", "abc"}},
      {"like", {"a\\_c", "abc", "\\"}},       // an escaped wildcard is itself
      {"like", {"a\\_c", "a_c", "\\"}},
      {"like", {"%%a", "xa", "%"}},           // the escape may be a wildcard
      {"like", {"a", "a", ""}},               // not one character
      {"like", {"a", "a", "ab"}},
      {"like", {"a", "a", Null{}}},
      {"like", {Null{}, "a"}},
      {"like", {BlobOf{"a"}, "a"}},           // blobs match nothing
      {"like", {"1%", std::int64_t{123}}},
      {"like", {"%b", nul}},                  // a NUL ends the text
      {"like", {"%\x80", "a\x80"}},
      {"like", {"%\xC3\xA9_", "x\xC3\xA9y"}},
      {"like", {"_", "\xC3"}},                // a lone lead byte is one character
      {"like", {"%a%a%a%b", "aaaaaaaaaaaaab"}},
      {"glob", {"*[a-c]x", "zzbx"}},
      {"glob", {"[^a-c]*", "d"}},
      {"glob", {"[]]", "]"}},
      {"glob", {"[a-]", "-"}},
      {"glob", {"a[", "a["}},                 // an unclosed class
      {"glob", {"*[", "x"}},
      {"glob", {"?*?", "ab"}},
      {"glob", {"A*", "abc"}},                // GLOB minds case
      {"instr", {"abcabc", "ca"}},
      {"instr", {"\xC3\xA9" "a\xC3\xA9" "b", "\xC3\xA9" "b"}},  // counted in characters
      {"instr", {"\xC3\xA9\xA9", "\xA9"}},    // not inside a character
      {"instr", {"\x80x", "\x80"}},           // but the first byte begins one
      {"instr", {BlobOf{"a\0b"}, BlobOf{std::string("\0", 1)}}},  // counted in bytes
      {"instr", {BlobOf{"ab"}, "b"}},
      {"instr", {std::int64_t{12345}, std::int64_t{34}}},
      {"instr", {"abc", ""}},
      {"instr", {"", "a"}},
      {"instr", {Null{}, "a"}},
      {"replace", {"aaaa", "aa", "b"}},
      {"replace", {"abc", "", "x"}},
      {"replace", {std::int64_t{123}, "", "x"}},      // the value as it is
      {"replace", {"abc", std::string("\0x", 2), "x"}},  // a pattern that begins with NUL is empty
      {"replace", {"abc", "b", Null{}}},
      {"replace", {std::int64_t{1221}, std::int64_t{2}, std::int64_t{3}}},
      {"replace", {BlobOf{"abc"}, "b", "\xC3\xA9"}},
      {"trim", {"xxaxx", "x"}},
      {"ltrim", {"\xC3\xA9\xC3\xA9" "a", "\xC3\xA9"}},
      {"rtrim", {"a\xC3\xA9\xA9", "\xC3\xA9"}},
      {"rtrim", {"ab", "\xC3\xA9\xA9" "b"}},
      {"trim", {"abc", ""}},
      {"trim", {std::int64_t{1001}, "1"}},
      {"trim", {"aXa", std::string("a\0X", 3)}},     // the set ends at a NUL
      {"trim", {Null{}, "a"}},
      {"trim", {"a", Null{}}},
  };
  for (const auto& c : cases) ExpectSame(ours->raw(), theirs.db(), c.function, c.args);
}

// Pieces that SQLite reads each in its own way: wildcards, classes and
// escapes, both cases, characters of one to four bytes, lone lead and
// continuation bytes, overlong forms, surrogates, U+FFFE, and NUL.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      "a", "A", "b", "B", "%", "_", "*", "?", "[", "]", "^", "-", "\\", "x", "ab", "aa",
      "\xC3\xA9", "\xC3\x89", "\xC3", "\x80", "\xBF", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE0\x82\x80",
      "\xED\xA0\x80", "\xEF\xBF\xBE", "\xF4\x90\x80\x80", "\xC3\xA9\xA9", "\xFF", std::string("\0", 1), " "};
  return pieces;
}

std::string Drawn(std::mt19937& rng, int most) {
  const auto& pieces = Pieces();
  std::string s;
  for (int n = static_cast<int>(rng() % static_cast<unsigned>(most + 1)); n > 0; n--) s += pieces[rng() % pieces.size()];
  return s;
}

Value DrawnValue(std::mt19937& rng, int most) {
  switch (rng() % 16) {
    case 0: return Null{};
    case 1: return BlobOf{Drawn(rng, most)};
    case 2: return static_cast<std::int64_t>(rng() % 2000) - 1000;
    case 3: return static_cast<double>(rng() % 200) / 8.0;
    default: return Drawn(rng, most);
  }
}

TEST(CostlyFunctions, GiveSQLitesResultsOnDrawnInputs) {
  auto ours = Replaced();
  Builtin theirs;
  std::mt19937 rng(20240611);
  for (const Form& f : kForms) {
    for (int i = 0; i < 6000; i++) {
      std::vector<Value> args;
      for (int a = 0; a < f.args; a++) args.push_back(DrawnValue(rng, a == 2 && std::string(f.function) == "like" ? 1 : 8));
      ExpectSame(ours->raw(), theirs.db(), f.function, args);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A connection opens with SQLite's own functions and takes the
// replacements on when no statement of it runs: a statement under a policy
// that asks for them, or Bound, while a cursor steps, fails and changes
// nothing. Once taken on they stay, and every statement prepared before is
// prepared anew under them.
TEST(CostlyFunctions, AreTakenOnWhenNoStatementRuns) {
  auto c = Conn::Open(Context(), Connector{":memory:", "BEGIN", 0, nullptr});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  Conn& conn = **c;
  ASSERT_TRUE(conn.ExecScript(Context(), "create table big(s text); create index big_s on big(s);"
                                         "insert into big values ('a'), ('b')"));
  auto plan = [&](Stmt& st) {
    std::string detail;
    auto rows = st.Query(Context(), {});
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    while (rows && rows->Next()) {
      std::int64_t id = 0, parent = 0, unused = 0;
      EXPECT_FALSE(rows->Scan(id, parent, unused, detail));
    }
    if (rows) {
      EXPECT_FALSE(rows->Close());
    }
    return detail.substr(0, detail.find(' '));
  };
  auto eqp = conn.Prepare(Context(), "explain query plan select count(*) from big where s glob 'A*'");
  ASSERT_TRUE(eqp.has_value()) << eqp.error().Text();
  EXPECT_FALSE(conn.bounded());
  EXPECT_EQ(plan(**eqp), "SEARCH");
  const auto bounded = std::make_shared<const Authorizer>(Authorizer{.bounded = true});
  {
    auto scan = conn.Prepare(Context(), "select s from big");
    ASSERT_TRUE(scan.has_value());
    auto rows = (*scan)->Query(Context(), {});
    ASSERT_TRUE(rows.has_value() && rows->Next());
    Error err = conn.Bound();
    EXPECT_THAT(err.Text(), ::testing::HasSubstr("active statements")) << err.Text();
    auto refused = conn.Prepare(Context(), "select 'a' like 'A'", bounded);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(conn.bounded());
    EXPECT_FALSE(rows->Close());
  }
  EXPECT_EQ(plan(**eqp), "SEARCH");
  auto like = conn.Prepare(Context(), "select 'a' like 'A'", bounded);
  ASSERT_TRUE(like.has_value()) << like.error().Text();
  EXPECT_TRUE(conn.bounded());
  EXPECT_FALSE(conn.Bound());
  EXPECT_EQ(plan(**eqp), "SCAN") << "a statement prepared before is prepared anew under the replacements";
}

TEST(CostlyFunctions, StopInsideOneCallWhenTheContextEnds) {
  auto c = Replaced();
  // Each call would take minutes: its text's length times its pattern's.
  const std::string text = "printf('%.*c', 4000000, 'a')", pattern = "printf('%.*c', 40000, 'a') || 'b'";
  const std::string set = "printf('%.*c', 40000, 'b') || 'a'";  // what the text begins with, last
  const std::string calls[] = {
      text + " like '%' || " + pattern,
      text + " like '%' || " + pattern + " escape '!'",
      text + " glob '*' || " + pattern,
      "trim(" + text + ", " + set + ")",
      "ltrim(" + text + ", " + set + ")",
      "rtrim(" + text + ", " + set + ")",
  };
  for (const std::string& call : calls) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(50));
    auto st = c->Prepare(ctx, "select " + call);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    std::int64_t v = 0;
    Error err = Row(ctx, (*st)->Query(ctx, {})).Scan(v);
    ASSERT_TRUE(err) << call;
    EXPECT_TRUE(IsInterrupt(err)) << call << ": " << err.Text();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << call << ": " << err.Text();
  }
}

TEST(CostlyFunctions, StayWhateverAStatementSets) {
  // SQLite's own LIKE, set back by case_sensitive_like, tells 'a' from 'A'.
  auto like_is_ours = [](Conn& c) {
    auto st = c.Prepare(Context(), "select 'a' like 'A'");
    std::int64_t v = 0;
    if (!st) return false;
    return !Row(Context(), (*st)->Query(Context(), {})).Scan(v) && v == 1;
  };
  const auto anything = std::make_shared<const Authorizer>(Authorizer{[](const Action&) { return std::string(); }});
  const char* sets[] = {"PRAGMA case_sensitive_like = 1", "pragma CASE_SENSITIVE_LIKE(on)",
                        "PRAGMA main.case_sensitive_like = true", "PRAGMA case_sensitive_like = 0"};
  for (const char* set : sets) {
    for (int road = 0; road < 3; road++) {  // a script, a statement, one under a policy allowing all
      auto c = Replaced();
      ASSERT_TRUE(c);
      Error err;
      if (road == 0) {
        auto done = c->ExecScript(Context(), std::string("select 1; ") + set + ";");
        if (!done) err = done.error();
      } else {
        auto st = road == 1 ? c->Prepare(Context(), set) : c->Prepare(Context(), set, anything);
        if (!st) err = st.error();
        else if (auto done = (*st)->Exec(Context(), {}); !done) err = done.error();
      }
      EXPECT_TRUE(err) << set << " on road " << road;
      EXPECT_NE(err.Text().find("case_sensitive_like would give the connection SQLite's own LIKE"), std::string::npos)
          << set << " on road " << road << ": " << err.Text();
      EXPECT_TRUE(like_is_ours(*c)) << set << " on road " << road;
    }
  }
  // Reading it sets nothing.
  auto c = Replaced();
  ASSERT_TRUE(c);
  auto read = c->ExecScript(Context(), "PRAGMA case_sensitive_like");
  EXPECT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_TRUE(like_is_ours(*c));
}

// What a statement of no arguments gives: its first column's type, bytes
// and subtype, or its error and code.
struct Answer {
  int type = 0;
  unsigned subtype = 0;
  std::string bytes;
  std::string error;
  int code = 0;
  bool operator==(const Answer&) const = default;
};

Answer Answered(sqlite3* db, const std::string& sql) {
  Answer out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db);
    out.code = sqlite3_errcode(db);
    return out;
  }
  if (const int rc = sqlite3_step(st); rc == SQLITE_ROW) {
    sqlite3_value* v = sqlite3_column_value(st, 0);
    out.type = sqlite3_value_type(v);
    out.subtype = sqlite3_value_subtype(v);
    const void* p = sqlite3_value_blob(v);
    out.bytes.assign(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(sqlite3_value_bytes(v)));
  } else {
    out.error = sqlite3_errmsg(db);
    out.code = rc;
  }
  sqlite3_finalize(st);
  return out;
}

void ExpectSameAnswer(sqlite3* ours, sqlite3* theirs, const std::string& sql) {
  const Answer a = Answered(ours, sql), b = Answered(theirs, sql);
  EXPECT_EQ(a, b) << sql.substr(0, 200) << ": ours " << a.type << "/" << a.subtype << " " << a.bytes.substr(0, 100)
                  << " " << a.error << " (" << a.code << "), SQLite's " << b.type << "/" << b.subtype << " "
                  << b.bytes.substr(0, 100) << " " << b.error << " (" << b.code << ")";
}

// n copies of s.
std::string Times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// An object of n members "<prefix><i>": i, made by SQLite.
std::string Members(int n, std::string_view prefix) {
  return "(with recursive c(i) as (select 1 union all select i + 1 from c where i < " + std::to_string(n) +
         ") select json_group_object('" + std::string(prefix) + "' || i, i) from c)";
}

// A connection as it opens, with SQLite's own functions but for the JSON
// ones held to their bounds.
std::unique_ptr<Conn> Own() {
  auto c = Conn::Open(Context(), Connector{":memory:", "BEGIN", 0, nullptr});
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Every form a connection's json_set and json_insert take: SQLite's own
// called directly on a connection of each set, and, where SQLite's own
// function is not found, through a private connection.
std::vector<std::unique_ptr<Conn>> EverySet() {
  std::vector<std::unique_ptr<Conn>> sets;
  sets.push_back(Own());
  sets.push_back(Replaced());
  sets.push_back(Own());
  if (sets.back()) {
    EXPECT_FALSE(ReplaceJsonPaths(sets.back()->raw()));
  }
  return sets;
}

// SQLite's own json_set is found in the library this program runs with, so
// that a connection calls it directly rather than through a statement.
TEST(JsonFunctions, SQLitesOwnJsonSetIsFound) { EXPECT_NE(BuiltinJsonSet(), nullptr); }

void GivesSQLitesResults(const std::unique_ptr<Conn>& ours) {
  Builtin theirs;
  const std::string deep_path = "'$" + Times(".a", kJsonPathSteps) + "'";
  const std::string deep_json = "'" + Times("{\"a\":", kJsonDepth - 1) + "{}" + std::string(kJsonDepth - 1, '}') + "'";
  const std::string cases[] = {
      "json_set('{\"a\":1}', '$.a', 2, '$.b', 3)",
      "json_insert('{\"a\":1}', '$.a', 2, '$.b', 3)",
      "json_set('{}', '$.a.b[0].c', 1)",  // steps the JSON lacks
      "json_set('{}', '$.a[1]', 1)",      // which only [0] appends
      "json_set('[1,2]', '$[#]', 3, '$[#-1]', 4, '$[#-9]', 5)",
      "json_set('{}', '$.\"a.b\".c', 1)",
      "json_set('{}', '$.\"a', 1)",   // an unclosed key
      "json_set('{}', '$.', 1)",
      "json_set('{}', 'a', 1)",
      "json_set('{}', '$[1x]', 1)",
      "json_set('{}', '$.a')",        // a path without its value
      "json_set('{}')",
      "json_set('{x', '$.a', 1)",
      "json_set(NULL, '$.a', 1)",
      "json_set('{}', NULL, 1)",
      "json_set('{}', '$.a', NULL)",
      "json_set('{}', '$.a', x'00ff')",
      "json_set(x'7b7d', '$.a', 1)",  // a blob read as its text
      "json_set('{}', '$.a', 1.5, '$.b', -7, '$.c', 'x\"y')",
      "json_set(' { \"a\" : [ 1 , 2 ] } ', '$.a[1]', 9)",
      "json_set('{\"a\":1}' || char(0) || 'junk', '$.b', 2)",
      "json_set('{}', '$.a' || char(0) || '.b', 1)",
      // A value of JSON's subtype is read as JSON, not as a string, and
      // each result keeps it for the call it is passed to.
      "json_set('{}', '$.a', json('[1, 2]'))",
      "json_set('{}', '$.a', '[1, 2]')",
      "json_set('{}', '$.a', json_set('{}', '$.b', 1))",
      "json_set('{}', '$.a', json_insert('[]', '$[0]', 2))",
      "json_set('{}', '$.a', json_patch('{}', '{\"b\":1}'))",
      "json_set('{}', '$.a', '{\"b\":[1]}' -> '$.b')",
      "json_set('{}', '$.a', json_object('b', json_array(1)))",
      "json_array(json_set('{}', '$.a', 1), json_patch('[]', '{}'))",
      "json_set(json('{}'), '$.a', 1)",
      "json_insert('{}', '$.a', 1, '$.a', 2)",
      "json_insert('{}', 1)",
      "json_insert('{}', '$.a', 1, '$.b')",  // odd arguments
      "json_set('{}', '$', 1)",               // the root itself
      "json_insert('{}', '$', 1)",
      "json_set('{}', '$.a', 1, '$.a.b', 2)",  // a path through a value set before
      "json_insert('[1,2]', '$[#]', 3)",
      "json_insert('[1,2]', '$[#-1]', 3, '$[#-3]', 4)",
      "json_set('[]', '$[#]', json('{\"b\":[]}'), '$[0].b[#]', 1)",
      "json_set('{\"a\":[1]}', '$.a[#]', json('{\"b\":2}'))",
      "json_set('{}', '$[#]', 1)",  // [#] of an object
      "json_set('[1]', '$[#-]', 1)",
      "json_set('[1]', '$[#-x]', 1)",
      "json_set('[1]', '$[00]', 2)",
      "json_set('{}', '$a', 1)",
      "json_insert('{}', 3, 1)",  // a path that is a number
      "json_set('{}', '$.a', 1, NULL, 2, '$.b', 3)",
      "json_set('{}', '$.a', json('x'))",  // a value that is no JSON
      "json_set('{}', '$.a', json(NULL))",
      "json_set('{}', '$.a', json('\"s\"'))",
      "json_set('{}', '$.a', char(1234))",
      "json_set('{}', '$.a', 1e300 * 1e300)",
      "json_set('{}', " + deep_path + ", 1)",
      "json_insert(" + deep_json + ", " + deep_path + ", 1)",
      "json_patch('{\"a\":1,\"b\":{\"c\":2}}', '{\"a\":null,\"b\":{\"d\":3},\"e\":{\"f\":null}}')",
      "json_patch('{\"a\":{\"b\":1}}', '{\"a\":{\"c\":2},\"a\":{\"d\":3},\"a\":4,\"a\":{\"e\":5}}')",
      "json_patch('{\"a\":1,\"a\":2}', '{\"a\":3}')",
      "json_patch('[1]', '{\"a\":null,\"b\":{\"c\":null}}')",
      "json_patch('{\"a\":1}', '[1]')",
      "json_patch('{\"a\":1}', '\"x\"')",
      "json_patch('{\"\\u0061\":1}', '{\"a\":2}')",  // keys compared as written
      "json_patch('{}', '{')",
      "json_patch('{', '{}')",
      "json_patch(NULL, '{}')",
      "json_patch('{}', NULL)",
      "json_patch(x'7b7d', '{\"a\":1}')",
      "json_patch(1, 2)",
      "json_patch(" + deep_json + ", " + deep_json + ")",
      "json_patch('{}', " + Members(3000, "k") + ")",
  };
  for (const std::string& c : cases) ExpectSameAnswer(ours->raw(), theirs.db(), "select " + c);
  // A JSON text too long for the connection.
  sqlite3_limit(ours->raw(), SQLITE_LIMIT_LENGTH, 100);
  sqlite3_limit(theirs.db(), SQLITE_LIMIT_LENGTH, 100);
  ExpectSameAnswer(ours->raw(), theirs.db(), "select json_set('{}', '$.a', '" + std::string(95, 'x') + "')");
}

TEST(JsonFunctions, GiveSQLitesResultsOnATable) {
  for (const auto& c : EverySet()) {
    ASSERT_TRUE(c);
    GivesSQLitesResults(c);
  }
}

// json_set and json_insert are bounded on every connection as it opens:
// SQLite's own recurse once per step of a path the JSON lacks and end a
// thread of 8 MiB of stack at some 65,000.
TEST(JsonFunctions, PathsAreBoundedOnEveryConnection) {
  auto c = Own();
  ASSERT_TRUE(c);
  for (const char* function : {"json_set", "json_insert"}) {
    const std::string deep = std::string("select length(") + function + "('{}', '$" + Times(".a", 70000) + "', 1))";
    const Answer a = Answered(c->raw(), deep);
    EXPECT_THAT(a.error, ::testing::HasSubstr(std::string(function) + "(): a JSON path of more than 2000 steps"));
    EXPECT_EQ(a.code, SQLITE_ERROR);
  }
}

void RefusesDeepPathsAndCostlyPatches(const std::unique_ptr<Conn>& ours) {
  Builtin theirs;
  const std::string too_deep = "'$" + Times(".a", kJsonPathSteps + 1) + "'";
  const struct {
    std::string call;
    const char* says;  // empty: SQLite's own answer
  } cases[] = {
      {"json_set('{}', " + too_deep + ", 1)", "json_set(): a JSON path of more than 2000 steps"},
      {"json_insert('{}', '$.a', 1, " + too_deep + ", 1)", "json_insert(): a JSON path of more than 2000 steps"},
      {"json_set('[]', '$" + Times("[0]", 100000) + "', 1)", "more than 2000 steps"},
      {"json_set('{}', '$" + Times(".\"a.b\"", 5000) + "', 1)", "more than 2000 steps"},
      {"json_set('[]', '$" + Times("[#-1]", 2001) + "', 1)", "more than 2000 steps"},
      // Patches whose members SQLite compares pairwise: every key found late
      // or not at all, or each appended member walking the whole patch.
      {"json_patch(" + Members(10000, "k") + ", " + Members(10000, "k") + ")", "json_patch(): merging these objects"},
      {"json_patch(" + Members(10000, "k") + ", " + Members(10000, "j") + ")", "json_patch(): merging"},
      {"json_patch('{}', " + Members(10000, "k") + ")", "json_patch(): merging"},
      {"json_patch('{\"a\":' || " + Members(10000, "k") + " || '}', '{\"a\":' || " + Members(10000, "j") + " || '}')",
       "json_patch(): merging"},
      // Few members, but long keys that differ only at their ends.
      {"json_patch(" + Members(3000, "k" + std::string(500, 'x')) + ", " +
           Members(3000, "k" + std::string(500, 'x') + "y") + ")",
       "json_patch(): merging"},
      // Large, but cheap: the patch is small, or merged where its keys come first.
      {"json_patch(" + Members(300000, "k") + ", '{\"k300000\":null,\"x\":{\"y\":null}}')", ""},
      {"json_patch('{\"a\":' || " + Members(300000, "k") + " || ',\"b\":{}}', '{\"b\":' || " + Members(2000, "j") +
           " || '}')",
       ""},
      {"json_patch(" + Members(5000, "k") + ", json_set(" + Members(5000, "k") + ", '$.k1', 0))", ""},
  };
  for (const auto& c : cases) {
    const std::string sql = "select " + c.call;
    if (std::string_view(c.says).empty()) {
      ExpectSameAnswer(ours->raw(), theirs.db(), sql);
      continue;
    }
    const Answer a = Answered(ours->raw(), sql);
    EXPECT_NE(a.error.find(c.says), std::string::npos) << sql.substr(0, 120) << ": " << a.error;
    EXPECT_EQ(a.code, std::string_view(c.says).starts_with("json_patch") ? SQLITE_TOOBIG : SQLITE_ERROR) << sql.substr(0, 120);
  }
}

TEST(JsonFunctions, RefuseDeepPathsAndCostlyPatches) {
  for (const auto& c : EverySet()) {
    ASSERT_TRUE(c);
    RefusesDeepPathsAndCostlyPatches(c);
  }
}

}  // namespace
}  // namespace quernhold::internal::sqlite
