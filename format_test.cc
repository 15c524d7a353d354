/*
 * Checks that the formatting helpers write what Go's fmt and strconv packages write for the same
 * input: quoting of strings, the text of durations, Sprintf's verbs, flags, widths and precisions,
 * the visible markers left by bad calls, wrapping of causes by Errorf, and custom types that join
 * in through a FormatValue overload and a GoTypeName overload.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clock.h"

namespace quernhold {
namespace {

using namespace std::chrono_literals;

TEST(Format, QuoteMatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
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
  // Streaming c.want names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Format, DurationMatchesGoDurationString) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second the largest fitting unit among ns, µs and ms is used with a decimal fraction;
  // from one second up the text is h, m and s, so one hour prints as 1h0m0s.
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
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(Format, VerbsAsGoWritesThem) {
  EXPECT_EQ(Sprintf("%d|%v|%s|%q", 42, -7, "s", "q"), "42|-7|s|\"q\"");
  // Zero padding, width, left justification with '-' and a forced sign with '+'.
  EXPECT_EQ(Sprintf("%02d:%04d|%5d|%-5d|%+d", 7, 42, 3, 3, 3), "07:0042|    3|3    |+3");
  // %x on a string writes its bytes in hex: "ab" becomes 6162; with '#' a 0x prefix is added.
  EXPECT_EQ(Sprintf("%#04x|%#x|%x|%X", 10, 255, "ab", 255), "0x0a|0xff|6162|FF");
  // %v on a float uses the shortest form: 1e6 switches to exponent form as 1e+06, while 100000.0
  // does not.
  EXPECT_EQ(Sprintf("%v|%v|%v", true, 1.5, 1e6), "true|1.5|1e+06");
  EXPECT_EQ(Sprintf("%v|%v|%v", 100000.0, 0.0001, 0.00001), "100000|0.0001|1e-05");
  // 2.25 is exact in binary, so the tie rounds to even and gives 2.2; NaN and infinities print as
  // Go prints them.
  EXPECT_EQ(Sprintf("%.1f|%v|%v", 2.25, std::nan(""), -std::numeric_limits<double>::infinity()), "2.2|NaN|-Inf");
  // A Duration under %v prints as its text form, under %d as its count of nanoseconds.
  EXPECT_EQ(Sprintf("%v|%d", 1500ms, 2s), "1.5s|2000000000");
  // %T prints Go type names; GoType supplies a name for a value that has no matching C++ type.
  EXPECT_EQ(Sprintf("%T %T %T %T %T", 1, std::int64_t{1}, 2.0, "x", GoType{"[]uint8"}), "int int64 float64 string []uint8");
  // Precision counts runes, not bytes: %.2s keeps h and the two-byte é.
  EXPECT_EQ(Sprintf("%.3q|%.2s", "abcdef", "h\xc3\xa9llo"), "\"abc\"|h\xc3\xa9");
  EXPECT_EQ(Sprintf("%-10s|%10s", "ab", "ab"), "ab        |        ab");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // %q on an integer quotes it as a rune: 39 is the apostrophe, escaped, and 10 is a newline; %c
  // writes 65 as A.
  EXPECT_EQ(Sprintf("%q|%q|%q|%c", 0x4e16, 39, 10, 65), "'\xe4\xb8\x96'|'\\''|'\\n'|A");
  // The space flag puts a space between the hex bytes.
  EXPECT_EQ(Sprintf("% x", Bytes{"\x01\xff"}), "01 ff");
  // Bytes under %v prints like a Go byte slice, as decimal values in brackets.
  EXPECT_EQ(Sprintf("%v", Bytes{"\x01\x02"}), "[1 2]");
}

TEST(Format, BadCallsAreVisibleNotFatal) {
  // A missing argument, an extra argument or a verb that does not fit its type leaves a marker in
  // the output instead of failing.
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, 2), "1%!(EXTRA int=2)");
  EXPECT_EQ(Sprintf("%t", 5), "%!t(int=5)");
  EXPECT_EQ(Sprintf("%v", nullptr), "<nil>");
  // An empty Error prints as <nil>, like nullptr.
  EXPECT_EQ(Sprintf("%v", Error{}), "<nil>");
  // %w is a bad verb outside Errorf.
  EXPECT_EQ(Sprintf("%w", 3), "%!w(int=3)");
}

TEST(Format, ErrorfWrapsEveryW) {
  const Error a = Error::New("a"), b = Error::New("b");
  // %w prints the wrapped error's text and records that error as a cause.
  const Error e = Errorf("%w: kv: a key of %d bytes, not 1 to 1024", a, 1025);
  EXPECT_EQ(e.Text(), "a: kv: a key of 1025 bytes, not 1 to 1024");
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_TRUE(e.Causes()[0].SameAs(a));
  // Every %w adds a cause, so two verbs give two causes.
  const Error two = Errorf("%w: %w", a, b);
  EXPECT_EQ(two.Text(), "a: b");
  EXPECT_EQ(two.Causes().size(), 2u);
}

struct Point {
  int x, y;
};
// Sprintf finds this overload for Point; the '+' flag sets spec.plus, which here adds the field
// names.
void FormatValue(std::string& out, const Point& p, const FmtSpec& spec) {
  out += spec.plus ? Sprintf("{X:%d Y:%d}", p.x, p.y) : Sprintf("{%d %d}", p.x, p.y);
}
// Supplies the name %T prints for Point.
std::string_view GoTypeName(const Point&) { return "main.Point"; }

TEST(Format, CustomTypesJoinThroughFormatValue) {
  const Point p{1, -2};
  EXPECT_EQ(Sprintf("%v %+v %T", p, p, p), "{1 -2} {X:1 Y:-2} main.Point");
  // A Time under %v prints its String form.
  EXPECT_EQ(Sprintf("%v", Time::UnixMilli(1'772'366'400'250)), "2026-03-01 12:00:00.25 +0000 UTC");
}

}  // namespace
}  // namespace quernhold
