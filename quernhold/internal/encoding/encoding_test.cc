/*
 * Checks every encoder and decoder in encoding.h against fixed texts: base 36 at both integer
 * extremes, with case and sign handling and which of ErrSyntax or ErrRange a refused text wraps;
 * both base64 alphabets and hexadecimal against the shared kVectors table, byte-value round trips
 * and malformed inputs; and the two percent-encodings side by side. Failures are checked through
 * Is against the sentinels, and a few cases also pin the exact message text.
 */
#include "quernhold/internal/encoding/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quernhold::internal::encoding {
namespace {

using namespace std::string_literals;

// Each formatted text is parsed back to the same value, so the formatter and the parser are
// checked together at both int64 extremes. The minimum's digits end one higher ("8" against "7")
// because its magnitude is the maximum plus one.
TEST(Base36, FormatsKnownValues) {
  struct Case {
    std::int64_t v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {35, "z"},
      {36, "10"},
      {-1, "-1"},
      {-36, "-10"},
      {std::numeric_limits<std::int64_t>::max(), "1y2p0ij32e8e7"},
      {std::numeric_limits<std::int64_t>::min(), "-1y2p0ij32e8e8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatInt36(c.v), c.want) << c.v;
    auto back = ParseInt36(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Text();
    EXPECT_EQ(*back, c.v);
  }
  EXPECT_EQ(FormatUint36(0), "0");
  EXPECT_EQ(FormatUint36(35), "z");
  EXPECT_EQ(FormatUint36(std::numeric_limits<std::uint64_t>::max()), "3w5e11264sgsf");
  EXPECT_EQ(ParseUint36("3w5e11264sgsf").value(), std::numeric_limits<std::uint64_t>::max());
}

// "-Zz" is -(35*36 + 35) = -1295 with mixed-case letters. "1Y2P0IJ32E8E8" is 2^63, one past
// int64's maximum: ParseUint36 accepts it, while the same text is refused with ErrRange in
// signed_cases.
TEST(Base36, ParsesEitherCaseAndSigns) {
  EXPECT_EQ(ParseInt36("Z").value(), 35);
  EXPECT_EQ(ParseInt36("+10").value(), 36);
  EXPECT_EQ(ParseInt36("-Zz").value(), -(35 * 36 + 35));
  EXPECT_EQ(ParseInt36("0001").value(), 1);
  EXPECT_EQ(ParseUint36("1Y2P0IJ32E8E8").value(), std::uint64_t{1} << 63);
}

// For the signed parser each case checks that the expected sentinel is present and that the other
// one is absent, so a failure never wraps both.
TEST(Base36, RefusesBadTexts) {
  struct Case {
    const char* text;
    bool range;  // ErrRange rather than ErrSyntax
  } signed_cases[] = {
      {"", false},        {"+", false},          {"-", false},
      {"+-1", false},     {"1 ", false},         {" 1", false},
      {"1_0", false},     {"z!", false},         {"1.5", false},
      {"1y2p0ij32e8e8", true},   // 2^63
      {"-1y2p0ij32e8e9", true},  // -2^63 - 1
      {"3w5e11264sgsg", true},   // 2^64
      // Read digit by digit: whichever fault comes first names the failure.
      {"zzzzzzzzzzzzzz!", true},  // past 2^64 before the bad digit
      {"1y2p0ij32e8e8!", false},  // a uint64 still when the bad digit comes
      {"z!zzzzzzzzzzzzzz", false},
  };
  for (const auto& c : signed_cases) {
    auto r = ParseInt36(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(Is(r.error(), c.range ? ErrRange : ErrSyntax)) << c.text << ": " << r.error().Text();
    EXPECT_FALSE(Is(r.error(), c.range ? ErrSyntax : ErrRange)) << c.text;
  }
  // The unsigned parser refuses a "+" too, which ParseInt36 accepts. "é" is two non-ASCII bytes,
  // so it is a syntax error, not a range error.
  struct UCase {
    const char* text;
    bool range;
  } unsigned_cases[] = {
      {"", false}, {"-1", false}, {"+1", false}, {"é", false}, {"3w5e11264sgsg", true}, {"zzzzzzzzzzzzzz", true},
      {"zzzzzzzzzzzzzz!", true}, {"!zzzzzzzzzzzzzz", false},
  };
  for (const auto& c : unsigned_cases) {
    auto r = ParseUint36(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(Is(r.error(), c.range ? ErrRange : ErrSyntax)) << c.text << ": " << r.error().Text();
  }
  // The message quotes the input as given and appends the sentinel's text after ": ".
  EXPECT_EQ(ParseInt36("z!").error().Text(), "parse base 36 \"z!\": invalid syntax");
  EXPECT_EQ(ParseInt36("1y2p0ij32e8e8").error().Text(), "parse base 36 \"1y2p0ij32e8e8\": value out of range");
}

// RFC 4648 section 10.
struct Vector {
  const char* data;
  const char* std;  // padded standard base64
  const char* url;  // unpadded base64url
  const char* hex;
};
// Each row is the same data in three forms. Data whose length is 1 or 2 modulo 3 shows the
// difference in padding: "f" is "Zg==" in the standard form and "Zg" in base64url.
const Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "66"},
    {"fo", "Zm8=", "Zm8", "666f"},
    {"foo", "Zm9v", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
};

TEST(Base64, KnownVectorsRoundTrip) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64Encode(v.data), v.std);
    EXPECT_EQ(Base64URLEncode(v.data), v.url);
    EXPECT_EQ(Base64Decode(v.std).value(), v.data) << v.std;
    EXPECT_EQ(Base64URLDecode(v.url).value(), v.data) << v.url;
  }
  // The two alphabets differ in the last two characters.
  const std::string high = "\xfb\xff\xbf"s;
  EXPECT_EQ(Base64Encode(high), "+/+/");
  EXPECT_EQ(Base64URLEncode(high), "-_-_");
  EXPECT_EQ(Base64Decode("+/+/").value(), high);
  EXPECT_EQ(Base64URLDecode("-_-_").value(), high);
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // With n stepping by 37 up to 256, the prefixes have lengths 0, 37, 74, 111, 148, 185 and 222.
  // These lengths are 0, 1 and 2 modulo 3, so every final-group shape is round-tripped over a wide
  // range of byte values.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(part)).value(), part);
  }
}

TEST(Base64, StandardRefusesMalformedText) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of 4
      "Zm9vY",     // length not a multiple of 4
      "Zh==",      // non-zero leftover bits
      "Zm9=",      // non-zero leftover bits
      "Z===",      // one character cannot be a byte
      "====",      // padding only
      "Zg==Zg==",  // padding in the middle
      "Zm=v",      // padding in the middle
      "Zm9v\n",    // line breaks are not skipped
      "Zm\r\n9v",  //
      "Zm9-",      // URL alphabet
      "Zm9_",      //
      "Zm 9",      //
  };
  for (const char* text : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(Is(r.error(), ErrSyntax)) << text;
  }
  // The offset reported is that of the first character outside the alphabet: "!" sits at index 4.
  EXPECT_EQ(Base64Decode("Zm9v!m9v").error().Text(), "illegal base64 data at input byte 4");
}

TEST(Base64, URLRefusesMalformedText) {
  const char* bad[] = {
      "Zg==",   // padding
      "Zm8=",   //
      "Z",      // one character cannot be a byte
      "Zm9vY",  //
      "Zh",     // non-zero leftover bits
      "Zm9",    //
      "Zm9+",   // standard alphabet
      "Zm9/",   //
      "Zm9v\n", // line breaks are not skipped
      "Zm\x80v",
  };
  for (const char* text : bad) {
    auto r = Base64URLDecode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(Is(r.error(), ErrSyntax)) << text;
  }
  // The series identity form: 32 bytes are 43 characters.
  EXPECT_EQ(Base64URLEncode(std::string(32, '\xff')).size(), 43u);
  // Decoding the 43-character form gives back all 32 bytes, so the unpadded trailing group of one
  // leftover byte decodes exactly.
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(std::string(32, '\xff'))).value(), std::string(32, '\xff'));
}

TEST(Hex, KnownVectorsAndErrors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(HexEncode(v.data), v.hex);
    EXPECT_EQ(HexDecode(v.hex).value(), v.data);
  }
  EXPECT_EQ(HexEncode("\x00\x7f\x80\xff"s), "007f80ff");
  // Upper- and mixed-case digits decode; HexEncode itself always writes lower case.
  EXPECT_EQ(HexDecode("00AbfF").value(), "\x00\xab\xff"s);
  struct Case {
    const char* text;
    const char* message;
  } bad[] = {
      {"abc", "odd length hex string"},
      {"0g", "illegal hex data at input byte 1"},
      {"g0", "illegal hex data at input byte 0"},
      {"00 1", "illegal hex data at input byte 2"},
      {"0x10", "illegal hex data at input byte 1"},
  };
  for (const auto& c : bad) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_TRUE(Is(r.error(), ErrSyntax));
  }
}

// The path form keeps $ & + , / : ; = @ and writes a space as %20. The query form escapes all of
// those and writes a space as "+". Both escape non-ASCII text byte by byte, so the two UTF-8 bytes
// of "é" become two escapes.
TEST(PercentEncoding, PathAndQuery) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"$&+,/:;=@", "$&+,/:;=@", "%24%26%2B%2C%2F%3A%3B%3D%40"},
      {" ", "%20", "+"},
      {"%", "%25", "%25"},
      {"?#", "%3F%23", "%3F%23"},
      {"a\"b'c<>[]\\^`{|}!*()", "a%22b%27c%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%21%2A%28%29",
       "a%22b%27c%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%21%2A%28%29"},
      {"\x00\x1f\x7f"s, "%00%1F%7F", "%00%1F%7F"},
      {"é", "%C3%A9", "%C3%A9"},
      {"\xff", "%FF", "%FF"},
      {"/tmp/my store/kv.db", "/tmp/my%20store/kv.db", "%2Ftmp%2Fmy+store%2Fkv.db"},
      {"busy_timeout(5000)", "busy_timeout%285000%29", "busy_timeout%285000%29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeQuery(c.in), c.query) << c.in;
  }
  // "//" at the start stays for the caller to handle.
  EXPECT_EQ(EscapePath("//x"), "//x");
}

}  // namespace
}  // namespace quernhold::internal::encoding
