/*
 * Pins the formatting helpers to exact expected texts: Quote and DurationString through case
 * tables, Sprintf through its verbs, flags, widths and precisions, the inline markers it writes
 * for bad calls, and Errorf's wrapping of %w arguments. Each check compares whole output strings,
 * so any change to a byte of the output fails a case. The last test defines Point with FormatValue
 * and GoTypeName in the same namespace, so argument-dependent lookup finds them and FmtArg's
 * custom constructor takes the value.
 */
#include "quernhold/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quernhold/base/clock.h"

namespace quernhold {
namespace {

using namespace std::chrono_literals;

TEST(Format, QuoteMatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // The raw-string want values keep backslashes literal, so each one reads as the escape Quote
  // must emit. Invalid or truncated UTF-8 is escaped one byte at a time, and valid runes are kept
  // or escaped by whether they are printable.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},              // truncated sequence: one byte at a time
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // a surrogate is not UTF-8
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable kept
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  // The streamed want names the failing case, since an input holding raw control bytes may not
  // print readably.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Format, DurationMatchesGoDurationString) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second the smallest fitting unit is used, with trailing fractional zeros dropped, so
  // 1100ns gives "1.1µs". From one minute on, minutes and seconds are always written, so 1h gives
  // "1h0m0s". The int64 extremes differ in their last digit (807 against 808) because the
  // minimum's magnitude is one larger.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500us, "1.5ms"},
      {20ms, "20ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-1500us, "-1.5ms"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      // Each unit's boundary, from below and at it.
      {-1ns, "-1ns"},
      {999'999ns, "999.999\xc2\xb5s"},
      {1ms, "1ms"},
      {999'999'999ns, "999.999999ms"},
      {1'000'000'001ns, "1.000000001s"},
      {59'999'999'999ns, "59.999999999s"},
      {60s, "1m0s"},
      {3599s, "59m59s"},
      {3600s, "1h0m0s"},
      {3600s + 1ns, "1h0m0.000000001s"},
      {-61s, "-1m1s"},
      {100h, "100h0m0s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(Format, VerbsAsGoWritesThem) {
  EXPECT_EQ(Sprintf("%d|%v|%s|%q", 42, -7, "s", "q"), "42|-7|s|\"q\"");
  // %02d of 7 pads to "07", %5d of 3 puts four spaces before the digit, %-5d puts them after it,
  // and %+d forces the sign.
  EXPECT_EQ(Sprintf("%02d:%04d|%5d|%-5d|%+d", 7, 42, 3, 3, 3), "07:0042|    3|3    |+3");
  // The zero flag's width counts digits only: "0x" comes on top.
  EXPECT_EQ(Sprintf("%#04x|%#x|%x|%X", 10, 255, "ab", 255), "0x000a|0xff|6162|FF");
  EXPECT_EQ(Sprintf("%v|%v|%v", true, 1.5, 1e6), "true|1.5|1e+06");
  // %v switches to exponent form only from 1e6 on and below 1e-4, so 100000 and 0.0001 stay plain
  // while 0.00001 becomes "1e-05".
  EXPECT_EQ(Sprintf("%v|%v|%v", 100000.0, 0.0001, 0.00001), "100000|0.0001|1e-05");
  // 2.25 is exact in binary, so %.1f meets a true tie and rounds to the even digit, giving "2.2".
  EXPECT_EQ(Sprintf("%.1f|%v|%v", 2.25, std::nan(""), -std::numeric_limits<double>::infinity()), "2.2|NaN|-Inf");
  // A duration prints its text under %v but its count of nanoseconds under %d, so 2s gives
  // 2000000000.
  EXPECT_EQ(Sprintf("%v|%d", 1500ms, 2s), "1.5s|2000000000");
  EXPECT_EQ(Sprintf("%T %T %T %T %T", 1, std::int64_t{1}, 2.0, "x", GoType{"[]uint8"}), "int int64 float64 string []uint8");
  // Precision counts runes, not bytes: %.2s keeps a two-byte second rune whole, and %.3q truncates
  // before quoting.
  EXPECT_EQ(Sprintf("%.3q|%.2s", "abcdef", "h\xc3\xa9llo"), "\"abc\"|h\xc3\xa9");
  EXPECT_EQ(Sprintf("%-10s|%10s", "ab", "ab"), "ab        |        ab");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // %q of an integer writes a single-quoted rune literal, escaping the quote and the newline,
  // while %c writes the rune itself (65 gives A).
  EXPECT_EQ(Sprintf("%q|%q|%q|%c", 0x4e16, 39, 10, 65), "'\xe4\xb8\x96'|'\\''|'\\n'|A");
  // The space flag puts a space between hex pairs, and %v of Bytes lists each byte in decimal
  // inside brackets.
  EXPECT_EQ(Sprintf("% x", Bytes{"\x01\xff"}), "01 ff");
  EXPECT_EQ(Sprintf("%v", Bytes{"\x01\x02"}), "[1 2]");
}

TEST(Format, FlagsWidthsAndPrecisionsAsGo) {
  struct Case {
    std::string got, want;
  };
  // For %08.3d of 7 the precision gives "007", and because a precision is set the zero flag is
  // dropped, so the width of 8 pads with spaces. A negative width taken from an argument, as in
  // %*d with -4, left-justifies the value.
  const Case cases[] = {
      // Zero padding of integers is a digit count; prefixes and signs add to it.
      {Sprintf("%#04x", 0x0114), "0x0114"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%#06X", 255), "0X0000FF"},
      {Sprintf("%05d|%+05d|% 05d", -42, 42, 42), "-0042|+0042| 0042"},
      {Sprintf("%#o|%#o|%O|%#b", 0, 8, 8, 5), "0|010|0o10|0b101"},
      {Sprintf("%08.3d|%-8.3d|%.3x", 7, -7, 10), "     007|-007    |00a"},
      // A precision of 0 prints nothing for 0, signs included.
      {Sprintf("[%.0d][%3.0d][%+.0d][%.0x]", 0, 0, 0, 0), "[][   ][][]"},
      {Sprintf("%-05d|%0-5d", 3, 3), "3    |3    "},
      {Sprintf("%U|%#U|%08U|%.6U", 0x41, 0x4e16, 0x41, 0x41), "U+0041|U+4E16 '\xe4\xb8\x96'|  U+0041|U+000041"},
      {Sprintf("%05c|%-3q|", 'x', 'y'), "0000x|'y'|"},
      // Widths and precisions from arguments.
      {Sprintf("%*d|%-*d|%*d", 4, 1, 4, 2, -4, 3), "   1|2   |3   "},
      {Sprintf("%.*f|%*.*f", 2, 3.14159, 7, 1, 2.25), "3.14|    2.2"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", "x", 5), "%!(BADPREC)5"},
      {Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {Sprintf("%*d", 10'000'000, 5), "%!(BADWIDTH)5"},
      // Floats: the sign before zero padding; no zeros for NaN and Inf.
      {Sprintf("%08.3f|%+.1e|%06v", -1.5, 12345.0, std::numeric_limits<double>::infinity()), "-001.500|+1.2e+04|  +Inf"},
      {Sprintf("%+v|% v|%v", std::nan(""), std::nan(""), -0.0), "+NaN| NaN|-0"},
      {Sprintf("%.3g|%g|%v|%v", 1234567.0, 1e-7, 123456.0, 1234567.0), "1.23e+06|1e-07|123456|1.234567e+06"},
      // Strings: width counts runes; %x spacing; %+q and %#q.
      {Sprintf("%5s|%-4s|%.1s", "\xc3\xa9", "ab", "\xc3\xa9x"), "    \xc3\xa9|ab  |\xc3\xa9"},
      {Sprintf("% #x|%#x|%X", "ab", "ab", "\x01"), "0x61 0x62|0x6162|01"},
      {Sprintf("%+q|%#q|%#q", "h\xc3\xa9\xf0\x9f\x98\x80", "a\"b", "a`b"),
       "\"h\\u00e9\\U0001f600\"|`a\"b`|\"a`b\""},
      {Sprintf("%8q|%-8q|", "ab", "ab"), "    \"ab\"|\"ab\"    |"},
      {Sprintf("%10v|%-5v|", 1500ms, Error::New("e")), "      1.5s|e    |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A bad template or argument list never aborts. Output marks it inline: MISSING for a verb with no
// argument, EXTRA listing unused arguments, and verb(type=value) when the argument doesn't take
// that verb.
TEST(Format, BadCallsAreVisibleNotFatal) {
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, 2), "1%!(EXTRA int=2)");
  EXPECT_EQ(Sprintf("%t", 5), "%!t(int=5)");
  EXPECT_EQ(Sprintf("%v", nullptr), "<nil>");
  EXPECT_EQ(Sprintf("%v", Error{}), "<nil>");
  EXPECT_EQ(Sprintf("%w", 3), "%!w(int=3)");
  EXPECT_EQ(Sprintf("%d", 1, nullptr, "x"), "1%!(EXTRA <nil>, string=x)");
  // %% ignores a width, so %5% writes one percent sign and formatting goes on.
  EXPECT_EQ(Sprintf("%5%|%d"), "%|%!d(MISSING)");
  EXPECT_EQ(Sprintf("%!"), "%!!(MISSING)");
  EXPECT_EQ(Sprintf("%-"), "%!(NOVERB)");
}

// %w writes the error's text as %v would and also records the error as a cause; each %w adds one
// cause.
TEST(Format, ErrorfWrapsEveryW) {
  const Error a = Error::New("a"), b = Error::New("b");
  const Error e = Errorf("%w: kv: a key of %d bytes, not 1 to 1024", a, 1025);
  EXPECT_EQ(e.Text(), "a: kv: a key of 1025 bytes, not 1 to 1024");
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_TRUE(e.Causes()[0].SameAs(a));
  const Error two = Errorf("%w: %w", a, b);
  EXPECT_EQ(two.Text(), "a: b");
  EXPECT_EQ(two.Causes().size(), 2u);
}

struct Point {
  int x, y;
};
// spec.plus is set for %+v, which selects the field-named form.
void FormatValue(std::string& out, const Point& p, const FmtSpec& spec) {
  out += spec.plus ? Sprintf("{X:%d Y:%d}", p.x, p.y) : Sprintf("{%d %d}", p.x, p.y);
}
// Without this, %T of a custom type would print "struct".
std::string_view GoTypeName(const Point&) { return "main.Point"; }

TEST(Format, CustomTypesJoinThroughFormatValue) {
  const Point p{1, -2};
  EXPECT_EQ(Sprintf("%v %+v %T", p, p, p), "{1 -2} {X:1 Y:-2} main.Point");
  // Time joins through the same hook; its fractional seconds drop trailing zeros, so 250 ms reads
  // ".25".
  EXPECT_EQ(Sprintf("%v", Time::UnixMilli(1'772'366'400'250)), "2026-03-01 12:00:00.25 +0000 UTC");
  // A time takes width, precision and %q as its text does.
  EXPECT_EQ(Sprintf("[%.10v][%36v][%q]", Time::Unix(0, 0), Time::Unix(0, 0), Time::Unix(0, 0)),
            "[1970-01-01][       1970-01-01 00:00:00 +0000 UTC][\"1970-01-01 00:00:00 +0000 UTC\"]");
}

}  // namespace
}  // namespace quernhold
