/*
 * Tests how Arg maps each accepted type to a SQLite form, which types are not Storable, and how
 * refusals are reported. One encodes a single Arg through EncodeArguments, and the table of cases
 * compares the kind and the integer or bytes it yields. The refusal cases encode whole argument
 * lists and check both the ErrInvalidRequest wrapping and the 1-based position in the text. A
 * fixture test then runs real statements: a text full of SQL syntax is stored as data, and a NaN
 * is refused before the write.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "quernhold/sqldb/state.h"
#include "quernhold/sqldb/test_util.h"

namespace quernhold::sqldb::testing {
namespace {

// A Valuer: its Value() makes it Storable, and Money{250} binds as the integer 250.
struct Money {
  std::int64_t cents = 0;
  Result<sqldb::Value> Value() const { return sqldb::Value::Int(cents); }
};
// Its failure becomes the argument's refusal, with the text unchanged.
struct BadValuer {
  Result<sqldb::Value> Value() const { return Fail(Error::New("no value today")); }
};
// SetCustom hands this NaN float to SetValue, which refuses it like a plain NaN.
struct NaNValuer {
  Result<sqldb::Value> Value() const { return sqldb::Value::Float(std::nan("")); }
};
// No fixed form: only JSON<Point> stores it, through the ToJSON found by argument lookup.
struct Point {
  int x = 0, y = 0;
};
// For {1, 2} this gives {"x":1,"y":2}, the text the JSON case expects.
Result<std::string> ToJSON(const Point& p) { return Sprintf("{\"x\":%d,\"y\":%d}", p.x, p.y); }

// The types without a fixed form do not compile.
static_assert(Storable<int> && Storable<const int*> && Storable<std::optional<double>> && Storable<Date>);
static_assert(Storable<Money> && Storable<JSON<Point>> && Storable<std::vector<std::uint8_t>>);
static_assert(Storable<std::array<std::uint8_t, 4>> && Storable<UUID> && Storable<std::chrono::milliseconds>);
// Nullable only once: a pointer to a pointer, an optional pointer and an optional optional are all
// rejected.
static_assert(!Storable<int**> && !Storable<std::optional<int*>> && !Storable<std::optional<std::optional<int>>>);
// std::vector<int> is not a ByteList, because int is not one of the Byte types.
static_assert(!Storable<std::map<int, int>> && !Storable<Point> && !Storable<std::vector<int>>);
static_assert(!Storable<void (*)()> || !Storable<void()>);

// The encoded form of one argument, or its error; it borrows from a.
Result<internal::sqlite::Arg> One(const Arg& a) {
  // A refusal recorded in a surfaces here as the encoding's error.
  auto enc = detail::EncodeArguments(std::span<const Arg>(&a, 1));
  if (!enc) return Fail(enc.error());
  return (*enc)[0];
}

using K = internal::sqlite::Arg::Kind;

TEST(Arguments, FixedForms) {
  const int one = 1;
  const int* none = nullptr;
  const bool yes = true;
  // Plain texts and byte strings are borrowed: they outlive the table.
  const std::vector<std::uint8_t> hi{'h', 'i'}, empty;
  // Quotes and SQL syntax in a value; binding keeps them byte for byte.
  const std::string hostile = "it's'); drop table items; --";
  const JSON<std::string> list{"[1, 2]"};
  UUID u;
  // Bytes 0 to 15, so the expected text reads as consecutive hex pairs.
  for (int i = 0; i < 16; ++i) u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  struct Case {
    std::string what;
    Arg arg;
    K kind;
    std::int64_t integer = 0;
    std::string text = {};
  };
  // Durations truncate toward zero by integer division of nanoseconds (2.9 ms gives 2, -1.5 ms
  // gives -1), while times floor (-0.5 ms gives -1).
  const Case cases[] = {
      {"true", true, K::Integer, 1},
      {"false", false, K::Integer, 0},
      {"a pointer to true", &yes, K::Integer, 1},
      {"a null pointer", none, K::Null},
      {"a pointer", &one, K::Integer, 1},
      {"an empty optional", std::optional<int>(), K::Null},
      {"int8", std::int8_t{-5}, K::Integer, -5},
      {"2^63-1 unsigned", std::uint64_t{9223372036854775807u}, K::Integer, 9223372036854775807},
      {"1.5 ms after the epoch", Time::UnixNano(1'500'000), K::Integer, 1},
      {"0.5 ms before the epoch", Time::UnixNano(-500'000), K::Integer, -1},
      {"-1.5 ms", std::chrono::microseconds(-1500), K::Integer, -1},
      {"2.9 ms", std::chrono::microseconds(2900), K::Integer, 2},
      {"a leap day", Date{2024, 2, 29}, K::Text, 0, "2024-02-29"},
      {"year 0", Date{0, 1, 1}, K::Text, 0, "0000-01-01"},
      {"a UUID", u, K::Text, 0, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {"an array", std::array<std::uint8_t, 3>{1, 2, 3}, K::Blob, 0, "\x01\x02\x03"},
      {"bytes", hi, K::Blob, 0, "hi"},
      {"empty bytes", empty, K::Blob, 0, ""},
      {"text", hostile, K::Text, 0, hostile},
      {"JSON", JSON<Point>{{1, 2}}, K::Text, 0, "{\"x\":1,\"y\":2}"},
      {"a JSON text", list, K::Text, 0, "[1, 2]"},
      {"a valuer", Money{250}, K::Integer, 250},
      {"a named time", Named("at", Time::UnixMilli(7)), K::Integer, 7},
  };
  for (const Case& c : cases) {
    auto a = One(c.arg);
    ASSERT_TRUE(a) << c.what << ": " << a.error().Text();
    EXPECT_EQ(a->kind(), c.kind) << c.what;
    // Only the payload that matches the kind is compared; the other Case fields stay at their
    // defaults.
    if (c.kind == K::Integer) {
      EXPECT_EQ(a->integer(), c.integer) << c.what;
    }
    if (c.kind == K::Text || c.kind == K::Blob) {
      EXPECT_EQ(a->bytes(), c.text) << c.what;
    }
  }
  // The name is checked separately, since Case has no field for it.
  const Arg at = Named("at", Time::UnixMilli(7));
  auto named = One(at);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name(), "at");
  // Infinity is not NaN, so it binds as REAL and reads back infinite.
  const Arg infinite = std::numeric_limits<double>::infinity();
  auto inf = One(infinite);
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->real()));
}

TEST(Arguments, RefusalsNameTheirPosition) {
  struct Case {
    std::string what;
    std::vector<Arg> args;
    int position;
    std::string cause;
  };
  // Positions are 1-based and count every argument, named ones included, so the named NaN placed
  // second is "argument 2".
  const std::vector<Case> cases = {
      {"uint64 max", {std::numeric_limits<std::uint64_t>::max()}, 1, "past the int64 an INTEGER column holds"},
      {"NaN third", {1, "x", std::nan("")}, 3, "a NaN, which a REAL column stores as NULL"},
      {"Feb 29 2023", {Date{2023, 2, 29}}, 1, "not a day of the calendar: 2023-02-29"},
      {"month 13", {1, Date{2023, 13, 1}}, 2, "not a day of the calendar: 2023-13-01"},
      {"year 10000", {Date{10000, 1, 1}}, 1, "not a day of the calendar: 10000-01-01"},
      {"year -1", {Date{-1, 1, 1}}, 1, "not a day of the calendar: -001-01-01"},
      {"a named NaN", {1, Named("r", std::nan(""))}, 2, "a NaN, which a REAL column stores as NULL"},
      {"a failing valuer", {BadValuer{}}, 1, "no value today"},
      {"a NaN valuer", {NaNValuer{}}, 1, "a NaN, which a REAL column stores as NULL"},
      {"bad JSON text", {JSON<std::string>{"{nope"}}, 1, "not valid JSON"},
      {"a wire NaN", {Value::Float(std::nan(""))}, 1, "a NaN, which a REAL column stores as NULL"},
  };
  for (const Case& c : cases) {
    auto enc = detail::EncodeArguments(c.args);
    ASSERT_FALSE(enc) << c.what;
    EXPECT_TRUE(Is(enc.error(), ErrInvalidRequest)) << c.what;
    // Each refusal reads "invalid request: argument N: cause".
    EXPECT_EQ(enc.error().Text(), Sprintf("invalid request: argument %d: %s", c.position, c.cause)) << c.what;
  }
}

TEST_F(SqlFixture, ValuesOnlyBind) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  const std::string hostile = "x'); drop table items; --";
  // The hostile text is a bound value. It comes back equal, and the table still answers the
  // select.
  ASSERT_TRUE(db->Exec(kBg, "insert into items(name, note) values (?, ?)", {hostile, Date{2024, 1, 31}}));
  auto rows = Query(kBg, *db, "select name, note from items where name = ?", {hostile});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Values.size(), 1u);
  EXPECT_EQ(rows->Values[0][0], Value::Text(hostile));
  EXPECT_EQ(rows->Values[0][1], Value::Text("2024-01-31"));
  // Refused while encoding, before the write. The "sql \"items\": " prefix comes on top of the
  // encoding's text.
  auto refused = db->Exec(kBg, "insert into items(name) values (?)", {std::nan("")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "sql \"items\": invalid request: argument 1: a NaN, which a REAL column stores as NULL");
}

}  // namespace
}  // namespace quernhold::sqldb::testing
