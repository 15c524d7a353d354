/*
 * Checks the writer byte for byte against hex encodings and reads most results back through
 * Decoder to confirm round trips. The cases sit on each size boundary (127/128, 255/256,
 * 65535/65536, -32/-33 and so on), so each one proves the smallest form is chosen. Other tests
 * cover Map's in-place count patching, the optional-field helpers, float bit preservation, name
 * repair and ordering, and the Ascii word-overlap scan.
 */
#include "quernhold/server/wire/msgpack_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "quernhold/server/wire/msgpack_reader.h"
#include "quernhold/server/wire/test_bytes.h"

namespace quernhold::server::wire {
namespace {

using testing::Hex;
using testing::X;

// Runs f on a fresh buffer and returns what it wrote, so each case starts from an empty string.
template <class F>
std::string Written(F&& f) {
  std::string b;
  f(b);
  return b;
}

TEST(Writer, SmallestIntegerForms) {
  struct Case {
    std::int64_t v;
    const char* want;  // the whole encoding
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::int64_t>::max(), "cf 7f ff ff ff ff ff ff ff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  // Each value must give the exact hex, decode back to the same integer and leave nothing unread
  // (End yields no error).
  for (const Case& c : cases) {
    const std::string b = Written([&](std::string& d) { AppendInt(d, c.v); });
    EXPECT_EQ(Hex(b), c.want) << c.v;
    Decoder d(b);
    EXPECT_EQ(d.Int(), c.v);
    EXPECT_FALSE(d.End());
    // For non-negative values AppendUint must give the same bytes, which ties the two writers'
    // smallest forms together.
    if (c.v >= 0) {
      EXPECT_EQ(Written([&](std::string& o) { AppendUint(o, static_cast<std::uint64_t>(c.v)); }), b);
    }
  }
  // The uint64 maximum is out of int64's range, so it is checked on its own through AppendUint and
  // Decoder::Uint.
  const std::string top = Written([](std::string& d) { AppendUint(d, std::numeric_limits<std::uint64_t>::max()); });
  EXPECT_EQ(Hex(top), "cf ff ff ff ff ff ff ff ff");
  Decoder d(top);
  EXPECT_EQ(d.Uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(d.End());
}

// Only the header is compared byte for byte, and the payload is checked by length alone, so the
// 65536-byte strings need no hex string.
TEST(Writer, LengthForms) {
  struct Case {
    std::function<void(std::string&)> write;
    std::string want_head;  // the bytes before the payload
    std::size_t payload;
  } cases[] = {
      {[](std::string& d) { AppendStr(d, ""); }, "a0", 0},
      {[](std::string& d) { AppendStr(d, std::string(31, 's')); }, "bf", 31},
      {[](std::string& d) { AppendStr(d, std::string(32, 's')); }, "d9 20", 32},
      {[](std::string& d) { AppendStr(d, std::string(255, 's')); }, "d9 ff", 255},
      {[](std::string& d) { AppendStr(d, std::string(256, 's')); }, "da 01 00", 256},
      {[](std::string& d) { AppendStr(d, std::string(65536, 's')); }, "db 00 01 00 00", 65536},
      {[](std::string& d) { AppendBin(d, ""); }, "c4 00", 0},
      {[](std::string& d) { AppendBin(d, std::string(255, 'b')); }, "c4 ff", 255},
      {[](std::string& d) { AppendBin(d, std::string(256, 'b')); }, "c5 01 00", 256},
      {[](std::string& d) { AppendBin(d, std::string(65535, 'b')); }, "c5 ff ff", 65535},
      {[](std::string& d) { AppendBin(d, std::string(65536, 'b')); }, "c6 00 01 00 00", 65536},
      {[](std::string& d) { AppendMap(d, 0); }, "80", 0},
      {[](std::string& d) { AppendMap(d, 15); }, "8f", 0},
      {[](std::string& d) { AppendMap(d, 16); }, "de 00 10", 0},
      {[](std::string& d) { AppendMap(d, 65536); }, "df 00 01 00 00", 0},
      {[](std::string& d) { AppendArray(d, 15); }, "9f", 0},
      {[](std::string& d) { AppendArray(d, 65535); }, "dc ff ff", 0},
      {[](std::string& d) { AppendArray(d, 65536); }, "dd 00 01 00 00", 0},
      {[](std::string& d) { AppendNil(d); }, "c0", 0},
      {[](std::string& d) { AppendBool(d, false); }, "c2", 0},
      {[](std::string& d) { AppendBool(d, true); }, "c3", 0},
      {[](std::string& d) { AppendFloat(d, 1.0); }, "cb 3f f0 00 00 00 00 00 00", 0},
      {[](std::string& d) { AppendText(d, "ok"); }, "a2 6f 6b", 0},
      {[](std::string& d) { AppendText(d, "\xff"); }, "c4 01 ff", 0},
      {[](std::string& d) { AppendKey(d, "a\xc3"); }, "c4 02 61 c3", 0},
  };
  for (const Case& c : cases) {
    const std::string b = Written(c.write);
    const std::string head = X(c.want_head);
    // The total size rules out a header longer than expected that the prefix comparison alone
    // could miss.
    EXPECT_EQ(b.size(), head.size() + c.payload) << c.want_head;
    EXPECT_EQ(Hex(b.substr(0, head.size())), Hex(head));
  }
}

TEST(Writer, MapCountFixedInPlace) {
  EXPECT_EQ(Hex(Written([](std::string& d) { BeginMap(d).End(); })), "80");
  // The counts cover the fix form at both ends (1, 15) and the two-byte form at 16 and 300, where
  // 300 = 0x012c.
  for (int fields : {1, 15, 16, 300}) {
    // The six-byte prefix makes at_ non-zero, so the patch must land at the recorded offset and
    // not at the buffer's start.
    std::string b = "prefix";
    Map m = BeginMap(b);
    for (int i = 1; i <= fields; i++) m.Uint(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i));
    m.End();
    const std::string_view body = std::string_view(b).substr(6);
    if (fields <= 15) {
      EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x80u | static_cast<unsigned>(fields));
      EXPECT_EQ(body[1], 1);
    } else {
      EXPECT_EQ(Hex(body.substr(0, 3)), fields == 16 ? "de 00 10" : "de 01 2c");
      EXPECT_EQ(body[3], 1);  // the first field moved two bytes on
    }
    Decoder d(body);
    int seen = 0;
    // Field n was written with value n, so each decoded value must equal its key. This checks that
    // the insert for 16 or more fields moved the bytes intact.
    d.Fields([&](std::uint64_t n) {
      EXPECT_EQ(d.Uint(), n);
      seen++;
      return true;
    });
    EXPECT_FALSE(d.End());
    EXPECT_EQ(seen, fields);
  }
}

// The zero and empty optionals are skipped, which leaves six fields (2, 4, 6, 7, 8, 9) and a
// header of 86. Optional -2 is the negative fixint fe, and field 9 carries a raw array written
// through Buf.
TEST(Writer, MapFieldsAndOptional) {
  std::string b;
  Map m = BeginMap(b);
  optionalUint(m, 1, 0);
  optionalUint(m, 2, 7);
  optionalInt(m, 3, 0);
  optionalInt(m, 4, -2);
  optionalStr(m, 5, "");
  optionalStr(m, 6, "s");
  m.Bool(7, true);
  m.Bin(8, "");
  m.Key(9);
  const std::vector<std::string> list = {"a", "bc"};
  appendStrs(m.Buf(), list);
  m.End();
  EXPECT_EQ(Hex(b), "86 02 07 04 fe 06 a1 73 07 c3 08 c4 00 09 92 a1 61 a2 62 63");
}

// The comparison is bitwise with memcmp because == would pass -0.0 as 0.0 and fail NaN against
// itself.
TEST(Writer, FloatRoundTrip) {
  for (double f : {0.0, -0.0, 1.5, -1e300, 5e-324, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    const std::string b = Written([&](std::string& d) { AppendFloat(d, f); });
    ASSERT_EQ(b.size(), 9u);
    Decoder d(b);
    const double back = d.Float();
    EXPECT_FALSE(d.End());
    EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << f;
  }
}

TEST(Writer, NamesSortedAndMadeValid) {
  // Ordered by the bytes before repair; the invalid name is repaired.
  NameMap names = {{"b", "1"}, {"a", "2"}, {std::string("a\xff"), "\xfe"}};
  const std::string b = Written([&](std::string& d) { appendNames(d, names); });
  // Header 83 means three entries. a\xff sorts between a and b by its original bytes and is
  // written as a4 61 ef bf bd, while its value \xfe is not UTF-8 and goes as bin c4 01 fe.
  EXPECT_EQ(Hex(b), "83 a1 61 a1 32 a4 61 ef bf bd c4 01 fe a1 62 a1 31");
  Decoder d(b);
  const NameMap back = d.nameMap();
  EXPECT_FALSE(d.End());
  EXPECT_EQ(back, (NameMap{{"a", "2"}, {"a\xef\xbf\xbd", "\xfe"}, {"b", "1"}}));

  // Two names that repair to the same text are written twice; readers refuse.
  NameMap clash = {{std::string("a\xff"), "x"}, {std::string("a\xfe\xfe"), "y"}};
  const std::string c = Written([&](std::string& o) { appendNames(o, clash); });
  Decoder dc(c);
  dc.nameMap();
  EXPECT_EQ(dc.End().Text(), "invalid message: name \"a\xef\xbf\xbd\" twice");
}

// Ascii reads words that overlap at the end and short texts by a few loads:
// one byte with the high bit set, at any place in a text of any length up
// to a few words, is found; a text without one passes.
TEST(Writer, AsciiFindsAHighByteAnywhere) {
  // Every length from 0 to 40 takes each branch of Ascii (under 4, 4 to 7, one word, several
  // overlapping words), with the high byte at every position.
  for (std::size_t n = 0; n <= 40; n++) {
    const std::string plain(n, 'a');
    EXPECT_TRUE(internal::Ascii(plain)) << n;
    for (std::size_t at = 0; at < n; at++) {
      std::string s = plain;
      s[at] = '\x80';
      EXPECT_FALSE(internal::Ascii(s)) << n << " " << at;
      // In the middle of a longer buffer, the bytes around it not looked at.
      const std::string around = "\xff" + s + "\xff";
      // The \xff guards on both sides would make Ascii fail if it read past the view's ends.
      EXPECT_FALSE(internal::Ascii(std::string_view(around).substr(1, n))) << n << " " << at;
      EXPECT_TRUE(internal::Ascii(std::string_view("\xff" + plain + "\xff").substr(1, n))) << n;
    }
  }
}

TEST(Writer, ToValidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"a\xff", "a\xef\xbf\xbd"},
      {"\xff\xfe\xfd", "\xef\xbf\xbd"},
      {"a\xff" "b\xfe\xfe" "c", "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"},
      {"\xe2\x82", "\xef\xbf\xbd"},           // a cut rune
      {"\xed\xa0\x80", "\xef\xbf\xbd"},       // a surrogate
      {"\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\xef\xbf\xbd\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(ToValidUTF8(c.in)), Hex(c.want)) << Hex(c.in);
}

}  // namespace
}  // namespace quernhold::server::wire
