/*
 * Tests the JSON library's writers and readers against fixed tables and against randomized inputs.
 * Str, LogStr, Flt and Flt32 wrap the Append* writers so that each call yields a fresh string, and
 * Reference spells out the escaping rules byte by byte so the random tests can compare the writers
 * against it. The reading tests check Parse, Valid and the Reader against one another, and check
 * that text produced by Write reads back to an equal Value. Errors are checked both by their
 * message text and by the typed record obtained through As<...>. The deep-nesting tests run on a
 * thread with a 256 KiB stack.
 */
#include "quernhold/json/json.h"

#include "quernhold/base/utf8.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace quernhold::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Does the same for AppendLogString, whose form Reference gives with html set to false: <, > and &
// are kept, and a bad byte becomes the UTF-8 bytes of U+FFFD.
std::string LogStr(std::string_view s) {
  std::string out;
  AppendLogString(out, s);
  return out;
}

// A non-finite value would make AppendFloat report an error, and the EXPECT_FALSE turns that into
// a test failure; the helper still returns whatever was appended.
std::string Flt(double v) {
  std::string out;
  Error err = AppendFloat(out, v);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// The float32 counterpart of Flt. Formatting uses float32 precision, so 0.1f prints as 0.1 and not
// as the longer double expansion.
std::string Flt32(float v) {
  std::string out;
  Error err = AppendFloat32(out, v);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// ---------------------------------------------------------------------------
// Writing

TEST(WriteString, EscapingTable) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"/", R"("/")"},
      {"\b", R"("\b")"},
      {"\f", R"("\f")"},
      {"\n", R"("\n")"},
      {"\r", R"("\r")"},
      {"\t", R"("\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<", R"("\u003c")"},
      {">", R"("\u003e")"},
      {"&", R"("\u0026")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"\u2028", R"("\u2028")"},
      {"\u2029", R"("\u2029")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"é日本😀", "\"é日本😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},              // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")"},      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"ok\xfe\xffok", R"("ok\ufffd\ufffdok")"},
  };
  // PrintToString makes inputs with control or invalid bytes readable in the failure message.
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << "input " << testing::PrintToString(c.in);
}

// The rules of the writers spelled out byte by byte, for comparison with the
// fast paths.
std::string Reference(std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The loop tests single bytes but advances by the length of the decoded rune, so a valid
  // multibyte rune is copied whole and only its lead byte is ever compared with the ASCII cases.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The rune is decoded before the checks so that a bad lead byte (kRuneError with size 1) can
    // be told apart from a correctly encoded U+FFFD, which has size 3 and falls through to the
    // plain copy.
    const DecodedRune d = DecodeRune(s.substr(i));
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (d.rune == kRuneError && d.size == 1) {
      out += html ? "\\ufffd" : "\xEF\xBF\xBD";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
    }
    // Taking the maximum with 1 makes the loop advance by at least one byte even if DecodeRune
    // were to report a size of zero.
    i += static_cast<std::size_t>(std::max(d.size, 1));
  }
  out += '"';
  return out;
}

// Runs 20000 random texts made of up to 11 pieces, among them truncated sequences such as
// "\xe2\x80" and "\xf0\x9f", and checks both writers against Reference and against reading back.
TEST(WriteString, MatchesTheRulesOnRandomTexts) {
  const std::vector<std::string> pieces = {"a", "abcdefghijklmnopq", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f",
                                           "é", "\xe2\x80\xa8", "\xe2\x80", "\xff", "😀", "\xf0\x9f", " "};
  // A fixed seed makes any failing text reproducible.
  std::mt19937 rng(5);
  for (int n = 0; n < 20000; n++) {
    std::string t;
    // k ranges from 0 to 11, so the empty string is also checked.
    const int k = static_cast<int>(rng() % 12);
    for (int i = 0; i < k; i++) t += pieces[rng() % pieces.size()];
    ASSERT_EQ(Str(t), Reference(t, true)) << testing::PrintToString(t);
    ASSERT_EQ(LogStr(t), Reference(t, false)) << testing::PrintToString(t);
    // Reading back gives t with each invalid byte replaced.
    std::string repaired;
    // Builds the text that reading back should give. Each DecodeRune step yields either a valid
    // rune or kRuneError for one bad byte, and AppendRune writes that rune out again.
    for (std::size_t i = 0; i < t.size();) {
      const DecodedRune d = DecodeRune(std::string_view(t).substr(i));
      AppendRune(repaired, d.rune);
      i += static_cast<std::size_t>(d.size);
    }
    auto back = Unquote(Str(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, repaired);
    back = Unquote(LogStr(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, repaired);
  }
}

// AppendString appends after any existing content rather than replacing it, which lets records be
// built up in one buffer.
TEST(WriteString, AppendsToWhatIsThere) {
  std::string out = "x:";
  AppendString(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}

TEST(WriteString, LogForm) {
  // The log writer's form: <, > and & kept, the replacement character
  // written in UTF-8, the rest as the shared writer.
  EXPECT_EQ(LogStr("\t\xff\u2028"), "\"\\t\xEF\xBF\xBD\\u2028\"");
  // In the log form the html characters stay literal, so a tag appears in the output exactly as
  // given.
  EXPECT_EQ(LogStr("<b>"), "\"<b>\"");
  EXPECT_EQ(LogStr("a&b"), "\"a&b\"");
  EXPECT_EQ(LogStr("\b\f\n\r\"\\\x01"), R"("\b\f\n\r\"\\\u0001")");
  // DEL (0x7f) is not a control byte for these writers and is written raw in both forms.
  EXPECT_EQ(LogStr("\x7f"), "\"\x7f\"");
}

// Shortest round-trip digits are written in plain decimal for magnitudes from 1e-6 up to but not
// including 1e21, and in exponent form otherwise. The exponent has no leading zeros and a + sign
// when positive, and negative zero keeps its sign.
TEST(WriteFloat, GoForms) {
  EXPECT_EQ(Flt(1e21), "1e+21");
  EXPECT_EQ(Flt(1e20), "100000000000000000000");
  EXPECT_EQ(Flt(1e-7), "1e-7");
  EXPECT_EQ(Flt(0.000001), "0.000001");
  EXPECT_EQ(Flt(-0.0), "-0");
  EXPECT_EQ(Flt(0.0), "0");
  EXPECT_EQ(Flt(1.5), "1.5");
  EXPECT_EQ(Flt(-1.5), "-1.5");
  EXPECT_EQ(Flt(0.1), "0.1");
  EXPECT_EQ(Flt(100), "100");
  EXPECT_EQ(Flt(123456789), "123456789");
  EXPECT_EQ(Flt(1.234e-10), "1.234e-10");
  EXPECT_EQ(Flt(-1e100), "-1e+100");
  EXPECT_EQ(Flt(1.5e300), "1.5e+300");
  // This value is just under 1e21, so it stays plain: its 15 shortest digits are padded with zeros
  // up to the decimal point.
  EXPECT_EQ(Flt(9.99999999999999e20), "999999999999999000000");
  // The smallest subnormal double still has a one-digit shortest form.
  EXPECT_EQ(Flt(5e-324), "5e-324");
  EXPECT_EQ(Flt(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
  EXPECT_EQ(Flt(9.5e-7), "9.5e-7");
  EXPECT_EQ(Flt(1e-10), "1e-10");
  // The 17 shortest digits are followed by two zeros, because the value is below 1e21.
  EXPECT_EQ(Flt(1.2345678901234567e19), "12345678901234567000");
  EXPECT_EQ(Flt(123456789.125), "123456789.125");
  EXPECT_EQ(Flt(0.001234), "0.001234");
  EXPECT_EQ(Flt(-0.000123), "-0.000123");
}

// Builds a mantissa in [0, 1) with up to 17 digits and scales it by 10 to the power -6 through 21.
// Most values fall in the plain range, and each must read back exactly.
TEST(WriteFloat, PlainRangeReadsBack) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; i++) {
    const double mantissa = static_cast<double>(rng() % 100000000000000000ull) / 1e17;
    const int exp = static_cast<int>(rng() % 28) - 6;
    // Odd iterations are negated, so both signs are covered.
    const double v = (i % 2 ? -1 : 1) * mantissa * std::pow(10.0, exp);
    const std::string text = Flt(v);
    // Value::Number accepts the text only if it is a valid JSON number, and AsDouble then parses
    // it. Exact equality with v requires the written digits to round-trip.
    auto back = Value::Number(text).value().AsDouble();
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, v) << text;
    // Shortest: no trailing zeros after a point.
    if (text.find('.') != std::string::npos && text.find('e') == std::string::npos) {
      // A trailing zero after the point would mean the digits were not the shortest.
      EXPECT_NE(text.back(), '0') << text;
    }
  }
}

// Random 64-bit patterns cover subnormals, extreme exponents and negative zero. NaN and the
// infinities are skipped because AppendFloat refuses them.
TEST(WriteFloat, RandomValuesReadBack) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; i++) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = Flt(v);
    ASSERT_TRUE(Valid(text)) << text;
    auto back = Value::Number(text).value().AsDouble();
    ASSERT_TRUE(back.has_value()) << text;
    // The comparison is bitwise so that -0 reading back as 0 would be caught, which == would not
    // catch.
    EXPECT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
    const double a = std::fabs(v);
    // Exponent form appears exactly when the magnitude is nonzero and outside [1e-6, 1e21); zero
    // is always written plain.
    EXPECT_EQ(text.find('e') != std::string::npos, a != 0 && (a < 1e-6 || a >= 1e21)) << text;
  }
}

TEST(WriteFloat, Float32) {
  EXPECT_EQ(Flt32(0.1f), "0.1");
  EXPECT_EQ(Flt32(1e21f), "1e+21");
  EXPECT_EQ(Flt32(1e-7f), "1e-7");
  // FLT_MAX prints with the 8 digits float32 needs to round-trip.
  EXPECT_EQ(Flt32(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(Flt32(16777216.0f), "16777216");
  // The bounds of the plain form are compared in float32, as Go does.
  EXPECT_EQ(Flt32(1e-6f), "0.000001");
  // This value lies below float32's 1e-6, so it takes exponent form even though it rounds near the
  // bound.
  EXPECT_EQ(Flt32(9.99999e-7f), "9.99999e-7");
  EXPECT_EQ(Flt32(1e20f), "100000000000000000000");
  // The shortest float32 digits of one third are 8 digits, not the 16 or 17 a double would need.
  EXPECT_EQ(Flt32(1.0f / 3), "0.33333334");
}

// NaN and both infinities are refused with an UnsupportedValueError, whose value field holds the
// text form that the message also shows.
TEST(WriteFloat, RefusesWhatJSONCannotHold) {
  struct Case {
    double v;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{std::nan(""), "NaN"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"},
                                         {-std::numeric_limits<double>::infinity(), "-Inf"}}) {
    std::string out = "x";
    Error err = AppendFloat(out, c.v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "json: unsupported value: " + c.text);
    const auto* rec = As<UnsupportedValueError>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->value, c.text);
    // A refused value appends nothing, so the output keeps its earlier content.
    EXPECT_EQ(out, "x");
  }
  // Value::Float refuses NaN too, and reports it as an empty Result.
  EXPECT_FALSE(Value::Float(std::nan("")).has_value());
}

// The int64 minimum has no positive counterpart, so writing it cannot be done by negating and then
// printing.
TEST(WriteNumbers, Integers) {
  std::string out;
  AppendInt(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  AppendInt(out, 0);
  out += ' ';
  AppendUint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 0 18446744073709551615");
}

// AppendMap orders keys by their bytes whatever the container's own order. Here "" < "B" (0x42) <
// "a" < "aa" < "b" < "\x7f" < "é", whose UTF-8 lead byte is above 0x7f.
TEST(WriteCollections, SortedMapOrder) {
  const std::unordered_map<std::string, int> m = {{"b", 2}, {"a", 1}, {"B", 3}, {"é", 4}, {"", 0}, {"\x7f", 5}, {"aa", 6}};
  std::string out;
  AppendMap(out, &m, [](std::string& o, int v) { AppendInt(o, v); });
  EXPECT_EQ(out, "{\"\":0,\"B\":3,\"a\":1,\"aa\":6,\"b\":2,\"\x7f\":5,\"é\":4}");

  const std::map<std::string, std::string> sorted = {{"z<", "1"}, {"a", "&"}};
  out.clear();
  AppendMap(out, &sorted, [](std::string& o, const std::string& v) { AppendString(o, v); });
  EXPECT_EQ(out, R"({"a":"\u0026","z\u003c":"1"})");
}

// A null container pointer writes null, while an empty container writes {} or []. Lists keep their
// element order.
TEST(WriteCollections, NullForAbsent) {
  std::string out;
  const std::map<std::string, int>* no_map = nullptr;
  AppendMap(out, no_map, [](std::string& o, int v) { AppendInt(o, v); });
  out += ' ';
  const std::map<std::string, int> empty_map;
  AppendMap(out, &empty_map, [](std::string& o, int v) { AppendInt(o, v); });
  out += ' ';
  const std::vector<int>* no_list = nullptr;
  AppendList(out, no_list, [](std::string& o, int v) { AppendInt(o, v); });
  out += ' ';
  const std::vector<int> empty_list;
  AppendList(out, &empty_list, [](std::string& o, int v) { AppendInt(o, v); });
  out += ' ';
  const std::vector<int> list = {3, 1, 2};
  AppendList(out, &list, [](std::string& o, int v) { AppendInt(o, v); });
  EXPECT_EQ(out, "null {} null [] [3,1,2]");
}

// Bytes are written as a quoted, padded base64 string. The last case checks that the standard
// alphabet's + and / are used.
TEST(WriteBytes, PaddedStandardBase64) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"", R"("")"},
                                         {"f", R"("Zg==")"},
                                         {"fo", R"("Zm8=")"},
                                         {"foo", R"("Zm9v")"},
                                         {"foob", R"("Zm9vYg==")"},
                                         {"fooba", R"("Zm9vYmE=")"},
                                         {"foobar", R"("Zm9vYmFy")"},
                                         {"\xfb\xff\xbf", R"("+/+/")"}}) {
    std::string out;
    AppendBytes(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Lengths 0 through 299 cover every remainder mod 3. Padded output is always a multiple of 4
// characters and must decode to the same bytes.
TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; n++) {
    std::string bytes(static_cast<std::size_t>(n), '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text;
    AppendBase64(text, bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, bytes);
  }
}

// \r and \n are skipped anywhere in the input. The unused low bits of the last symbol are not
// checked, so "Zh==" still gives "f". Errors name a byte offset.
TEST(Base64, DecodesAsGoDoes) {
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYg==\n").value(), "foob");
  EXPECT_EQ(DecodeBase64("Zh==").value(), "f");  // bits past the byte unchecked
  EXPECT_EQ(DecodeBase64("").value(), "");
  struct Case {
    std::string in, err;
  };
  // Which byte an error names depends on the case: sometimes the start of the short group,
  // sometimes the padding, sometimes the byte after it. Each case is therefore pinned to an exact
  // offset.
  for (const auto& c : std::vector<Case>{{"Zg", "illegal base64 data at input byte 0"},
                                         {"Zg=", "illegal base64 data at input byte 3"},
                                         {"Z===", "illegal base64 data at input byte 1"},
                                         {"Zg==x", "illegal base64 data at input byte 4"},
                                         {"Zm9v!", "illegal base64 data at input byte 4"},
                                         {"Zg=x", "illegal base64 data at input byte 2"},
                                         {"=", "illegal base64 data at input byte 0"},
                                         {"Zm9-", "illegal base64 data at input byte 3"}}) {
    auto r = DecodeBase64(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

// The offsets Go's base64.StdEncoding names for corrupt input (-1: none).
TEST(Base64, CorruptOffsetsAsGo) {
  struct Case {
    std::string in;
    int offset;
  };
  // A trailing newline after complete groups is accepted, and newlines between padding characters
  // are skipped, as in "AA=\r\n=".
  for (const auto& c : std::vector<Case>{
           {"", -1},         {"\n", -1},        {"AAA=\n", -1},    {"AAAA\n", -1},   {"!!!!", 0},
           {"====", 0},      {"x===", 1},       {"=AAA", 0},       {"A=AA", 1},       {"AA=A", 2},
           {"AA==A", 4},     {"AAA=AAAA", 4},   {"AAAAA", 4},      {"AAAAAA", 4},     {"A=", 1},
           {"A==", 1},       {"AA=", 3},        {"AA==", -1},      {"AAA=", -1},      {"AAAA", -1},
           {"AAAAAA=", 7},   {"YWJjZA=====", 8}, {"A!\n", 1},       {"A=\n", 1},      {"AA=\nA", 3},
           {"AA=\r\n=", -1},
       }) {
    auto r = DecodeBase64(c.in);
    if (c.offset < 0) {
      // The message reads r.error() only when the check fails, that is only when r actually holds
      // an error.
      EXPECT_TRUE(r.has_value()) << testing::PrintToString(c.in) << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.in);
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << testing::PrintToString(c.in);
  }
}

// Both writers stream into one string. Key("files") writes a name, the nested writers write its
// value through w.out(), and Next() starts each array element. Bytes writes base64, so "f" becomes
// "Zg==", while Raw copies its text verbatim, spaces included.
TEST(WriteRecord, ObjectAndArrayWriters) {
  std::string out;
  ObjectWriter w(out);
  w.Int("format", 1).String("created", "2026-12-13T21:07:03Z").Key("files");
  {
    ArrayWriter files(w.out());
    // The inner object must be closed before the array writes its next element, or the elements
    // would not be separated correctly.
    ObjectWriter f(files.Next().out());
    f.String("name", "kv.db").Uint("size", 4096).Bool("stored", false).Null("none").Bytes("b", "f");
    EXPECT_FALSE(f.Close());
    files.Float(0.5).Raw("[1, 2]");
    EXPECT_FALSE(files.Close());
  }
  // The array was closed in the block above before the outer writer adds "x". Close returns an
  // empty Error on success.
  w.Float("x", 1e21).Raw("raw", "{}");
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(out,
            R"({"format":1,"created":"2026-12-13T21:07:03Z","files":[{"name":"kv.db","size":4096,"stored":false,)"
            R"("none":null,"b":"Zg=="},0.5,[1, 2]],"x":1e+21,"raw":{}})");
}

// After a failure the writer keeps only the first error: NaN is reported, and the infinity written
// after it adds no error of its own.
TEST(WriteRecord, FirstFailureKept) {
  std::string out;
  ObjectWriter w(out);
  w.Float("a", std::nan("")).Float("b", std::numeric_limits<double>::infinity());
  Error err = w.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
}

// Write is compact, but it keeps each number's source spelling (2.50, -0, 1E+2), the member order
// and duplicate names. Strings are written again with the html escapes.
TEST(WriteDocument, CompactWithSourceNumbers) {
  const std::string text = R"({"a":[1,2.50,"x",-0,1E+2],"b":{"c":null,"d":true},"a":false,"":{}})";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Write(*v), text);
  auto spaced = Parse(" { \"a\" : [ 1 , \"<\" ] } ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(Write(*spaced), R"({"a":[1,"\u003c"]})");
}

TEST(WriteDocument, Built) {
  Value doc = Value::Object();
  doc.Add("s", Value::String("a\xff"));
  doc.Add("i", Value::Int(-3));
  doc.Add("u", Value::Uint(18446744073709551615u));
  doc.Add("f", Value::Float(1e-7).value());
  doc.Add("n", Value::Number("1.0e5").value());
  // Add returns a reference to the stored child, so the list can be filled in place after it is
  // added.
  Value& list = doc.Add("l", Value::Array());
  list.Push(Value::Bool(true));
  list.Push(Value::Null());
  EXPECT_EQ(Write(doc), R"({"s":"a\ufffd","i":-3,"u":18446744073709551615,"f":1e-7,"n":1.0e5,"l":[true,null]})");
  // Number refuses text that is not exactly one JSON number: a leading zero, a bare trailing
  // point, empty text or leading space.
  EXPECT_FALSE(Value::Number("01").has_value());
  EXPECT_FALSE(Value::Number("1.").has_value());
  EXPECT_FALSE(Value::Number("").has_value());
  EXPECT_FALSE(Value::Number(" 1").has_value());
}

// Reindents compact text: one member or element per line, the prefix plus one indent per depth
// level, and ": " after each name. Punctuation inside strings is left alone, as the "a,\"b\":[c]{"
// name shows.
TEST(Indent, AsGoMarshalIndent) {
  const std::string compact =
      R"({"format":1,"created":"2026-12-13T21:07:03Z","files":[{"name":"kv.db","schema":1},{"name":"a,\"b\":[c]{"}]})";
  std::string out;
  ASSERT_FALSE(AppendIndent(out, compact, "", "  "));
  EXPECT_EQ(out,
            "{\n"
            "  \"format\": 1,\n"
            "  \"created\": \"2026-12-13T21:07:03Z\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"kv.db\",\n"
            "      \"schema\": 1\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"a,\\\"b\\\":[c]{\"\n"
            "    }\n"
            "  ]\n"
            "}");
  out.clear();
  ASSERT_FALSE(AppendIndent(out, " { \"a\" : [ ] , \"b\" : { } , \"c\" : null } ", ">", "\t"));
  // Empty [] and {} stay on one line. The first line gets no prefix, and the closing brace gets
  // the prefix at depth zero.
  EXPECT_EQ(out, "{\n>\t\"a\": [],\n>\t\"b\": {},\n>\t\"c\": null\n>}");
  out = "keep";
  // On a syntax error nothing is appended, so the output keeps "keep", and the error is a
  // SyntaxError.
  Error err = AppendIndent(out, "{\"a\":}", "", "  ");
  ASSERT_TRUE(err);
  EXPECT_EQ(out, "keep");
  EXPECT_NE(As<SyntaxError>(err), nullptr);

  Value v = Value::Object();
  // A default-constructed Value is written as null.
  v.Add("files", Value());
  out.clear();
  AppendIndented(out, v, "", "  ");
  EXPECT_EQ(out, "{\n  \"files\": null\n}");
}

// ---------------------------------------------------------------------------
// Reading

TEST(Parse, Kinds) {
  // Covers every kind of value and every simple escape, with whitespace around the top-level
  // value.
  auto v = Parse(R"( {"n":null,"t":true,"f":false,"i":-12,"x":1.5e3,"s":"a\"\\\/\b\f\n\r\t\u00e9","a":[1,[]],"o":{}} )");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->size(), 8u);
  // Find returns a pointer to the member, or nullptr when no member has that name.
  EXPECT_TRUE(v->Find("n")->is_null());
  EXPECT_TRUE(v->Find("t")->bool_value());
  EXPECT_TRUE(v->Find("f")->is_bool());
  EXPECT_FALSE(v->Find("f")->bool_value());
  // A number keeps its source text, and AsInt64 parses that text on demand.
  EXPECT_EQ(v->Find("i")->text(), "-12");
  EXPECT_EQ(v->Find("i")->AsInt64().value(), -12);
  EXPECT_EQ(v->Find("x")->AsDouble().value(), 1500);
  EXPECT_EQ(v->Find("s")->text(), "a\"\\/\b\f\n\r\té");
  EXPECT_EQ(v->Find("a")->elements().size(), 2u);
  EXPECT_TRUE(v->Find("a")->elements()[1].is_array());
  EXPECT_TRUE(v->Find("o")->is_object());
  EXPECT_EQ(v->Find("o")->size(), 0u);
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(Parse, StringsAsGoDecodesThem) {
  struct Case {
    std::string in, want;
  };
  // Invalid UTF-8 inside a string is accepted and each bad byte becomes U+FFFD. A lone surrogate
  // escape becomes one U+FFFD, and a high surrogate followed by a non-low escape gives U+FFFD and
  // then that character.
  for (const auto& c : std::vector<Case>{
           {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},   // invalid UTF-8 accepted, replaced
           {"\"\xc3\xa9\"", "é"},
           {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {R"("\ud83d\ude00")", "😀"},
           {R"("\ud800")", "\xEF\xBF\xBD"},
           {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
           {R"("\udc00\ud800x")", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
           {R"("\u0000")", std::string("\0", 1)},
           {R"("\u2028")", "\u2028"},
           {"\"\x7f\"", "\x7f"},
       }) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->text(), c.want) << c.in;
    // Valid and Unquote must accept every one of these inputs, and Unquote must give the same text
    // as Parse.
    EXPECT_TRUE(Valid(c.in)) << c.in;
    auto u = Unquote(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(*u, c.want);
  }
  // Member names are decoded the same way.
  auto v = Parse("{\"k\xff\":1}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->members()[0].name, "k\xEF\xBF\xBD");
}

// Each message names the offending character and the context it was read in. The offset is that
// character's position, or the length of the input when the input ends early.
TEST(Parse, ErrorsNameTheOffset) {
  struct Case {
    std::string in, err;
    std::size_t offset;
  };
  for (const auto& c : std::vector<Case>{
           {"", "unexpected end of JSON input at offset 0", 0},
           {"  ", "unexpected end of JSON input at offset 2", 2},
           {"[1,", "unexpected end of JSON input at offset 3", 3},
           {"x", "invalid character 'x' looking for beginning of value at offset 0", 0},
           {"[1,]", "invalid character ']' looking for beginning of value at offset 3", 3},
           {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1", 1},
           {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at offset 7", 7},
           {"{\"a\" 1}", "invalid character '1' after object key at offset 5", 5},
           {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair at offset 7", 7},
           {"[1 2]", "invalid character '2' after array element at offset 3", 3},
           {"\"\x01\"", "invalid character '\\x01' in string literal at offset 1", 1},
           {"\"\t\"", "invalid character '\\t' in string literal at offset 1", 1},
           {R"("\x")", "invalid character 'x' in string escape code at offset 2", 2},
           {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 5", 5},
           {"-a", "invalid character 'a' in numeric literal at offset 1", 1},
           {"1.a", "invalid character 'a' after decimal point in numeric literal at offset 2", 2},
           {"1ea", "invalid character 'a' in exponent of numeric literal at offset 2", 2},
           {"tru", "unexpected end of JSON input at offset 3", 3},
           {"trUe", "invalid character 'U' in literal true (expecting 'u') at offset 2", 2},
           {"nul!", "invalid character '!' in literal null (expecting 'l') at offset 3", 3},
           {"1 2", "invalid character '2' after top-level value at offset 2", 2},
           {"01", "invalid character '1' after top-level value at offset 1", 1},
           {"{} x", "invalid character 'x' after top-level value at offset 3", 3},
           {"[]]", "invalid character ']' after top-level value at offset 2", 2},
           {"'a'", "invalid character '\\'' looking for beginning of value at offset 0", 0},
           {"\xc3\xa9", "invalid character 'Ã' looking for beginning of value at offset 0", 0},
           {"\xa0", "invalid character '\\u00a0' looking for beginning of value at offset 0", 0},
       }) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.err) << c.in;
    // The typed SyntaxError record carries the same offset as the message, and Valid must refuse
    // each of these inputs as well.
    const auto* rec = As<SyntaxError>(v.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->offset, c.offset) << c.in;
    EXPECT_FALSE(Valid(c.in)) << c.in;
  }
}

// Runs fn on a thread with a small stack.
void OnSmallStack(void (*fn)(void*), void* arg) {
  // Packs the function pointer and its argument so that both can pass through pthread_create's
  // single void* parameter.
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 256 KiB stack is small enough that work growing the stack with each nesting level, at the
  // maximum depth, would overrun it.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->fn(c->arg);
                  return nullptr;
                },
                &call),
            0);
  // Joining before returning keeps call alive for as long as the thread reads it through the
  // pointer.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Parsing and freeing the deepest documents needs no deep stack, whether
// they are taken (at the bound) or refused part way (past it).
TEST(Parse, DeepDocumentsOnASmallStack) {
  struct Job {
    int pairs;
    bool parsed = false;
  };
  // Each pair adds one object and one array, so kMaxDepth / 2 pairs reach the bound exactly and
  // are accepted. kMaxDepth pairs are twice the bound and must be refused part way through.
  for (Job job : {Job{kMaxDepth / 2}, Job{kMaxDepth}}) {
    OnSmallStack(
        [](void* p) {
          auto* j = static_cast<Job*>(p);
          std::string doc;
          for (int i = 0; i < j->pairs; i++) doc += "{\"a\":[";
          doc += "1";
          for (int i = 0; i < j->pairs; i++) doc += "]}";
          // The parsed document is destroyed inside the lambda, so freeing it also runs on the
          // small stack.
          j->parsed = Parse(doc).has_value();
        },
        &job);
    EXPECT_EQ(job.parsed, job.pairs * 2 <= kMaxDepth);
  }
}

// Nesting of exactly kMaxDepth is accepted and written back identically, while one more level is
// refused by Valid, Parse and Reader alike.
TEST(Parse, DepthBound) {
  auto nested = [](int n, bool objects) {
    std::string s;
    for (int i = 0; i < n; i++) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (int i = 0; i < n; i++) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    const std::string ok = nested(kMaxDepth, objects);
    EXPECT_TRUE(Valid(ok));
    auto v = Parse(ok);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(Write(*v), ok);

    const std::string deep = nested(kMaxDepth + 1, objects);
    EXPECT_FALSE(Valid(deep));
    auto d = Parse(deep);
    ASSERT_FALSE(d.has_value());
    // The error names the opening that goes past the bound. Arrays take one byte per level, so it
    // sits at offset kMaxDepth; objects take five bytes per level ({"a":), so it sits at 5 *
    // kMaxDepth.
    const std::size_t at = objects ? 5u * kMaxDepth : std::size_t{kMaxDepth};
    EXPECT_EQ(d.error().Text(), "exceeded max depth of 10000 at offset " + std::to_string(at));
    Reader r(deep);
    EXPECT_FALSE(r.RawValue().has_value());
  }
}

// Field matches names by Unicode case folding, and the last matching member wins. "Name", "name"
// and "NAME" all match "nAmE", which gives 3.
TEST(Decode, CaseInsensitiveLastOneWins) {
  auto v = Parse(R"({"Name":1,"name":2,"NAME":3,"other":4,"a_b":5,"ÉTÉ":6,"\u212a":7})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Field(*v, "name")->text(), "3");
  EXPECT_EQ(Field(*v, "nAmE")->text(), "3");
  EXPECT_EQ(Field(*v, "Other")->text(), "4");
  EXPECT_EQ(Field(*v, "a_b")->text(), "5");
  // The exact-match note applies to "-" and "_"; "nam" also fails because only whole names match.
  EXPECT_EQ(Field(*v, "a-b"), nullptr);  // "-" and "_" match exactly
  EXPECT_EQ(Field(*v, "A_B")->text(), "5");
  EXPECT_EQ(Field(*v, "été")->text(), "6");
  EXPECT_EQ(Field(*v, "k")->text(), "7");  // the Kelvin sign folds to K
  EXPECT_EQ(Field(*v, "nam"), nullptr);
  EXPECT_EQ(Field(Value::Array(), "name"), nullptr);

  // With two members of exactly the same name, the later one is also the one returned.
  auto once = Parse(R"({"n":1,"n":2})");
  EXPECT_EQ(Field(*once, "n")->text(), "2");
}

// MatchFields returns one pointer per field, in field order. Exact names go first: "a" takes 2 and
// "A" takes 1. "ab" and then "AB" go to the first field that folds the same, "Ab", so it ends with
// 5, and "aB" gets nullptr.
TEST(Decode, MatchFieldsAsGo) {
  auto v = Parse(R"({"A":1,"a":2,"ab":3,"zz":4,"AB":5})");
  ASSERT_TRUE(v.has_value());
  // Exact names go to their fields; others to the first field that folds the same.
  const std::vector<std::string_view> fields = {"a", "A", "Ab", "aB"};
  auto got = MatchFields(*v, fields);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->text(), "2");
  EXPECT_EQ(got[1]->text(), "1");
  EXPECT_EQ(got[2]->text(), "5");  // "ab" then "AB" both fold to the first, the last wins
  EXPECT_EQ(got[3], nullptr);
}

// Integer targets take only literals with no fraction or exponent that fit the type. On failure
// the target is left unchanged and an UnmarshalTypeError reports "number 300" and the Go type
// name.
TEST(Decode, IntegersTakeOnlyIntegerLiteralsInRange) {
  auto v = Parse(R"({"i8":300,"big":9223372036854775807,"over":9223372036854775808,"min":-9223372036854775808,
                     "u":18446744073709551615,"uover":18446744073709551616,"neg":-1,"frac":1.0,"exp":1e3,
                     "mzero":-0,"s":"1","n":null})");
  ASSERT_TRUE(v.has_value());
  std::int8_t i8 = 7;
  Error err = Decode(Field(*v, "i8"), i8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number 300 into Go value of type int8");
  EXPECT_EQ(i8, 7);
  const auto* rec = As<UnmarshalTypeError>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->value, "number 300");
  EXPECT_EQ(rec->type, "int8");

  std::int64_t i = 0;
  EXPECT_FALSE(Decode(Field(*v, "big"), i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::max());
  // One past the int64 maximum is refused rather than wrapped.
  EXPECT_TRUE(Decode(Field(*v, "over"), i));
  EXPECT_FALSE(Decode(Field(*v, "min"), i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(Decode(Field(*v, "frac"), i));
  EXPECT_TRUE(Decode(Field(*v, "exp"), i));
  i = 5;
  // "-0" decodes as signed zero, but unsigned targets refuse any sign.
  EXPECT_FALSE(Decode(Field(*v, "mzero"), i));
  EXPECT_EQ(i, 0);

  std::uint64_t u = 0;
  EXPECT_FALSE(Decode(Field(*v, "u"), u));
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(Decode(Field(*v, "uover"), u));
  EXPECT_TRUE(Decode(Field(*v, "neg"), u));
  EXPECT_TRUE(Decode(Field(*v, "mzero"), u));  // Go's ParseUint takes no sign

  int small = 9;
  // The optional third argument names a struct field, which changes the message's wording. Here
  // int is reported as int32.
  err = Decode(Field(*v, "s"), small, "Manifest.format");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into Go struct field Manifest.format of type int32");
  // Null and absence leave the field as it was.
  EXPECT_FALSE(Decode(Field(*v, "n"), small));
  EXPECT_FALSE(Decode(Field(*v, "absent"), small));
  EXPECT_EQ(small, 9);

  // AsInt64 and AsUint64 follow the same rules as Decode: 1.0 is not an integer, and -1 is not
  // unsigned.
  EXPECT_FALSE(Field(*v, "frac")->AsInt64().has_value());
  EXPECT_FALSE(Field(*v, "neg")->AsUint64().has_value());
  EXPECT_EQ(Field(*v, "u")->AsUint64().value(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Decode, OtherKinds) {
  // 1e400 overflows double and 1e-400 underflows it, "Zm9" is short base64, and "nb" is null.
  auto v = Parse(R"({"b":true,"s":"x","d":1.5,"huge":1e400,"tiny":1e-400,"bytes":"Zm9v","bad":"Zm9","nb":null,"num":1})");
  ASSERT_TRUE(v.has_value());
  bool b = false;
  EXPECT_FALSE(Decode(Field(*v, "b"), b));
  EXPECT_TRUE(b);
  // A bool target refuses a number, and a string target refuses a bool.
  EXPECT_EQ(Decode(Field(*v, "num"), b).Text(), "json: cannot unmarshal number into Go value of type bool");
  std::string s;
  EXPECT_FALSE(Decode(Field(*v, "s"), s));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(Decode(Field(*v, "b"), s, "T.s").Text(), "json: cannot unmarshal bool into Go struct field T.s of type string");
  double d = 0;
  EXPECT_FALSE(Decode(Field(*v, "d"), d));
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(Decode(Field(*v, "huge"), d).Text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // Underflow is not an error: the value decodes to zero.
  EXPECT_FALSE(Decode(Field(*v, "tiny"), d));
  EXPECT_EQ(d, 0);
  float f = 0;
  EXPECT_FALSE(Decode(Field(*v, "d"), f));
  EXPECT_EQ(f, 1.5f);
  // A value beyond float's range is refused for a float target.
  EXPECT_TRUE(Decode(Field(*v, "huge"), f));
  std::string bytes = "old";
  EXPECT_FALSE(DecodeBytes(Field(*v, "bytes"), bytes));
  EXPECT_EQ(bytes, "foo");
  EXPECT_EQ(DecodeBytes(Field(*v, "bad"), bytes).Text(), "illegal base64 data at input byte 0");
  // Unlike Decode, DecodeBytes treats null as empty bytes and clears the target.
  EXPECT_FALSE(DecodeBytes(Field(*v, "nb"), bytes));
  EXPECT_EQ(bytes, "");
}

// Valid enforces the strict grammar: no leading zeros, signs of +, bare points, NaN, comments, a
// byte-order mark, single quotes or trailing commas. It accepts invalid UTF-8 inside strings,
// duplicate names and numbers outside double's range.
TEST(Valid, Table) {
  const std::vector<std::string> valid = {
      "0", "-0", "1", "-1", "10", "1.5", "-1.5e+10", "1E-2", "1e5", "0.0", "123456789012345678901234567890",
      "\"\"", "\"a\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uABCD\"", "\"\xff\xfe\"", "\"\x7f\"", "\"\xed\xa0\x80\"",
      "true", "false", "null", "[]", "{}", "[[[[]]]]", "[1,\"a\",null,{}]", "{\"a\":{\"b\":[1,2,{\"c\":null}]}}",
      " \t\r\n[ 1 , { \"a\" : [ ] } ] \n", "{\"a\":1,\"a\":2}", "{\"\":0}", "[1e-400,1e400]",
  };
  const std::vector<std::string> invalid = {
      "", " ", "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "1.e1", "0x10", "NaN", "Infinity", "-Infinity",
      "[1,]", "{\"a\":1,}", "[,1]", "{,}", "{\"a\"}", "{\"a\":}", "{1:1}", "{a:1}", "'a'", "\"a", "\"\t\"",
      "\"\n\"", "\"\\a\"", "\"\\u12\"", "\"\\u12345\"x", "\"\\", "tru", "True", "nul", "nulll", "[1 2]", "{} {}",
      "\xef\xbb\xbf{}", "\v1", "\f1", "[", "]", "{\"a\":1", "/**/1", "[\"a\"\"b\"]", "1 x", std::string("\0", 1),
      std::string("1\0", 2), "[}", "{]", "{\"a\":1]", "[1}", "\"\\ud800\\\"",
  };
  for (const auto& t : valid) {
    EXPECT_TRUE(Valid(t)) << testing::PrintToString(t);
    EXPECT_TRUE(Parse(t).has_value()) << testing::PrintToString(t);
  }
  for (const auto& t : invalid) {
    EXPECT_FALSE(Valid(t)) << testing::PrintToString(t);
    EXPECT_FALSE(Parse(t).has_value()) << testing::PrintToString(t);
  }
}

TEST(Valid, LongStringsAndEveryByte) {
  // Runs longer than the 16-byte blocks of the fast path, with the stop at
  // every position.
  for (int len = 0; len < 70; len++) {
    // Moves the stop through every position of the body, so the fast path's block boundaries are
    // crossed from both sides.
    for (int at = 0; at <= len; at++) {
      std::string body(static_cast<std::size_t>(len), 'x');
      std::string t = "\"" + body + "\"";
      EXPECT_TRUE(Valid(t));
      if (at < len) {
        std::string bad = t;
        // A control byte anywhere in the body makes the string invalid.
        bad[static_cast<std::size_t>(at) + 1] = '\x1f';
        EXPECT_FALSE(Valid(bad)) << len << " " << at;
        std::string esc = t;
        esc[static_cast<std::size_t>(at) + 1] = '\\';
        EXPECT_FALSE(Valid(esc)) << len << " " << at;  // \x, or \" and no end
        if (at + 1 < len) {
          // A backslash followed by n is a valid escape. This is only tried when at + 1 < len, so
          // the escape never takes the place of the closing quote.
          esc[static_cast<std::size_t>(at) + 2] = 'n';
          EXPECT_TRUE(Valid(esc)) << len << " " << at;
        }
      }
    }
  }
  for (int c = 0; c < 256; c++) {
    std::string t = "\"";
    t += static_cast<char>(c);
    t += '"';
    // A single byte between quotes is valid unless it is a control byte, a quote or a backslash;
    // bytes of 0x80 and above are accepted as invalid UTF-8.
    const bool want = c >= 0x20 && c != '"' && c != '\\';
    EXPECT_EQ(Valid(t), want) << c;
    EXPECT_EQ(Parse(t).has_value(), want) << c;
  }
}

// Valid, Parse and the raw reader agree on texts made of random pieces.
TEST(Valid, AgreesWithParseOnRandomTexts) {
  // Fragments such as "\"", "\\", "fals" and "-" make most texts invalid.
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", " ", "\"a\"", "\"\\n\"", "\"\\u00e9\"", "1",
                                           "-", "0", ".5", "e3", "true", "null", "\"", "\\", "\x01", "\xff", "fals",
                                           "\"k\":"};
  std::mt19937 rng(42);
  int valid = 0;
  for (int n = 0; n < 50000; n++) {
    std::string t;
    const int k = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < k; i++) t += pieces[rng() % pieces.size()];
    const bool v = Valid(t);
    auto p = Parse(t);
    ASSERT_EQ(v, p.has_value()) << testing::PrintToString(t);
    // The Reader agrees only if RawValue succeeds and then nothing but whitespace is left.
    Reader r(t);
    auto raw = r.RawValue();
    const bool reader_ok = raw.has_value() && r.AtEnd();
    ASSERT_EQ(v, reader_ok) << testing::PrintToString(t);
    if (v) {
      valid++;
      // What Parse read writes back and reads again to the same document.
      auto again = Parse(Write(*p));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *p);
    }
  }
  // Requiring more than 500 valid texts ensures that the agreement was also tested on inputs that
  // are accepted, not only on rejections.
  EXPECT_GT(valid, 500);
}

// Peek shows the next non-space character, and Consume takes the expected character or returns
// false. RawValue and RawString return exact source slices, escapes and inner spaces included.
TEST(Reader, RawTokens) {
  const std::string text = R"( [1.50, "a\"b" , {"k": [ true ]}, null] )";
  Reader r(text);
  EXPECT_EQ(r.Peek(), '[');
  EXPECT_TRUE(r.Consume('['));
  EXPECT_EQ(r.RawValue().value(), "1.50");
  EXPECT_TRUE(r.Consume(','));
  EXPECT_EQ(r.RawString().value(), R"("a\"b")");
  EXPECT_TRUE(r.Consume(','));
  // A failed Consume leaves the position unchanged, so RawValue can still read the object.
  EXPECT_FALSE(r.Consume(']'));
  EXPECT_EQ(r.RawValue().value(), R"({"k": [ true ]})");
  EXPECT_TRUE(r.Consume(','));
  // String fails on null without consuming anything, which is why RawValue then reads "null".
  EXPECT_FALSE(r.String().has_value());
  EXPECT_EQ(r.RawValue().value(), "null");
  EXPECT_TRUE(r.Consume(']'));
  EXPECT_TRUE(r.AtEnd());
  // At the end, Peek gives '\0' and the offset equals the full length, trailing space included.
  EXPECT_EQ(r.Peek(), '\0');
  EXPECT_EQ(r.offset(), text.size());

  Reader s(R"("x\ty" rest)");
  EXPECT_EQ(s.String().value(), "x\ty");
  // String stops right after the closing quote, so rest() still starts with the space.
  EXPECT_EQ(s.rest(), " rest");

  // The offset in the error counts from the start of the reader's text.
  Reader bad(R"({"a": [1,}])");
  auto err = bad.RawValue();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "invalid character '}' looking for beginning of value at offset 9");
}

TEST(Reader, RawMembers) {
  // RawMembers splits a top-level object into name and raw-value pairs, in order and with
  // duplicates kept. Names are unescaped, and values are source slices.
  auto m = RawMembers(R"({"a":1,"b": [1, 2] ,"a":"x","\u003c":{"c":null}})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].name, "a");
  EXPECT_EQ((*m)[0].value, "1");
  EXPECT_EQ((*m)[1].name, "b");
  EXPECT_EQ((*m)[1].value, "[1, 2]");
  EXPECT_EQ((*m)[2].value, "\"x\"");
  EXPECT_EQ((*m)[3].name, "<");
  EXPECT_EQ((*m)[3].value, R"({"c":null})");
  EXPECT_EQ(RawMembers(" {} ").value().size(), 0u);
  // It refuses anything but one complete object: an array, trailing text, a non-string key, a
  // missing brace or a trailing comma.
  EXPECT_FALSE(RawMembers("[]").has_value());
  EXPECT_FALSE(RawMembers(R"({"a":1} x)").has_value());
  EXPECT_FALSE(RawMembers(R"({1:2})").has_value());
  EXPECT_FALSE(RawMembers(R"({"a":1)").has_value());
  EXPECT_FALSE(RawMembers(R"({"a":1,})").has_value());
}

// Unquote takes exactly one string token, with no text before or after it.
TEST(Unquote, Refusals) {
  EXPECT_FALSE(Unquote("").has_value());
  EXPECT_FALSE(Unquote("a").has_value());
  EXPECT_FALSE(Unquote(R"("a" )").has_value());
  EXPECT_FALSE(Unquote(R"("a)").has_value());
  EXPECT_EQ(Unquote(R"("a\u003cb")").value(), "a<b");
}

TEST(FoldName, AsGo) {
  // FoldName upper-cases letters, leaves "_", "-" and digits alone, and writes an invalid byte as
  // U+FFFD.
  EXPECT_EQ(FoldName("aBc_1-é"), "ABC_1-É");
  EXPECT_EQ(FoldName("\xff"), "\xEF\xBF\xBD");
  EXPECT_TRUE(FoldEqual("ABC", "abc"));
  EXPECT_FALSE(FoldEqual("ab", "abc"));
  EXPECT_TRUE(FoldEqual("", ""));
  // FoldEqual compares names by their folded forms, so the Kelvin sign equals "k".
  EXPECT_TRUE(FoldEqual("\u212a", "k"));
  EXPECT_FALSE(FoldEqual("a_b", "a-b"));
}

}  // namespace
}  // namespace quernhold::json
