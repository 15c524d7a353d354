/*
 * Tests the integer column coder: exact golden bytes for small columns, planned sizes at the value
 * extremes, round trips over many value shapes and lengths, which form the writer picks, a pinned
 * entropy-coded column that must decode and re-encode byte for byte, and the error text for
 * malformed input. Each test writes with the encoder of one Coders and reads back with its
 * decoder, passing the value count to ReadInts. Failures are not returned by ReadInts; the tests
 * read them from the cursor's Finish, which must report no error on good input and the exact
 * corrupt text on bad input.
 */
#include "quernhold/records/ints.h"

#include <gtest/gtest.h>

#include <random>

#include "quernhold/records/test_util.h"

namespace quernhold::records {
namespace {

using testing::Coders;
using testing::CorruptText;
using testing::Hex;
using testing::Unhex;

// An arithmetic sequence of n values: Range(1000, 10, 20) gives 1000, 1010, ..., 1190.
std::vector<std::int64_t> Range(std::int64_t from, std::int64_t step, int n) {
  std::vector<std::int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(from + step * i);
  return v;
}

// Pins the exact encoding of each case and then checks that the same bytes read back to the input,
// so a change in either direction fails here.
TEST(Ints, GoldenForms) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> values;
    const char* hex;
  } cases[] = {
      {"empty", {}, "00 00 00 01 00 00"},
      {"hundred fives", std::vector<std::int64_t>(100, 5), "00 00 0a 01 00 00"},
      {"delta", Range(1000, 10, 20), "00 01 d0 0f 14 01 00 00"},
      {"radix", {3, 1, 4, 1, 5, 9, 2, 6}, "00 00 02 01 01 09 04 f5 40 db 01"},
      {"delta beats radix", {1, 2, 3}, "00 01 02 02 01 00 00"},
  };
  // The count handed to ReadInts is the input's length; the stream itself is not relied on to
  // carry it.
  Coders k;
  for (const auto& tc : cases) {
    std::string out;
    AppendInts(k.e(), out, tc.values);
    EXPECT_EQ(Hex(out), tc.hex) << tc.name;
    ByteCursor c(out);
    std::vector<std::int64_t> back;
    ReadInts(k.d(), c, tc.values.size(), back);
    EXPECT_TRUE(c.Finish().ok()) << tc.name;
    EXPECT_EQ(back, tc.values) << tc.name;
  }
}

TEST(Ints, PlanSizesAtTheEdges) {
  Coders k;
  // The extremes of int64 together must be planned without overflow.
  EXPECT_EQ(PlannedSize(k.e(), std::vector<std::int64_t>{INT64_MIN, 0, INT64_MAX}), 35u);
  // Rice with k = 0 escapes a residual of 40 (96 bits): the width packer wins.
  EXPECT_EQ(PlannedSize(k.e(), std::vector<std::int64_t>{0, 40}), 7u);
}

// The packer byte of a planned form.
int PackerOf(std::string_view form) {
  // Steps over the header exactly as written: the second byte decides whether zero, one or two
  // varints follow, then a varint and a uvarint, and the next byte is returned.
  ByteCursor c(form);
  c.ReadByte();
  const auto t = c.ReadByte();
  if (t >= 1) c.Varint();
  if (t == 2) c.Varint();
  c.Varint();
  c.Uvarint();
  return c.ReadByte();
}

// About one value in 16 is drawn from 0..199 and the rest from 0..2; the rare branch draws twice
// from the generator. std::mt19937 has a sequence fixed by the standard, so a seed gives the same
// column everywhere, which the pinned test relies on.
std::vector<std::int64_t> Skewed(int n, unsigned seed) {
  std::vector<std::int64_t> v;
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) v.push_back(rng() % 16 == 0 ? static_cast<std::int64_t>(rng() % 200) : rng() % 3);
  return v;
}

// Values of many shapes round trip through whatever form the writer picks.
TEST(Ints, RoundTrips) {
  Coders k;
  // A fixed seed keeps every generated list the same from run to run.
  std::mt19937_64 rng(7);
  // Fixed extremes first: both ends of int64 next to each other and a single value.
  std::vector<std::vector<std::int64_t>> lists = {
      {INT64_MIN, INT64_MAX, 0, -1, 1},
      {INT64_MAX, INT64_MIN},
      {42},
  };
  // The lengths include 31 and 32 and 1024 so that both sides of those lengths are covered, up to
  // a long column of 5000.
  for (int n : {8, 31, 32, 100, 1024, 5000}) {
    std::vector<std::int64_t> small, times, wide, dominant, dict, rice, trend;
    // Times start near a nanosecond timestamp and rise by 0 to 4,999,999 per step, so they are
    // large but close together.
    std::int64_t t = 1'700'000'000'000'000'000;
    for (int i = 0; i < n; ++i) {
      small.push_back(static_cast<std::int64_t>(rng() % 7));
      t += static_cast<std::int64_t>(rng() % 5'000'000);
      times.push_back(t);
      // The unsigned 64-bit draw is cast to int64, so about half of these are negative.
      wide.push_back(static_cast<std::int64_t>(rng()));
      dominant.push_back(rng() % 10 == 0 ? static_cast<std::int64_t>(rng() % 1000) : 200);
      // 200 distinct values spaced 1,000,003 apart and shifted by -7.
      dict.push_back(static_cast<std::int64_t>(rng() % 200) * 1'000'003 - 7);
      // Powers of two from 2^0 to 2^19.
      rice.push_back(static_cast<std::int64_t>(std::exp2(static_cast<double>(rng() % 20))));
      // Falls by 5 per step with noise of 0 to 2 added.
      trend.push_back(-5 * i + static_cast<std::int64_t>(rng() % 3));
    }
    for (auto* l : {&small, &times, &wide, &dominant, &dict, &rice, &trend}) lists.push_back(*l);
  }
  for (const auto& v : lists) {
    std::string out;
    AppendInts(k.e(), out, v);
    ByteCursor c(out);
    std::vector<std::int64_t> back;
    ReadInts(k.d(), c, v.size(), back);
    // On failure prints the first 16 bytes of the output to show which form was written.
    ASSERT_TRUE(c.Finish().ok()) << Hex(out.substr(0, 16));
    ASSERT_EQ(back, v);
  }
}

TEST(Ints, FormsChosen) {
  Coders k;
  std::mt19937_64 rng(5);
  // 256 distinct wide values, n >= 1024: the dictionary is tried and wins;
  // with 257 it is not tried.
  std::vector<std::int64_t> wide;
  for (int i = 0; i < 256; ++i) wide.push_back(static_cast<std::int64_t>(rng()));
  std::vector<std::int64_t> v;
  // 2048 values cycling over the 256 distinct ones, so each occurs 8 times.
  for (int i = 0; i < 2048; ++i) v.push_back(wide[i % 256]);
  std::string out;
  AppendInts(k.e(), out, v);
  EXPECT_EQ(out[0], 1);
  // Adding 7 makes 257 distinct values, and the first byte must change from 1 to 0.
  v.push_back(7);
  out.clear();
  AppendInts(k.e(), out, v);
  EXPECT_EQ(out[0], 0);
  // A column mostly of one value with wide exceptions takes the dominant form.
  std::vector<std::int64_t> dom(1000, 9);
  // Every tenth of the 1000 values, 100 in all, is replaced by a random wide value; the other 900
  // stay 9.
  for (int i = 0; i < 1000; i += 10) dom[i] = static_cast<std::int64_t>(rng());
  std::string o2;
  AppendInts(k.e(), o2, dom);
  EXPECT_EQ(Hex(o2.substr(0, 2)), "02 12");
  // A small-alphabet skewed column is coded by the FSE stage.
  std::string o3;
  // AppendDirectInts is given the skewed column and its packer byte, read by PackerOf, must be 3.
  AppendDirectInts(k.e(), o3, Skewed(4000, 3));
  EXPECT_EQ(PackerOf(o3), 3);

}

// An FSE-coded column written by this build: a library upgrade that cannot
// read it (or writes it otherwise) fails here.
constexpr const char* kPinnedFse =
    "00 00 00 01 03 82 01 c4 c9 57 5d 80 8c c0 08 ef 08 ef 08 ff ff 8c f0 3f 23 cc 08 8d c0 18 41 32 d1 c4 3b 33 31 13 4d 98 fc bb fc ff df f2 b3 be 75 03 16 a9 17 5d d3 06 61 ba 7c 39 d4 d1 fa 3b 21 11 a5 ec b0 74 a0 51 ff 46 1b 25 fa 7a ad bd 2f cd ce 0e bb a0 d3 49 38 2a 71 0e 1e e1 17 fd 28 fb e2 b0 02 02 4c 80 96 0f f3 9d c8 0f a8 a5 fc cb f7 5b 3b 5c e5 aa 7b 74 f3 9c a5 10 3c b9 c6 2b 78 c5 45 a8 fe db 46";

// Reads the pinned bytes as 300 values, which must equal Skewed(300, 11), then writes them again
// and requires the very same bytes, so both reading and writing are pinned.
TEST(Ints, PinnedEntropyCodedColumn) {
  Coders k;
  const std::string b = Unhex(kPinnedFse);
  ByteCursor c(b);
  std::vector<std::int64_t> back;
  ReadInts(k.d(), c, 300, back);
  ASSERT_TRUE(c.Finish().ok());
  EXPECT_EQ(back, Skewed(300, 11));
  std::string again;
  AppendInts(k.e(), again, back);
  EXPECT_EQ(again, b);
}

// Each malformed input is read with its count, and the cursor's Finish must give exactly the
// corrupt text for that case.
TEST(Ints, ReaderFailures) {
  struct Case {
    const char* hex;
    std::size_t n;
    const char* what;
  } cases[] = {
      {"03", 1, "integer column layout"},
      {"01 01 01 00 00 00 01 00 00 00 00 00 01 00 00", 1, "nested integer column layout"},
      {"00 03 00 01 00 00", 1, "integer transform"},
      {"00 00 00 00 00 00", 1, "integer divisor or delta count"},
      {"00 01 00 00 01 00 00", 0, "integer divisor or delta count"},
      {"00 00 00 01 04", 1, "integer packer"},
      {"00 00 00 01 01 02 01 00", 1, "radix bounds"},
      {"00 00 00 01 01 03 00", 1, "radix bounds"},
      {"00 00 00 01 01 03 01 03", 1, "radix word"},
      {"00 00 00 01 02 00 02 00 00", 1, "rice code length"},
      {"00 00 00 01 03 01 00", 1, "entropy coded integers"},
      {"01 01 00 00 00 01 00 00 00 00 00 01 00 01 01", 1, "integer dictionary reference"},
      {"02 00 02 00 00 08 01 00 00 00 00 00 01 00 00", 8, "integer exception position"},
      {"00 00 00 01 00 41", 1, "count or length over its bound"},
      {"00 00 00 01 00 08", 2, "truncated bytes"},
  };
  // The second divisor-or-delta case uses a count of 0, and the dominant-form exception case a
  // count of 8, so the error is checked against the count given.
  Coders k;
  for (const auto& tc : cases) {
    const std::string b = Unhex(tc.hex);
    ByteCursor c(b);
    std::vector<std::int64_t> out;
    ReadInts(k.d(), c, tc.n, out);
    EXPECT_EQ(c.Finish().Text(), CorruptText(tc.what)) << tc.hex;
  }
}

}  // namespace
}  // namespace quernhold::records
