/*
 * Tests the text column coder: the exact bytes of two small encodings, and the thresholds at which
 * the dictionary, lines and compression are chosen. It also checks entropy values, round trips of
 * arbitrary bytes and of an empty column, and the message each malformed input leaves on the
 * cursor. Round trips decode under an expansion bound of 4 << 20.
 */
#include "quernhold/records/texts.h"

#include <gtest/gtest.h>

#include "quernhold/records/test_util.h"

namespace quernhold::records {
namespace {

using testing::Coders;
using testing::CorruptText;
using testing::Hex;
using testing::Unhex;

// The views point into v's strings and live only as long as v.
std::vector<std::string_view> Views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// written is filled only after both assertions pass.
void ExpectRoundTrip(Coders& k, const std::vector<std::string>& texts, std::string* written = nullptr) {
  std::string out;
  AppendTexts(k.e(), out, Views(texts));
  Expansion bound{0, 4 << 20};
  ByteCursor c(out, &bound);
  Buffers keep;
  std::vector<std::string_view> back;
  ReadTexts(k.d(), c, texts.size(), keep, back);
  ASSERT_TRUE(c.Finish().ok());
  ASSERT_EQ(back, Views(texts));
  if (written) *written = out;
}

// Both encodings start 01 02, a dictionary of two. In the first, equal lengths choose the lengths
// form, 00. In the second, lengths differ, so 01 05 00 61 62 0a 63 0a is the lines form with five
// plain bytes: ab, newline, c, newline.
TEST(Texts, GoldenForms) {
  Coders k;
  struct Case {
    std::vector<std::string> texts;
    const char* hex;
  } cases[] = {
      {{"a", "b", "a"}, "01 02 00 00 00 02 01 00 00 00 61 62 00 00 00 01 00 01 02"},
      {{"ab", "c"}, "01 02 01 05 00 61 62 0a 63 0a 00 00 00 01 00 01 02"},
  };
  for (const auto& tc : cases) {
    std::string out;
    ExpectRoundTrip(k, tc.texts, &out);
    EXPECT_EQ(Hex(out), tc.hex);
  }
}

TEST(Texts, FormsChosen) {
  Coders k;
  std::string out;
  // A newline forces the lengths form though lengths differ.
  ExpectRoundTrip(k, {"a\nb", "c", "a\nb"}, &out);
  EXPECT_EQ(Hex(out.substr(0, 3)), "01 02 00");
  // Seventeen distinct in 34 keep the dictionary; an eighteenth gives it up.
  std::vector<std::string> v;
  for (int i = 0; i < 17; ++i) v.push_back("t" + std::to_string(i));
  for (int i = 0; i < 17; ++i) v.push_back("t" + std::to_string(i));
  ExpectRoundTrip(k, v, &out);
  EXPECT_EQ(out[0], 1);
  std::vector<std::string> w;
  for (int i = 0; i < 18; ++i) w.push_back("t" + std::to_string(i));
  for (int i = 0; i < 16; ++i) w.push_back("t0");
  ExpectRoundTrip(k, w, &out);
  EXPECT_EQ(out[0], 0);
  // Blobs: 63 bytes never compress, 64 repeated letters do.
  std::vector<std::string> d63, d64;
  // Lengths 65 and 66 differ, and the 18th of 20 distinct texts finds 17 held with 34 ≥ 20, so the
  // raw lines form is written.
  for (int i = 0; i < 20; ++i) d64.push_back(std::string(64, 'x') + std::to_string(i));
  ExpectRoundTrip(k, d64, &out);
  EXPECT_EQ(Hex(out.substr(0, 2)), "00 01");  // plain, lines
  EXPECT_LT(out.size(), 200u) << "the joined run is compressed";
  EXPECT_EQ(ByteEntropy(std::string(64, 'a')), 0.0);
  std::string uniform;
  for (int i = 0; i < 4096; ++i) uniform.push_back(static_cast<char>(i));
  EXPECT_EQ(ByteEntropy(uniform), 8.0);
  Coders k2;
  std::string blob;
  AppendBlob(k2.e(), blob, std::string(63, 'a'));
  EXPECT_EQ(blob[0], 0);
  blob.clear();
  AppendBlob(k2.e(), blob, std::string(64, 'a'));
  EXPECT_EQ(blob[0], 1);
  blob.clear();
  // Entropy 8 is not below 7.5, so the bytes stay plain.
  AppendBlob(k2.e(), blob, uniform);
  EXPECT_EQ(blob[0], 0);
  // Bytes that are no UTF-8, empty texts.
  ExpectRoundTrip(k, {"\xff\xfe", "", "\x80", std::string(1, '\0')});
  ExpectRoundTrip(k, {});
}

// In 00 01 03 00 61 0a 62, three plain bytes are declared; one line is read and a trailing b
// remains. In 00 01 05 01 03 00 00 00, the 3-byte frame does not decompress.
TEST(Texts, ReaderFailures) {
  Coders k;
  struct Case {
    std::string bytes;
    std::size_t n;
    const char* what;
  } cases[] = {
      {Unhex("02"), 1, "text column layout"},
      {Unhex("00 02"), 1, "raw text layout"},
      {Unhex("00 00 00 00 00 01 00 00 02"), 1, "text blob layout"},
      {Unhex("00 01 03 00 61 0a 62"), 1, "text lines"},
      {Unhex("00 01 02 00 61 61"), 1, "text lines"},
      {Unhex("00 00 00 00 ff ff ff 03 01 00 00"), 1, "text length"},
      {Unhex("00 01 05 01 03 00 00 00"), 1, "compressed text"},
      {Unhex("01 01 00 00 00 02 01 00 00 00 61 00 00 02 01 00 00"), 1, "text dictionary reference"},
  };
  for (const auto& tc : cases) {
    Expansion bound{0, 4 << 20};
    ByteCursor c(tc.bytes, &bound);
    Buffers keep;
    std::vector<std::string_view> out;
    ReadTexts(k.d(), c, tc.n, keep, out);
    EXPECT_EQ(c.Finish().Text(), CorruptText(tc.what)) << Hex(tc.bytes);
  }
  // A compressed blob charges the expansion bound.
  std::string out;
  // Ten texts, two of them distinct, with lengths 1001 and 1000, join to 2003 bytes that compress;
  // reading charges those 2003 bytes against a bound of 100.
  std::vector<std::string> big(10, std::string(1000, 'q'));
  big[0] += "z";
  AppendTexts(k.e(), out, Views(big));
  Expansion small{0, 100};
  ByteCursor c(out, &small);
  Buffers keep;
  std::vector<std::string_view> back;
  ReadTexts(k.d(), c, big.size(), keep, back);
  EXPECT_EQ(c.Finish().Text(), CorruptText("expanded text over its bound"));
}

}  // namespace
}  // namespace quernhold::records
