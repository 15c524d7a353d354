/*
 * Tests the value codecs end to end through buckets. Each built-in codec must round-trip and leave
 * the exact stored bytes or nulls in `cells`. Rows written straight into `cells` check the error
 * text each codec gives for a value it cannot read. A custom codec that throws must fail only that
 * call. Values must stay inline, spill or be refused at the right sizes. Several tests bypass the
 * API with Exec and Count on the SQLite tables to set up or check the raw rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <limits>

#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

// An empty class, so it takes the codec that stores Null.
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};

// Gets the JSON codec through the AppendJSON and ReadJSON hooks below, found by argument-dependent
// lookup.
struct User {
  std::string name;
  std::int64_t age = 0;
  friend bool operator==(const User&, const User&) = default;
};
Error AppendJSON(std::string& out, const User& u) {
  json::ObjectWriter w(out);
  w.String("name", u.name).Int("age", u.age);
  return w.Close();
}
Error ReadJSON(const json::Value& in, User& u) {
  if (Error e = json::Decode(json::Field(in, "name"), u.name)) return e;
  return json::Decode(json::Field(in, "age"), u.age);
}

using CodecTest = testing::KvFixture;

// Turns any Result into its Error, empty on success, so calls that return different value types
// fit one case table.
template <class R>
Error ErrorOf(const R& r) {
  return r ? Error() : r.error();
}

template <class T>
void RoundTrip(const Context& ctx, const Bucket<T>& b, const T& v) {
  ASSERT_FALSE(b.Set(ctx, "k", v));
  auto got = b.Get(ctx, "k");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->second);
  // NaN never equals itself and -0.0 equals 0.0, so floats are compared by their bytes instead.
  if constexpr (std::is_floating_point_v<T>) {
    EXPECT_EQ(std::memcmp(&got->first, &v, sizeof(T)), 0);  // bit for bit
  } else {
    EXPECT_TRUE(got->first == v);
  }
}

TEST_F(CodecTest, EveryCodecRoundTrips) {
  auto raw = Open_<Raw>("raw");
  for (const Raw& r : {Raw::Nothing(), Raw::Integer(-1), Raw::Of(""), Raw::Of("bytes")}) RoundTrip(ctx_, raw, r);
  ASSERT_FALSE(raw.Set(ctx_, "e", Raw::Of("")));
  // An empty byte string is stored as a zero-length blob, not as Null, which is how Raw::Of("")
  // stays distinct from Raw::Nothing().
  EXPECT_EQ(Count("select typeof(value) = 'blob' and length(value) = 0 from cells where path = x'0265'"), 1);
  ASSERT_FALSE(raw.Set(ctx_, "n", Raw::Nothing()));
  EXPECT_EQ(Count("select value is null from cells where path = x'026e'"), 1);
  // Three is outside RawKind's values, so encoding fails before any row is written.
  Error bad = raw.Set(ctx_, "k", Raw{static_cast<RawKind>(3), 0, {}});
  EXPECT_TRUE(Is(bad, ErrInvalidRequest));
  EXPECT_NE(bad.Text().find("a Raw of kind 3"), std::string::npos);

  // The explicit length keeps the embedded zero byte, checking that strings are stored by length
  // and not cut at the zero.
  RoundTrip(ctx_, Open_<std::string>("str"), std::string("text\0with zero", 14));
  RoundTrip(ctx_, Open_<std::vector<std::uint8_t>>("vec"), std::vector<std::uint8_t>{0, 1, 255});
  RoundTrip(ctx_, Open_<bool>("bool"), true);
  RoundTrip(ctx_, Open_<std::int8_t>("i8"), std::int8_t{-128});
  RoundTrip(ctx_, Open_<std::uint32_t>("u32"), std::uint32_t{4'000'000'000u});
  RoundTrip(ctx_, Open_<std::int64_t>("i64"), std::numeric_limits<std::int64_t>::min());
  RoundTrip(ctx_, Open_<std::uint64_t>("u64"), std::numeric_limits<std::uint64_t>::max());
  // The largest uint64 is stored as eight 0xff bytes, not as an SQLite integer, which could not
  // hold it.
  EXPECT_EQ(Count("select value = x'ffffffffffffffff' from cells c join buckets b on b.id = c.bucket where b.name = 'u64'"), 1);
  RoundTrip(ctx_, Open_<double>("f64"), -0.0);
  RoundTrip(ctx_, Open_<double>("nan"), std::numeric_limits<double>::quiet_NaN());
  RoundTrip(ctx_, Open_<double>("one"), 1.0);
  EXPECT_EQ(Count("select value = x'3ff0000000000000' from cells c join buckets b on b.id = c.bucket where b.name = 'one'"), 1);
  RoundTrip(ctx_, Open_<float>("f32"), 1.0f);
  EXPECT_EQ(Count("select value = x'3f800000' from cells c join buckets b on b.id = c.bucket where b.name = 'f32'"), 1);
  RoundTrip(ctx_, Open_<Nothing>("nothing"), Nothing{});
  RoundTrip(ctx_, Open_<User>("users"), User{"Ann <&>", 41});
  EXPECT_EQ(Count("select value = cast('{\"name\":\"Ann \\u003c\\u0026\\u003e\",\"age\":41}' as blob) from cells c"
                  " join buckets b on b.id = c.bucket where b.name = 'users'"), 1);
  RoundTrip(ctx_, Open_<std::vector<std::int64_t>>("list"), std::vector<std::int64_t>{1, 2, 3});

  // This codec stores only the name, so age reads back as 0 and the round-trip value uses 0.
  Codec<User> custom{[](const User& u) -> Result<std::string> { return u.name; },
                     [](std::string_view b) -> Result<User> { return User{std::string(b), 0}; }};
  RoundTrip(ctx_, *OpenBucket<User>(ctx_, *kv_, "custom", {UseCodec(custom)}), User{"only the name", 0});
}

// What each codec says of a stored value it cannot read.
TEST_F(CodecTest, CorruptStoredValues) {
  // Writes the row with raw SQL so the bad value skips every codec. The expected text is the
  // codec's message prefixed with the bucket and key.
  auto check = [&](auto bucket, const std::string& stored, const std::string& text) {
    Exec("insert or replace into cells (bucket, path, version, value) values (" + std::to_string(bucket.core().id()) +
         ", x'026b', 1, " + stored + ")");
    auto got = bucket.Get(ctx_, "k");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCorruptData)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "kv: bucket \"" + bucket.Name() + "\", key \"k\": " + text);
  };
  check(Open_<bool>("b"), "'text'", "corrupt data: a stored value is string where an integer was written");
  // 300 is over int8's maximum of 127, so the integer decoder refuses to narrow it.
  check(Open_<std::int8_t>("i8"), "300", "corrupt data: 300 does not fit a int8");
  check(Open_<std::uint8_t>("u8"), "-1", "corrupt data: -1 does not fit a uint8");
  // Seven bytes where the uint64 codec needs exactly eight.
  check(Open_<std::uint64_t>("u64"), "x'01020304050607'",
        "corrupt data: a stored value is []uint8 where eight bytes was written");
  // A 4-byte blob read as a double fails the width check.
  check(Open_<double>("f64"), "x'3f800000'",
        "corrupt data: a stored value is []uint8 where a float's bits was written: a float64's bits are 8 bytes");
  check(Open_<Nothing>("nothing"), "5", "corrupt data: a stored value is int64 where nothing was written");
  check(Open_<std::string>("s"), "'text'", "corrupt data: a stored value is string where bytes was written");
  check(Open_<Raw>("raw"), "1.5", "corrupt data: a stored value is float64 where nothing, an integer or bytes was written");

  auto flag = Open_<bool>("flag");
  Exec("insert into cells (bucket, path, version, value) values (" + std::to_string(flag.core().id()) + ", x'026b', 1, 2)");
  // The bool codec reads any nonzero integer as true, so a stored 2 is not corrupt.
  EXPECT_TRUE(flag.Get(ctx_, "k")->first);

  // A decoding failure still gives the entry's key, version and expiry.
  auto users = Open_<User>("users");
  Exec("insert into cells (bucket, path, version, expires, value) values (" + std::to_string(users.core().id()) +
       ", x'026b', 7, 9000000000000, x'7b')");
  Entry<User> e;
  bool found = true;
  Error err = users.GetEntry(ctx_, "k", e, found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(Is(err, ErrCorruptData));
  EXPECT_NE(As<KeyError>(err), nullptr);
  EXPECT_EQ(e.Version.Revision(), 7);
  EXPECT_EQ(e.ExpiresAt.UnixMilli(), 9'000'000'000'000);
}

// A custom codec that throws fails the one call that met it, for its key;
// nothing escapes as an exception and no row changes.
TEST_F(CodecTest, ThrowingCodecFailsTheCall) {
  Codec<std::string> throwing{[](const std::string& v) -> Result<std::string> {
                                if (v == "throw") throw std::runtime_error("boom");
                                return v;
                              },
                              [](std::string_view) -> Result<std::string> { throw std::runtime_error("boom"); }};
  auto plain = Open_<std::string>("throws");
  ASSERT_FALSE(plain.Set(ctx_, "k", "v"));
  // Opens the name "throws" a second time with the throwing codec, so it reads the row the plain
  // bucket wrote with the built-in codec.
  auto b = OpenBucket<std::string>(ctx_, *kv_, "throws", {UseCodec(throwing)});
  ASSERT_TRUE(b) << b.error().Text();

  const std::string decode_failure =
      "kv: bucket \"throws\", key \"k\": corrupt data: the bucket's codec panicked: boom";
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  // Each read path decodes through the custom codec; Take both reads and deletes, so its failure
  // must also undo the delete.
  const Case cases[] = {
      {"Get", [&] { return ErrorOf(b->Get(ctx_, "k")); }},
      {"GetEntry", [&] { return ErrorOf(b->GetEntry(ctx_, "k")); }},
      {"Scan", [&] { return ErrorOf(b->Scan(ctx_, {})); }},
      {"SetIfAbsent", [&] { return ErrorOf(b->SetEntryIfAbsent(ctx_, "k", "x")); }},
      {"Take", [&] { return ErrorOf(b->Take(ctx_, "k")); }},
      {"Get in Tx", [&] {
         Error got;
         EXPECT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
           got = ErrorOf(b->WithTx(tx).Get(ctx_, "k"));
           return {};
         }));
         return got;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    EXPECT_NO_THROW(err = c.call());
    EXPECT_TRUE(Is(err, ErrCorruptData)) << err.Text();
    EXPECT_NE(As<KeyError>(err), nullptr);
    EXPECT_EQ(err.Text(), decode_failure);
  }
  // The row is still readable through the plain bucket, so Take's failed decode left nothing
  // deleted.
  EXPECT_EQ(plain.Get(ctx_, "k")->first, "v");  // Take rolled back

  Error set;
  // Encoding "throw" throws, which becomes ErrInvalidRequest, and no row for "n" is written.
  EXPECT_NO_THROW(set = b->Set(ctx_, "n", "throw"));
  EXPECT_TRUE(Is(set, ErrInvalidRequest)) << set.Text();
  EXPECT_EQ(set.Text(), "kv: bucket \"throws\", key \"n\": invalid request: the bucket's codec panicked: boom");
  EXPECT_FALSE(*plain.Has(ctx_, "n"));
}

TEST_F(CodecTest, InlineSpilledAndRefusedSizes) {
  auto b = Open_<std::string>("sizes");
  struct Case {
    std::int64_t n;
    bool stored;
    bool spilled;
  } cases[] = {{512, true, false}, {513, true, true}, {kMaxValue, true, true}, {kMaxValue + 1, false, false}};
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(c.n);
    Error err = b.Set(ctx_, key, std::string(static_cast<std::size_t>(c.n), 'x'));
    if (!c.stored) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, ErrResourceLimit));
      EXPECT_NE(err.Text().find("a value of 1048577 bytes, over 1 MiB: keep it in blobs and its key here"),
                std::string::npos);
      EXPECT_FALSE(*b.Has(ctx_, key));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(b.Get(ctx_, key)->first.size(), static_cast<std::size_t>(c.n));
    // The path is byte 02 followed by the key's bytes, matching how rows were written for this
    // bucket.
    const std::string where = " from cells where path = cast(x'02' || '" + key + "' as blob)";
    EXPECT_EQ(Count("select spill is not null and value is null" + where), c.spilled ? 1 : 0) << c.n;
  }
  // JSON weighs 1 MiB before encoding and meets the rules after.
  auto lists = Open_<std::vector<std::string>>("lists");
  // A JSON value weighs kMaxValue before encoding, yet a small list is still stored because the
  // size rules apply to the encoded bytes.
  EXPECT_FALSE(lists.Set(ctx_, "small", {"a"}));
  // Two 600,000-byte strings encode to more than 1 MiB of JSON, so the encoded size is refused.
  Error big = lists.Set(ctx_, "big", std::vector<std::string>(2, std::string(600'000, 'x')));
  EXPECT_TRUE(Is(big, ErrResourceLimit));

  // A spilled cell whose spilled row is gone is corrupt, not absent.
  Exec("delete from spilled");
  auto got = b.Get(ctx_, "k513");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCorruptData));
  EXPECT_NE(got.error().Text().find("the spilled value"), std::string::npos);
}

}  // namespace
}  // namespace quernhold::kv
