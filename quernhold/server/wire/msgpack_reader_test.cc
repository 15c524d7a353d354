/*
 * Checks the Decoder against bodies written in hex: the first-byte type table, each reader's
 * accepted forms and exact failure details, containers and repeated keys, what Skip checks, the
 * nesting bound, unknown-field reporting, and that the first failure stays. Most cases go through
 * RunFailures. It builds a fresh Decoder for each body, runs a reader, and compares End either
 * with "invalid message: " plus a detail or with no error. The last tests check that views point
 * into the body and that list sizing sees the count and the bytes left.
 */
#include "quernhold/server/wire/msgpack_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "quernhold/server/wire/message_codec.h"
#include "quernhold/server/wire/test_bytes.h"

namespace quernhold::server::wire {
namespace {

using testing::X;

TEST(Type, Names) {
  const char* want[] = {"an invalid type", "nil",   "a bool",   "an integer", "a float",
                        "a str",           "a bin", "an array", "a map"};
  // Indices 0 to 8 cover every enumerator in order.
  for (int i = 0; i < 9; i++) EXPECT_EQ(String(static_cast<Type>(i)), want[i]);
}

// Each range of kTypeOf is probed at its first and last byte, and the gaps (c1, c7 to c9, ca, d4
// to d8) read as Invalid. The empty body also gives Invalid because Type finds no byte.
TEST(Decoder, TypeOfEachByte) {
  struct Case {
    const char* bytes;
    Type want;
  } cases[] = {
      {"00", Type::Integer}, {"7f", Type::Integer}, {"80", Type::Map},      {"8f", Type::Map},
      {"90", Type::Array},   {"9f", Type::Array},   {"a0", Type::Str},      {"bf", Type::Str},
      {"c0", Type::Nil},     {"c1", Type::Invalid}, {"c2", Type::Bool},     {"c3", Type::Bool},
      {"c4", Type::Bin},     {"c6", Type::Bin},     {"c7", Type::Invalid},  {"c9", Type::Invalid},
      {"ca", Type::Invalid}, {"cb", Type::Float},   {"cc", Type::Integer},  {"d3", Type::Integer},
      {"d4", Type::Invalid}, {"d8", Type::Invalid}, {"d9", Type::Str},      {"db", Type::Str},
      {"dc", Type::Array},   {"dd", Type::Array},   {"de", Type::Map},      {"df", Type::Map},
      {"e0", Type::Integer}, {"ff", Type::Integer}, {"", Type::Invalid},
  };
  for (const Case& c : cases) {
    const std::string b = X(c.bytes);
    Decoder d(b);
    EXPECT_EQ(d.Type(), c.want) << c.bytes;
  }
}

// Reads one body with a reader and returns the error End gives.
struct Failure {
  const char* body;
  // Runs against the fresh decoder; its effect is judged only through End.
  std::function<void(Decoder&)> read;
  const char* want;  // the detail after "invalid message: ", or "" for success
};

// An empty want means End must give no error. Otherwise the error must wrap ErrInvalidMessage and
// its text must match exactly. ASSERT_TRUE returns from this function at the first case that
// unexpectedly succeeds, skipping the cases after it.
void RunFailures(const std::vector<Failure>& cases) {
  for (const Failure& c : cases) {
    const std::string b = X(c.body);
    Decoder d(b);
    c.read(d);
    const quernhold::Error err = d.End();
    SCOPED_TRACE(c.body);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrInvalidMessage));
    EXPECT_EQ(err.Text(), std::string("invalid message: ") + c.want);
  }
}

// Wraps a per-field reader into a message reader whose callback always goes on. A field that f
// leaves unread is skipped and recorded as unknown.
auto fields(std::function<void(Decoder&, std::uint64_t)> f) {
  return [f](Decoder& d) {
    d.Fields([&](std::uint64_t n) {
      f(d, n);
      return true;
    });
  };
}
const auto kUint = [](Decoder& d) { d.Uint(); };
const auto kInt = [](Decoder& d) { d.Int(); };
// Reads every field value as a Uint.
const auto kMessage = fields([](Decoder& d, std::uint64_t) { d.Uint(); });
const auto kSkip = [](Decoder& d) { d.Skip(); };

TEST(Decoder, ScalarFailures) {
  // "cd 01" announces a 2 byte integer with 1 byte left, so takeBytes reports the count. "d3 ...
  // 05", "cd 00 01" and "d0 05" show that wider and signed forms are taken when the value fits.
  // The Uint16 and Uint32 cases sit on each side of 65535 and 4294967295, and "cd 03 e8" is 1000
  // milliseconds. The "01" after a false Nil is read as a Uint, so End sees no trailing byte.
  RunFailures({
      {"", kUint, "the body ends inside a value"},
      {"cd 01", kUint, "2 bytes asked for where 1 are left"},
      {"cf 00 00", kUint, "8 bytes asked for where 2 are left"},
      {"a1 61", kUint, "a str where an unsigned integer belongs"},
      {"c0", kInt, "nil where an integer belongs"},
      {"ff", kUint, "-1 where an unsigned integer belongs"},
      {"d3 80 00 00 00 00 00 00 00", kUint, "-9223372036854775808 where an unsigned integer belongs"},
      {"cf 80 00 00 00 00 00 00 00", kInt, "9223372036854775808 where an int64 belongs"},
      {"cf 7f ff ff ff ff ff ff ff", kInt, ""},
      // The reader takes any integer form, not only the smallest.
      {"d3 00 00 00 00 00 00 00 05", kUint, ""},
      {"cd 00 01", kInt, ""},
      {"d0 05", kUint, ""},
      {"ce 00 01 00 00", [](Decoder& d) { d.Uint16(); }, "65536 where a u16 belongs"},
      {"cd ff ff", [](Decoder& d) { EXPECT_EQ(d.Uint16(), 65535); }, ""},
      {"cf 00 00 00 01 00 00 00 00", [](Decoder& d) { d.Uint32(); }, "4294967296 where a u32 belongs"},
      {"ce ff ff ff ff", [](Decoder& d) { EXPECT_EQ(d.Uint32(), 4294967295u); }, ""},
      {"ff", [](Decoder& d) { d.Duration(); }, "a duration of -1 milliseconds"},
      {"cd 03 e8", [](Decoder& d) { EXPECT_EQ(d.Duration().count(), 1000); }, ""},
      {"c4 00", [](Decoder& d) { d.Bool(); }, "a bin where a bool belongs"},
      {"c3", [](Decoder& d) { EXPECT_TRUE(d.Bool()); }, ""},
      {"c0", [](Decoder& d) { EXPECT_TRUE(d.Nil()); }, ""},
      {"01", [](Decoder& d) { EXPECT_FALSE(d.Nil()); d.Uint(); }, ""},
  });
}

TEST(Decoder, Floats) {
  // 9007199254740993 is 2^53 + 1, which a double rounds, while 2^53 is held, and -2^63 is exact.
  // The largest uint64 rounds up to 2^64 and fails, while "cf ff ff ff ff ff ff f8 00", 2^64 -
  // 2048, is exact. "ca" is a float 32, which Type calls invalid; the empty body gets the same
  // message because Type finds no byte.
  RunFailures({
      {"cf 00 20 00 00 00 00 00 01", [](Decoder& d) { d.Float(); },
       "9007199254740993, which a float 64 does not hold exactly"},
      {"cf 00 20 00 00 00 00 00 00", [](Decoder& d) { EXPECT_EQ(d.Float(), 9007199254740992.0); }, ""},
      {"d3 ff df ff ff ff ff ff ff", [](Decoder& d) { d.Float(); },
       "-9007199254740993, which a float 64 does not hold exactly"},
      {"d3 80 00 00 00 00 00 00 00", [](Decoder& d) { EXPECT_EQ(d.Float(), -9223372036854775808.0); }, ""},
      {"cf ff ff ff ff ff ff ff ff", [](Decoder& d) { d.Float(); },
       "18446744073709551615, which a float 64 does not hold exactly"},
      {"cf ff ff ff ff ff ff f8 00", [](Decoder& d) { EXPECT_EQ(d.Float(), 18446744073709549568.0); }, ""},
      {"e0", [](Decoder& d) { EXPECT_EQ(d.Float(), -32.0); }, ""},
      {"ca 00 00 00 00", [](Decoder& d) { d.Float(); }, "an invalid type where a float belongs"},
      {"a0", [](Decoder& d) { d.Float(); }, "a str where a float belongs"},
      {"", [](Decoder& d) { d.Float(); }, "an invalid type where a float belongs"},
      {"cb 00 00", [](Decoder& d) { d.Float(); }, "8 bytes asked for where 2 are left"},
  });
}

TEST(Decoder, Texts) {
  // "a2 c3 28" and "a3 ed a0 80" both fail the UTF-8 check. "da 00" holds only one of its two
  // length bytes, so TakeLength's message appears. "db ff ff ff ff 61" declares a length of
  // 4294967295, which is refused against the 1 byte left. Text on an integer reports "a str"
  // because anything that is not a bin is read as a str, and KeyText prints integers in decimal,
  // negatives included.
  RunFailures({
      {"a3 61 62 63", [](Decoder& d) { EXPECT_EQ(d.StrBytes(), "abc"); }, ""},
      {"d9 01 61", [](Decoder& d) { EXPECT_EQ(d.Str(), "a"); }, ""},
      {"a2 c3 28", [](Decoder& d) { d.Str(); }, "a str that is not UTF-8"},
      {"a3 ed a0 80", [](Decoder& d) { d.Str(); }, "a str that is not UTF-8"},
      {"a5 61 62", [](Decoder& d) { d.Str(); }, "5 bytes asked for where 2 are left"},
      {"da 00", [](Decoder& d) { d.Str(); }, "the body ends inside a value"},
      {"db ff ff ff ff 61", [](Decoder& d) { d.Str(); }, "4294967295 bytes asked for where 1 are left"},
      {"c4 01 ff", [](Decoder& d) { d.Str(); }, "a bin where a str belongs"},
      {"a1 61", [](Decoder& d) { d.Bin(); }, "a str where a bin belongs"},
      {"c5 00 02 ff fe", [](Decoder& d) { EXPECT_EQ(d.Bin(), "\xff\xfe"); }, ""},
      {"c6 00 00 00 03 ff", [](Decoder& d) { d.Bin(); }, "3 bytes asked for where 1 are left"},
      {"c4 02 ff fe", [](Decoder& d) { EXPECT_EQ(d.Text(), "\xff\xfe"); }, ""},
      {"a1 61", [](Decoder& d) { EXPECT_EQ(d.Text(), "a"); }, ""},
      {"01", [](Decoder& d) { d.Text(); }, "an integer where a str belongs"},
      {"fb", [](Decoder& d) { EXPECT_EQ(d.KeyText(), "-5"); }, ""},
      {"cf ff ff ff ff ff ff ff ff", [](Decoder& d) { EXPECT_EQ(d.KeyText(), "18446744073709551615"); }, ""},
      {"c4 02 ff fe", [](Decoder& d) { EXPECT_EQ(d.KeyText(), "\xff\xfe"); }, ""},
      {"a2 6b 31", [](Decoder& d) { EXPECT_EQ(d.KeyText(), "k1"); }, ""},
      {"c2", [](Decoder& d) { d.KeyText(); }, "a bool where a key, a str, a bin or an integer, belongs"},
      {"90", [](Decoder& d) { EXPECT_TRUE(d.Strs().empty()); }, ""},
      {"92 a1 61 a0", [](Decoder& d) { EXPECT_EQ(d.Strs(), (std::vector<std::string>{"a", ""})); }, ""},
      {"92 a1 61 01", [](Decoder& d) { d.Strs(); }, "an integer where a str belongs"},
  });
}

TEST(Decoder, Containers) {
  // "81 01" declares 1 entry, which needs 2 bytes, with only 1 byte left after the header. In "82
  // 01 01 02 cd" the failure comes inside the second value. "82 cd 01 00 01 cd 01 00 02" repeats
  // 256, which exercises the set kept for numbers above 63. "81 a1 61 01" shows a message map
  // refusing a str key.
  RunFailures({
      {"", kMessage, "the body ends inside a value"},
      {"90", kMessage, "an array where a map belongs"},
      {"80", kMessage, ""},
      {"81 01 02 03", kMessage, "1 bytes after the message"},
      {"82 01 01 01 02", kMessage, "key 1 twice"},
      {"82 cd 01 00 01 cd 01 00 02", kMessage, "key 256 twice"},
      {"81 a1 61 01", kMessage, "a str where an unsigned integer belongs"},
      {"81 ff 01", kMessage, "-1 where an unsigned integer belongs"},
      {"de ff ff 00", kMessage, "a map of 65535 elements in 1 bytes"},
      {"df ff ff ff ff 00", kMessage, "a map of 4294967295 elements in 1 bytes"},
      {"de 00", kMessage, "the body ends inside a value"},
      {"81 01", kMessage, "a map of 1 elements in 1 bytes"},
      {"82 01 01 02 cd", kMessage, "2 bytes asked for where 0 are left"},
      {"dc 00 03 01 02", [](Decoder& d) { d.Items([](std::size_t) { return true; }); },
       "an array of 3 elements in 2 bytes"},
      {"93 01 02 03",
       [](Decoder& d) {
         std::vector<std::uint64_t> got;
         d.Items([&](std::size_t i) {
           EXPECT_EQ(i, got.size());
           // Items hands out the indexes 0, 1 and 2 in order.
           got.push_back(d.Uint());
           return true;
         });
         EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3}));
       },
       ""},
      // A callback that stops leaves the rest unread.
      {"92 01 02", [](Decoder& d) { d.Items([&](std::size_t) { return d.Uint(), false; }); },
       "1 bytes after the message"},
      {"82 a1 61 a1 62 a1 61 a1 63", [](Decoder& d) { d.nameMap(); }, "name \"a\" twice"},
      {"81 01 a1 62", [](Decoder& d) { d.nameMap(); }, "an integer where a str belongs"},
      {"81 a1 61 c0", [](Decoder& d) { d.nameMap(); }, "nil where a str belongs"},
      {"90", [](Decoder& d) { d.nameMap(); }, "an array where a map belongs"},
      // Fields in any order; numbers past 63 are tracked too.
      {"83 40 01 05 02 cc ff 03",
       [](Decoder& d) {
         // 0x40 is 64, the first number tracked in the set rather than the mask; 5 uses the mask,
         // and "cc ff" is 255.
         std::vector<std::uint64_t> keys;
         d.Fields([&](std::uint64_t n) {
           keys.push_back(n);
           d.Uint();
           return true;
         });
         EXPECT_EQ(keys, (std::vector<std::uint64_t>{64, 5, 255}));
       },
       ""},
  });
}

TEST(Decoder, NamesPastTheFirstEight) {
  // 8, 9 and 40 names cover the in-place array alone, the switch to a set at the ninth name, and a
  // set holding most names. The repeated name0 comes last, so it is found in few when n is 8 and
  // in the set otherwise.
  for (int n : {8, 9, 40}) {
    NameMap names;
    for (int i = 0; i < n; i++) names["name" + std::to_string(i)] = std::to_string(i);
    std::string b;
    appendNames(b, names);
    Decoder d(b);
    EXPECT_EQ(d.nameMap(), names);
    EXPECT_FALSE(d.End());
    // The same map with its last name repeated.
    std::string dup;
    // The count is n + 1 so that the repeated entry is inside the map.
    AppendMap(dup, static_cast<std::uint32_t>(n + 1));
    for (const auto& [k, v] : names) {
      AppendStr(dup, k);
      AppendStr(dup, v);
    }
    AppendStr(dup, "name0");
    AppendStr(dup, "again");
    Decoder dd(dup);
    dd.nameMap();
    EXPECT_EQ(dd.End().Text(), "invalid message: name \"name0\" twice");
  }
}

TEST(Decoder, SkipChecksWhatItSkips) {
  // Maps are checked by their first key. "82 a1 61 01 02 03" starts with a str, so the integer key
  // 02 fails as a name. "82 01 01 a1 61 02" starts with an integer, so the str key fails as a
  // field number. "81 c0 01" has a nil first key, which takes the field-number path. "92 c0 c1"
  // shows an invalid byte found inside an array, and "de 00 02 01" is refused by its header before
  // any key is read.
  RunFailures({
      {"", kSkip, "the body ends where a value belongs"},
      {"c1", kSkip, "the type byte 0xc1, which MessagePack never uses"},
      {"ca 00 00 00 00", kSkip, "a float 32, which the profile does not allow"},
      {"d4 01 01", kSkip, "the extension type 0xd4, which the profile does not allow"},
      {"c7 01 01 01", kSkip, "the extension type 0xc7, which the profile does not allow"},
      {"d8", kSkip, "the extension type 0xd8, which the profile does not allow"},
      {"a1 ff", kSkip, "a str that is not UTF-8"},
      {"92 c0 c1", kSkip, "the type byte 0xc1, which MessagePack never uses"},
      {"92 c0 c3", kSkip, ""},
      {"cb 00 00 00 00 00 00 00 00", kSkip, ""},
      {"cb 00", kSkip, "8 bytes asked for where 1 are left"},
      // Maps are held to a read map's rules: keys all str or all integers.
      {"82 a1 61 01 a1 61 02", kSkip, "name \"a\" twice"},
      {"82 01 01 01 02", kSkip, "key 1 twice"},
      {"82 a1 61 01 02 03", kSkip, "an integer where a str belongs"},
      {"82 01 01 a1 61 02", kSkip, "a str where an unsigned integer belongs"},
      {"82 a1 61 01 a1 62 02", kSkip, ""},
      {"81 c0 01", kSkip, "nil where an unsigned integer belongs"},
      {"de 00 02 01", kSkip, "a map of 2 elements in 1 bytes"},
  });
}

// field 1 holding `levels` maps nested inside each other, counting the
// message itself: 81 01 81 01 ... 80.
std::string Nested(int levels, const char* open = "81 01", const char* inner = "80") {
  // Gives levels - 1 copies of open followed by inner, so Nested(8) is seven "81 01" and then
  // "80", 8 maps in all.
  std::string hex;
  for (int i = 1; i < levels; i++) hex += std::string(open) + " ";
  return X(hex + inner);
}

TEST(Decoder, NestingBound) {
  // 8 maps reach kMaxDepth exactly, and only the unknown field 1 is reported; with 9, the
  // innermost header fails.
  for (int levels : {8, 9}) {
    const std::string b = Nested(levels);
    Decoder d(b);
    d.Fields([](std::uint64_t) { return true; });  // field 1 is unknown
    const quernhold::Error err = d.End();
    if (levels == 8) {
      EXPECT_TRUE(Is(err, ErrUnknownField)) << err.Text();
      EXPECT_FALSE(SkipUnknown(err));
    } else {
      EXPECT_EQ(err.Text(), "invalid message: a map nested deeper than 8");
    }
  }
  // Arrays count the same: a message, then arrays.
  const std::string arrays = X("81 01 91 91 91 91 91 91 91 90");  // 1 map + 8 arrays
  Decoder d(arrays);
  d.Fields([](std::uint64_t) { return true; });
  EXPECT_EQ(d.End().Text(), "invalid message: an array nested deeper than 8");
  // Depth comes back down after each container.
  const std::string wide = X("82 01 81 01 81 01 81 01 81 01 81 01 81 01 80 02 81 01 81 01 81 01 81 01 81 01 81 01 80");
  Decoder w(wide);
  w.Fields([](std::uint64_t) { return true; });
  EXPECT_TRUE(Is(w.End(), ErrUnknownField));
}

TEST(Decoder, UnknownFieldsReportedLast) {
  // Fields 1 and 3 are known; 9 and 7 are not (met in that order).
  const std::string b = X("84 09 a1 78 01 05 07 92 01 02 03 a2 68 69");
  Decoder d(b);
  std::uint64_t one = 0;
  std::string three;
  d.Fields([&](std::uint64_t n) {
    if (n == 1) one = d.Uint();
    if (n == 3) three = d.Str();
    return true;
  });
  const quernhold::Error err = d.End();
  EXPECT_EQ(one, 5u);
  EXPECT_EQ(three, "hi");
  EXPECT_TRUE(Is(err, ErrUnknownField));
  EXPECT_FALSE(Is(err, ErrInvalidMessage));
  EXPECT_EQ(err.Text(), "a field this reader does not know: 9,7");
  const UnknownFieldsError* u = As<UnknownFieldsError>(err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Keys, (std::vector<std::uint64_t>{9, 7}));
  EXPECT_EQ(u->List(), "9,7");
  EXPECT_FALSE(SkipUnknown(err));

  // A real failure wins over unknown fields, and SkipUnknown keeps it.
  const std::string bad = X("82 09 01 01 a1 ff");
  Decoder db(bad);
  db.Fields([&](std::uint64_t n) {
    if (n == 1) db.Str();
    return true;
  });
  const quernhold::Error berr = db.End();
  EXPECT_EQ(berr.Text(), "invalid message: a str that is not UTF-8");
  EXPECT_TRUE(SkipUnknown(berr).SameAs(berr));

  // An unknown field's value must still be well formed.
  const std::string bad_skip = X("81 07 a1 ff");
  Decoder ds(bad_skip);
  ds.Fields([](std::uint64_t) { return true; });
  EXPECT_EQ(ds.End().Text(), "invalid message: a str that is not UTF-8");
  EXPECT_FALSE(SkipUnknown(quernhold::Error{}));
}

TEST(Decoder, FirstFailureStays) {
  // After the bad str, the 01 that is left is neither read nor reported as trailing, Type gives
  // Invalid, and the later Fail is ignored.
  const std::string b = X("a1 ff 01");
  Decoder d(b);
  EXPECT_EQ(d.Str(), "");
  EXPECT_TRUE(d.Failed());
  EXPECT_EQ(d.Uint(), 0u);
  EXPECT_EQ(d.Type(), Type::Invalid);
  d.Fail("%s", "later");
  EXPECT_EQ(d.End().Text(), "invalid message: a str that is not UTF-8");
  // Fail records a caller's own rule.
  const std::string ok = X("80");
  Decoder c(ok);
  c.Fields([](std::uint64_t) { return true; });
  // Fail after a complete read still turns End into the invalid-message error, carrying the
  // caller's detail.
  c.Fail("a list of %d values, not an even number", 3);
  const quernhold::Error err = c.End();
  EXPECT_TRUE(Is(err, ErrInvalidMessage));
  EXPECT_EQ(err.Text(), "invalid message: a list of 3 values, not an even number");
}

TEST(Decoder, ViewsPointIntoTheBody) {
  // Offsets: 92 at 0, a2 at 1, "hi" from 2, c4 at 4, its length at 5 and its one byte at 6.
  const std::string b = X("92 a2 68 69 c4 01 00");
  Decoder d(b);
  std::string_view s, bin;
  d.Items([&](std::size_t i) {
    if (i == 0) s = d.StrBytes();
    if (i == 1) bin = d.Bin();
    return true;
  });
  EXPECT_FALSE(d.End());
  EXPECT_EQ(s.data(), b.data() + 2);
  EXPECT_EQ(bin.data(), b.data() + 6);
}

TEST(Decoder, SizedItemsSeesTheCountAndTheBytesLeft) {
  struct Case {
    std::string body;
    int calls;             // of sized
    std::size_t count, left;
    bool ok;
  };
  // The last body declares 5 elements with 1 byte left, so ReadHeader refuses it and sized is
  // never called. In the others, left is the bytes after the header, e.g. 3 for "93 01 02 03".
  for (const Case& c : std::vector<Case>{
           {X("93 01 02 03"), 1, 3, 3, true},
           {X("dc 00 02 01 02"), 1, 2, 2, true},
           {X("90"), 1, 0, 0, true},
           {X("dc 00 05 01"), 0, 0, 0, false},  // more elements than bytes: refused first
       }) {
    Decoder d(c.body);
    int calls = 0;
    std::size_t count = 0, left = 0;
    d.SizedItems([&](std::size_t n, std::size_t l) { calls++, count = n, left = l; },
                 [&](std::size_t) { return d.Uint(), true; });
    EXPECT_EQ(!d.End(), c.ok) << ::testing::PrintToString(c.body);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(left, c.left);
  }
}

// A list is sized from its count only as far as the bytes left can hold
// elements of the least size.
TEST(Decoder, ListsReserveNoMoreThanTheBytesHold) {
  // The body leaves 3 bytes after its header. Each pair gives the least element size and the
  // capacity expected when the first element is read: with 1 byte per element the count of 3 fits,
  // with 2 only one element does.
  for (const auto& [least, want] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 1}, {4, 1}}) {
    const std::string body = X("93 01 02 03");
    Decoder d(body);
    std::vector<std::uint64_t> out;
    std::size_t first_capacity = 0;
    internal::ReadList(
        d, out,
        [&](std::uint64_t& v) {
          if (first_capacity == 0) first_capacity = out.capacity();
          v = d.Uint();
        },
        least);
    EXPECT_FALSE(d.End());
    EXPECT_EQ(out, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(first_capacity, want) << least;
  }
}

}  // namespace
}  // namespace quernhold::server::wire
