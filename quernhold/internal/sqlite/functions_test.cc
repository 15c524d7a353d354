// The costly functions replaced on every connection: SQLite's own results on
// a table of inputs and thousands more drawn from pieces that SQLite reads
// in its own ways, and a stop inside one call once the statement's context
// ends.
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/conn.h"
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

std::unique_ptr<Conn> Replaced() {
  auto c = Conn::Open(Context(), Connector{":memory:", "BEGIN", 0, nullptr});
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? std::move(*c) : nullptr;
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

}  // namespace
}  // namespace quernhold::internal::sqlite
