// Series identity: label checks, canonical texts, identities and label-id
// encodings, pure and stored.
#include <gtest/gtest.h>

#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/labels.h"
#include "quernhold/metrics/metrics_test_util.h"

namespace quernhold::metrics {
namespace {

// The canonical text of a series name and labels, or the error's text.
std::string Canonical(const std::string& name, const Labels& labels, bool needName = true) {
  // Keeps the error text in place of the canonical text, so one string comparison checks refusals
  // from either step.
  auto kept = keptLabels(name, labels);
  if (!kept) return kept.error().Text();
  auto set = canonicalLabels(*kept, needName);
  if (!set) return set.error().Text();
  return set->text;
}

TEST(LabelsTest, CanonicalTexts) {
  struct Case {
    std::string name;
    Labels labels;
    std::string text;
  };
  const Case cases[] = {
      {"cpu", {}, R"([["__name__","cpu"]])"},
      {"cpu", {{"zone", "b"}, {"host", "a"}}, R"([["__name__","cpu"],["host","a"],["zone","b"]])"},
      {"cpu", {{"host", "a<b"}}, R"([["__name__","cpu"],["host","a\u003cb"]])"},
      {"m", {{"v", "<>&"}}, R"([["__name__","m"],["v","\u003c\u003e\u0026"]])"},
      {"m", {{"v", "\xC3\xA9"}}, "[[\"__name__\",\"m\"],[\"v\",\"\xC3\xA9\"]]"},
      {"m", {{"v", "a\tb\nc\rd\be\ff"}}, R"([["__name__","m"],["v","a\tb\nc\rd\be\ff"]])"},
      {"m", {{"v", std::string("\x01\x1f\x7f", 3)}}, "[[\"__name__\",\"m\"],[\"v\",\"\\u0001\\u001f\x7f\"]]"},
      {"m", {{"v", "\"\\/"}}, R"([["__name__","m"],["v","\"\\/"]])"},
      {"m", {{"v", "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA"}}, "[[\"__name__\",\"m\"],[\"v\",\"\\u2028\\u2029\xE2\x80\xAA\"]]"},
      {"m", {{"v", ""}}, R"([["__name__","m"],["v",""]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canonical(c.name, c.labels), c.text) << c.text;
}

// A pinned digest catches any change in hashing or encoding, which would leave stored rows
// unmatched. 44 is "@" plus the 43 characters of unpadded base64url for a 32-byte digest.
TEST(LabelsTest, IdentityIsPinned) {
  EXPECT_EQ(seriesIdentity(R"([["__name__","cpu"]])"), "@8AdegZUEf5_l6hf0oHmUHbj3Vovg-B8F5vHbGHsM8r0");
  EXPECT_EQ(seriesIdentity("x").size(), 44u);
}

TEST(LabelsTest, Refusals) {
  struct Case {
    const char* what;
    std::string name;
    Labels labels;
    std::string err;  // empty: accepted
  };
  // many holds 127 map pairs, which with "__name__" makes exactly 128, the kMaxLabels bound;
  // too_many adds one more.
  Labels many, too_many, big;
  for (int i = 0; i < 127; ++i) many["l" + std::to_string(1000 + i)] = "v";
  too_many = many;
  too_many["l9999"] = "v";
  // Four 4,096-byte values named "l0".."l3": each is at its own value limit, and together they
  // feed the total-size cases.
  for (int i = 0; i < 4; ++i) big["l" + std::to_string(i)] = std::string(4096, 'x');
  Labels sum_ok = big;
  sum_ok.erase("l3");
  // Total of names and values: 8 bytes of "l0".."l3", 3 × 4,096 + 4,079 = 16,367 bytes of values,
  // and 9 bytes for "__name__" and "m", giving 16,384 exactly.
  sum_ok["l3"] = std::string(4096 - 17, 'x');  // 16,384 bytes with "__name__" and "m"
  Labels sum_over = sum_ok;
  sum_over["l3"] += "x";
  const Case cases[] = {
      {"no name", "", {{"host", "a"}}, "invalid metrics request: a series needs a name"},
      {"name as a label", "cpu", {{"__name__", "x"}},
       "invalid metrics request: label \"__name__\": a name beginning with __ is the store's own"},
      {"store's own label", "cpu", {{"__x", "1"}},
       "invalid metrics request: label \"__x\": a name beginning with __ is the store's own"},
      {"one underscore", "cpu", {{"_", "1"}}, ""},
      {"128 pairs", "m", many, ""},
      {"129 pairs", "m", too_many, "invalid metrics request: expected 1..128 labels"},
      {"256-byte name", "m", {{std::string(256, 'n'), "v"}}, ""},
      {"257-byte name", "m", {{std::string(257, 'n'), "v"}},
       "invalid metrics request: label \"" + std::string(257, 'n') + "\" is over its own budget"},
      {"4096-byte value", "m", {{"v", std::string(4096, 'v')}}, ""},
      {"4097-byte value", "m", {{"v", std::string(4097, 'v')}},
       "invalid metrics request: label \"v\" is over its own budget"},
      {"16,384 bytes", "m", sum_ok, ""},
      {"16,385 bytes", "m", sum_over, "invalid metrics request: label name, encoding or size"},
      {"empty name", "m", {{"", "v"}}, "invalid metrics request: label name, encoding or size"},
      {"invalid UTF-8 value", "m", {{"v", "\xff"}}, "invalid metrics request: label name, encoding or size"},
      {"invalid UTF-8 name", "\xc3", {}, "invalid metrics request: label name, encoding or size"},
  };
  for (const Case& c : cases) {
    const std::string got = Canonical(c.name, c.labels);
    // Accepted texts begin with "[" and every refusal text begins with "invalid", so the first
    // byte tells them apart.
    if (c.err.empty()) EXPECT_EQ(got[0], '[') << c.what << ": " << got;
    else EXPECT_EQ(got, c.err) << c.what;
  }
  // The two "a" pairs are not adjacent in the input, so the refusal must come after ordering, not
  // from a check of neighbours as given.
  auto dup = orderedLabels({{"a", "1"}, {"__name__", "m"}, {"a", "2"}}, true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "invalid metrics request: duplicate label \"a\"");
  EXPECT_TRUE(Is(dup.error(), ErrInvalidRequest));
  // With needName false the name may be empty and no "__name__" pair is added or required.
  EXPECT_EQ(Canonical("", {{"host", "a"}}, false), R"([["host","a"]])");
}

TEST(LabelsTest, LabelIDEncodings) {
  std::vector<std::int64_t> ids{300, 3, 7};
  // Traced: ids sort to 3, 7, 300; the count 3, then the gaps 3, 4 and 293, where 293 takes two
  // uvarint bytes.
  EXPECT_EQ(encodeLabelIDs(ids), std::string("\x03\x03\x04\xa5\x02", 5));
  // encodeLabelIDs sorts its argument in place, so callers see the ids ascending afterwards.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 7, 300}));
  auto back = decodeLabelIDs(std::string("\x03\x03\x04\xa5\x02", 5));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, (std::vector<std::int64_t>{3, 7, 300}));

  // The first gap reaches INT64_MAX and the second adds 1, so the running sum would overflow; the
  // decoder must refuse it.
  std::string max_gaps = "\x02";
  appendUvarint(max_gaps, INT64_MAX);
  appendUvarint(max_gaps, 1);
  // A single id of INT64_MAX is accepted: the upper end of the range is valid as long as nothing
  // is added to it.
  std::string at_max = "\x01";
  appendUvarint(at_max, INT64_MAX);
  EXPECT_EQ(decodeLabelIDs(at_max).value_or(std::vector<std::int64_t>{}), std::vector<std::int64_t>{INT64_MAX});
  std::string n129;
  appendUvarint(n129, 129);
  // Cases in order: a zero first id; a count of zero; a count of 129, above kMaxLabels; a stray
  // byte after one id; an overflowing sum; a second gap missing; and empty input, where even the
  // count varint is absent.
  const std::pair<std::string, std::string> corrupt[] = {
      {std::string("\x01\x00", 2), "corrupt metrics data: label identifier"},
      {std::string("\x00", 1), "corrupt metrics data: label identifier count"},
      {n129, "corrupt metrics data: label identifier count"},
      {"\x01\x05\x07", "corrupt metrics data: trailing label identifiers"},
      {max_gaps, "corrupt metrics data: label identifier"},
      {"\x02\x05", "corrupt metrics data: invalid varint"},
      {"", "corrupt metrics data: invalid varint"},
  };
  for (const auto& [bytes, text] : corrupt) {
    auto ids2 = decodeLabelIDs(bytes);
    ASSERT_FALSE(ids2) << text;
    EXPECT_EQ(ids2.error().Text(), text);
    // Varint reader failures carry ErrCorruptData too, so callers can test one sentinel for every
    // malformed encoding.
    EXPECT_TRUE(Is(ids2.error(), ErrCorruptData));
  }
}

class SeriesTableTest : public MetricsFixture {};

// Three ingests of one label set: the first with a new series, the second while the series is
// known in memory, the third after reopening, so the lookup has to go through the file.
TEST_F(SeriesTableTest, ReingestAddsNothing) {
  const Labels labels{{"host", "a"}, {"zone", "b"}};
  ASSERT_FALSE(Ingest(Make("cpu", Spaced(NowMs(), 1, 1), labels)));
  const auto counts = [&] {
    return std::vector<std::int64_t>{Count("select count(*) from label_values"), Count("select count(*) from postings"),
                                     Count("select count(*) from series_state"), Count("select series_count from store_state"),
                                     Count("select sum(posting_count) from label_values")};
  };
  const auto before = counts();
  // Expected values: three dictionary values (the name and two labels), one posting for each, a
  // single series state row, a series_count of 1, and posting_count summing to 3.
  EXPECT_EQ(before, (std::vector<std::int64_t>{3, 3, 1, 1, 3}));
  ASSERT_FALSE(Ingest(Make("cpu", Spaced(NowMs() + 1, 1, 1), labels)));
  Reopen();  // and once more without the known series in memory
  ASSERT_FALSE(Ingest(Make("cpu", Spaced(NowMs() + 2, 1, 1), labels)));
  EXPECT_EQ(counts(), before);
  // The stored label ids name the pairs, and the identity its text.
  const std::int64_t id = ID("cpu", labels);
  ASSERT_GT(id, 0);
  auto ids = decodeLabelIDs(*Blob("select label_ids from series"));
  ASSERT_TRUE(ids);
  // One id per pair, "__name__" included.
  EXPECT_EQ(ids->size(), 3u);
  EXPECT_EQ(*Blob("select kind from series"), "gauge");
}

TEST_F(SeriesTableTest, CardinalityBoundsNewSeriesOnly) {
  // The cardinality limit applies when a series is registered: "a" takes the only slot and "b" is
  // refused, but later samples for "a" are still accepted.
  Reopen({.MaxSeries = 1});
  ASSERT_FALSE(Ingest(Make("a", Spaced(NowMs(), 1, 1))));
  Error err = Ingest(Make("b", Spaced(NowMs(), 1, 1), {{"host", "x"}}));
  ASSERT_TRUE(err);
  // The refusal is wrapped in a SeriesError carrying the name and map labels, so the message
  // renders the series as name{label="value"}.
  EXPECT_EQ(err.Text(), "ingest metrics: series b{host=\"x\"}: metrics resource limit: series cardinality");
  ASSERT_NE(As<SeriesError>(err), nullptr);
  EXPECT_EQ(As<SeriesError>(err)->Name, "b");
  EXPECT_EQ(As<SeriesError>(err)->Labels, (Labels{{"host", "x"}}));
  EXPECT_TRUE(Is(err, ErrResourceLimit));
  EXPECT_FALSE(Ingest(Make("a", Spaced(NowMs() + 1, 1, 1))));
  EXPECT_EQ(Count("select count(*) from series"), 1);
}

TEST_F(SeriesTableTest, KindNeverChanges) {
  // The second ingest leaves the kind at its default, which the registered series (a counter)
  // refuses; round 0 checks the in-memory path and round 1 checks the stored row after reopening.
  ASSERT_FALSE(Ingest(Make("c", Spaced(NowMs(), 1, 1), {}, "counter")));
  for (int round = 0; round < 2; ++round) {  // known in memory, then read from the file
    Error err = Ingest(Make("c", Spaced(NowMs() + 1, 1, 1)));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "ingest metrics: series c: metrics state changed: a series cannot change kind");
    EXPECT_TRUE(Is(err, ErrStateChanged));
    Reopen();
  }
}

// Rewriting the stored identity to the digest of host=b makes the lookup for host=b find this row.
// The stored label ids still name host=a, so confirmIdentity refuses, and no new row or head
// sample is written.
TEST_F(SeriesTableTest, ForgedIdentityCollisionIsRefused) {
  ASSERT_FALSE(Ingest(Make("cpu", Spaced(NowMs(), 1, 1), {{"host", "a"}})));
  // The stored row now claims the identity of another label set.
  auto other = canonicalLabels(*keptLabels("cpu", {{"host", "b"}}), true);
  ASSERT_TRUE(other);
  Exec("update series set identity='" + seriesIdentity(other->text) + "'");
  // Reopening discards any in-memory record of the series, so the forged row is what the lookup
  // finds.
  Reopen();
  Error err = Ingest(Make("cpu", Spaced(NowMs() + 1, 1, 1), {{"host", "b"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ingest metrics: series cpu{host=\"b\"}: metrics state changed: series digest collision");
  EXPECT_EQ(Count("select count(*) from series"), 1);
  EXPECT_EQ(Count("select head_count from series_state"), 1);
}

}  // namespace
}  // namespace quernhold::metrics
