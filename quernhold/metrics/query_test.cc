// Queries: conditions and label matching, range checks, Read across heads
// and sealed groups with their boundaries, limits, and Explain's plans.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <set>

#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

// Both wrappers pass the fixture's context, so each test can hand one Range to Read and to
// ExplainRead alike and compare what they return.
class QueryTest : public MetricsFixture {
 protected:
  Result<std::vector<ReadResult>> Read(Range r) { return engine_->Read(ctx_, r); }
  Result<Plan> Explain(Range r) { return engine_->ExplainRead(ctx_, r); }

  // The value of label `host` of each result, in result order.
  std::vector<std::string> Hosts(const Range& r) {
    // A failed read is recorded as a test failure with its text, and the empty list returned then
    // makes the caller's comparison fail as well.
    auto got = Read(r);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    if (got)
      for (const ReadResult& x : *got) out.push_back(x.Series.Name + ":" + x.Series.Labels.at("host"));
    return out;
  }
  // Compares times and the exact bit patterns of the values, so a NaN matches an identical NaN and
  // 0.0 does not match -0.0, as == would treat them.
  static void ExpectSame(const std::vector<Sample>& got, const std::vector<Sample>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].At, want[i].At) << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].Value), std::bit_cast<std::uint64_t>(want[i].Value)) << i;
    }
  }
};

// The decimal strings "0" to "n-1", all distinct, used to fill conditions to a chosen number of
// values.
std::vector<std::string> Many(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

// Every malformed Range must be refused by Read and by ExplainRead with the same text, which is
// errInvalidMetricsRequest's "invalid metrics request: " followed by the case's detail.
TEST_F(QueryTest, BadConditionsAndRangesAreRefusedWithTheirTexts) {
  struct Case {
    Range r;
    const char* text;
  };
  // A lone 0xFF byte, which never occurs in valid UTF-8, for the encoding cases of names and
  // values.
  const std::string invalid = "\xff";
  // The size cases sit one step outside the bounds the texts state: an empty list and 1001 values
  // around "1 to 1000 values", plus a 257-byte name and a 4097-byte value.
  const Case cases[] = {
      {{.Name = "cpu", .Where = {{"__x", OneOf({"a"})}}}, "label \"__x\": a name beginning with __ is the store's own"},
      {{.Name = "cpu", .Where = {{"", OneOf({"a"})}}}, "a condition's label name, encoding or size"},
      {{.Name = "cpu", .Where = {{std::string(257, 'n'), OneOf({"a"})}}}, "a condition's label name, encoding or size"},
      {{.Name = "cpu", .Where = {{invalid, OneOf({"a"})}}}, "a condition's label name, encoding or size"},
      {{.Name = "cpu", .Where = {{"host", Condition{}}}}, "label \"host\": a condition is made by OneOf, NoneOf or Prefix"},
      {{.Name = "cpu", .Where = {{"host", OneOf({})}}}, "label \"host\": a condition lists 1 to 1000 values"},
      {{.Name = "cpu", .Where = {{"host", NoneOf(Many(1001))}}}, "label \"host\": a condition lists 1 to 1000 values"},
      {{.Name = "cpu", .Where = {{"host", Prefix("")}}}, "label \"host\": a prefix of nothing"},
      {{.Name = "cpu", .Labels = {{"host", "a"}}, .Where = {{"host", OneOf({"b"})}}},
       "label \"host\" is matched and has a condition"},
      {{.Name = "cpu", .Where = {{"host", OneOf({std::string(4097, 'v')})}}},
       "label \"host\": a condition's value encoding or size"},
      {{.Name = "cpu", .Where = {{"host", OneOf({"a", invalid})}}}, "label \"host\": a condition's value encoding or size"},
      {{.Name = "cpu", .Since = 1s, .From = 5}, "a range starts Since before now or at From, not both"},
      {{.Name = "cpu", .Since = -1s}, "a range starts Since before now or at From, not both"},
      {{.Name = "cpu", .From = 10, .To = 9}, "inverted time range"},
      {{}, "a range names a series, a label to match, or a OneOf or a Prefix"},
      {{.Where = {{"host", NoneOf({"a"})}}}, "a range names a series, a label to match, or a OneOf or a Prefix"},
      {{.Name = "cpu", .Labels = {{"__y", "1"}}}, "label \"__y\": a name beginning with __ is the store's own"},
      {{.Name = "cpu", .Limits = {.Blocks = -1}}, "negative query limit"},
  };
  // Explain checks the request exactly as Read does, so the loop requires the two error texts to
  // be identical, not merely of one kind.
  for (const Case& c : cases) {
    auto got = Read(c.r);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(Is(got.error(), errInvalidMetricsRequest)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), std::string("invalid metrics request: ") + c.text);
    auto plan = Explain(c.r);
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().Text(), got.error().Text());
  }
  // One OneOf or Prefix is selection enough.
  EXPECT_TRUE(Read({.Where = {{"host", NoneOf({"a"})}, {"dc", OneOf({"x"})}}}));
  // A Prefix alone, with no name or exact labels, is also enough selection.
  EXPECT_TRUE(Read({.Where = {{"host", Prefix("a")}}}));
}

TEST_F(QueryTest, LabelsAndConditionsSelectSeriesInAscendingID) {
  const std::int64_t t = NowMs() - 1000;
  // Registered out of host order, so that id order is not host order.
  const std::pair<const char*, const char*> hosts[] = {{"b", "y"}, {"a~", "x"}, {"a", "x"}, {"ab", "y"}};
  // Every series gets one sample a second old; the dc label lets later cases mix Prefix with OneOf
  // or NoneOf on a second label.
  for (const auto& [host, dc] : hosts) ASSERT_FALSE(Ingest(Make("cpu", Spaced(t, 1, 1), {{"host", host}, {"dc", dc}})));
  ASSERT_FALSE(Ingest(Make("mem", Spaced(t, 1, 1), {{"host", "a"}, {"dc", "x"}})));
  struct Case {
    Range r;
    std::vector<std::string> want;
  };
  // Every expected list keeps registration order b, a~, a, ab, which differs from the byte order
  // of the hosts (a, ab, a~, b), so any sort by value would fail these cases.
  const Case cases[] = {
      {{.Name = "cpu"}, {"cpu:b", "cpu:a~", "cpu:a", "cpu:ab"}},
      {{.Name = "cpu", .Labels = {{"host", "a"}}}, {"cpu:a"}},
      {{.Labels = {{"host", "a"}}}, {"cpu:a", "mem:a"}},
      {{.Name = "cpu", .Labels = {{"host", "zz"}}}, {}},                    // a pair the dictionary lacks
      {{.Name = "cpu", .Where = {{"host", OneOf({"a", "b", "b"})}}}, {"cpu:b", "cpu:a"}},  // duplicates count once
      {{.Name = "cpu", .Where = {{"host", OneOf({"nope"})}}}, {}},
      {{.Name = "cpu", .Where = {{"host", NoneOf({"a", "b"})}}}, {"cpu:a~", "cpu:ab"}},
      {{.Name = "cpu", .Where = {{"host", NoneOf({"nope"})}}}, {"cpu:b", "cpu:a~", "cpu:a", "cpu:ab"}},
      {{.Name = "cpu", .Where = {{"host", Prefix("a")}}}, {"cpu:a~", "cpu:a", "cpu:ab"}},
      {{.Where = {{"host", Prefix("a")}, {"dc", OneOf({"x"})}}}, {"cpu:a~", "cpu:a", "mem:a"}},
      {{.Where = {{"host", Prefix("a")}, {"dc", NoneOf({"x"})}}}, {"cpu:ab"}},
      {{.Name = "cpu", .Labels = {{"dc", "y"}}, .Where = {{"host", Prefix("a")}}}, {"cpu:ab"}},
      {{.Name = "cpu", .Labels = {{"dc", "nope"}}, .Where = {{"host", Prefix("a")}}}, {}},
      {{.Name = "cpu", .Where = {{"host", Prefix("c")}}}, {}},
  };
  // The case index in the message identifies which row failed.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Hosts(cases[i].r), cases[i].want) << "case " << i;
}

TEST_F(QueryTest, SevenAndEightExactLabelsMatchAlike) {
  const std::int64_t t = NowMs() - 1000;
  // Eight labels l0 to l7; "other" differs only in l0, so an exact match has to check every label
  // rather than a subset.
  Labels wide;
  for (int i = 0; i < 8; ++i) wide["l" + std::to_string(i)] = "v" + std::to_string(i);
  ASSERT_FALSE(Ingest(Make("wide", Spaced(t, 1, 1), wide)));
  Labels other = wide;
  other["l0"] = "w";
  ASSERT_FALSE(Ingest(Make("wide", Spaced(t, 1, 1), other)));
  Labels seven = wide;
  seven.erase("l7");
  EXPECT_EQ(Read({.Name = "wide", .Labels = seven})->size(), 1u);  // six labels and the name: point reads
  EXPECT_EQ(Read({.Name = "wide", .Labels = wide})->size(), 1u);   // eight and the name: one statement
  // Changing one value, or adding a label no series has, must match nothing rather than fall back
  // to the other labels.
  Labels missing = wide;
  missing["l3"] = "absent";
  EXPECT_TRUE(Read({.Name = "wide", .Labels = missing})->empty());
  Labels unknown = wide;
  unknown["zz"] = "absent";
  EXPECT_TRUE(Read({.Name = "wide", .Labels = unknown})->empty());
}

// A NUL byte is a byte of a label value like any other: conditions and
// eight exact labels or more match it exactly, not the text before it.
TEST_F(QueryTest, ValuesHoldingNulBytesMatchExactly) {
  using namespace std::string_literals;
  const std::int64_t t = NowMs() - 1000;
  // The s suffix makes each literal a std::string of its full length; a plain literal would end at
  // the NUL and turn "a\0b" into "a".
  for (const std::string& host : {"a"s, "a\0b"s, "a\0c"s, "q"s})
    ASSERT_FALSE(Ingest(Make("cpu", Spaced(t, 1, 1), {{"host", host}})));
  // The two "wide" series carry eight exact labels each and differ only in l3, "q" or "q\0r", so
  // exact matching with eight labels sees the NUL too.
  Labels wide;
  for (int i = 0; i < 8; ++i) wide["l" + std::to_string(i)] = "v";
  for (const std::string& v : {"q"s, "q\0r"s}) {
    Labels l = wide;
    l["l3"] = v;
    ASSERT_FALSE(Ingest(Make("wide", Spaced(t, 1, 1), l)));
  }
  struct Case {
    Range r;
    std::vector<std::string> want;  // hosts, or the l3 values of "wide"
  };
  // Builds an exact-label Range for "wide" with l3 replaced, keeping eight labels so these cases
  // take the eight-or-more path.
  auto exact = [&](std::string v) {
    Labels l = wide;
    l["l3"] = std::move(v);
    return Range{.Name = "wide", .Labels = l};
  };
  // "a\0" matches no value exactly, yet as a Prefix it takes both "a\0b" and "a\0c" while leaving
  // "a", which lacks the NUL byte.
  const Case cases[] = {
      {{.Name = "cpu", .Where = {{"host", OneOf({"a\0b"s})}}}, {"a\0b"s}},
      {{.Name = "cpu", .Where = {{"host", OneOf({"a\0b"s, "q"})}}}, {"a\0b"s, "q"}},
      {{.Name = "cpu", .Where = {{"host", OneOf({"a\0"s})}}}, {}},
      {{.Name = "cpu", .Where = {{"host", NoneOf({"a\0b"s})}}}, {"a", "a\0c"s, "q"}},
      {{.Name = "cpu", .Where = {{"host", NoneOf({"a\0b"s, "a"})}}}, {"a\0c"s, "q"}},
      {{.Name = "cpu", .Where = {{"host", Prefix("a\0"s)}}}, {"a\0b"s, "a\0c"s}},
      {{.Name = "cpu", .Labels = {{"host", "a\0c"s}}}, {"a\0c"s}},
      {exact("q\0r"s), {"q\0r"s}},
      {exact("q"), {"q"}},
      {exact("q\0"s), {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = Read(cases[i].r);
    ASSERT_TRUE(got) << "case " << i << ": " << got.error().Text();
    std::vector<std::string> values;
    // The label reported depends on the series: host for "cpu", l3 for "wide".
    for (const ReadResult& x : *got) values.push_back(x.Series.Labels.at(x.Series.Name == "cpu" ? "host" : "l3"));
    EXPECT_EQ(values, cases[i].want) << "case " << i;
  }
}

// A selection is one statement, whose terms and arguments grow with the
// conditions: past their bounds a query is refused with a limit that names
// them, and at the bounds the statement runs.
TEST_F(QueryTest, ConditionsAndTheirValuesAreBounded) {
  // Raises the per-ingest byte ceiling from its 4 MiB default to 16 MiB for the single ingest of
  // 139 label-heavy series below.
  Reopen({.MaxBatchBytes = 16 << 20});
  const std::int64_t t = NowMs() - 1000;
  // "wide" carries 127 labels e*; ten more series carry n0 to n1199 = "y".
  Labels wide;
  for (int i = 0; i < 127; ++i) wide["e" + std::to_string(i)] = "x";
  std::vector<Batch> batches{Make("wide", Spaced(t, 1, 1), wide)};
  // Ten "other" series take 120 consecutive n labels each, so all of n0 to n1199 exist in the
  // dictionary without any one series carrying them all.
  for (int from = 0; from < 1200; from += 120) {
    Labels l;
    for (int i = from; i < from + 120; ++i) l["n" + std::to_string(i)] = "y";
    batches.push_back(Make("other", Spaced(t, 1, 1), l));
  }
  // 128 series "vals" carry k0 to k126 = their number.
  for (int j = 0; j < 128; ++j) {
    Labels l;
    for (int i = 0; i < 127; ++i) l["k" + std::to_string(i)] = std::to_string(j);
    batches.push_back(Make("vals", Spaced(t, 1, 1), l));
  }
  ASSERT_FALSE(Ingest(batches));

  // 128 exact pairs and 256 conditions, each a term of the statement.
  auto terms = [&](int conditions) {
    Range r{.Name = "wide", .Labels = wide};
    // "wide" lacks every n label, so NoneOf({"y"}) holds for it; each condition adds a term to the
    // statement without excluding the series.
    for (int i = 0; i < conditions; ++i) r.Where["n" + std::to_string(i)] = NoneOf({"y"});
    return r;
  };
  // 127 conditions of 128 dictionary values each, an argument apiece, and
  // one of values the dictionary lacks.
  auto values = [&](std::size_t extra) {
    // 127 conditions of 128 values make 16,256 arguments; a NoneOf of 128 absent values brings
    // that to 16,384, the bound, and 129 to 16,385, one past it.
    Range r{.Name = "vals"};
    for (int i = 0; i < 127; ++i) r.Where["k" + std::to_string(i)] = OneOf(Many(128));
    std::vector<std::string> absent;
    for (std::size_t i = 0; i < extra; ++i) absent.push_back("absent" + std::to_string(i));
    if (extra > 0) r.Where["zz"] = NoneOf(absent);
    return r;
  };
  // At the bound of 256 conditions the statement runs and still finds the single "wide" series.
  auto at = Read(terms(256));
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->size(), 1u);
  // Each "vals" series has every k label set to its own number, which lies in Many(128), and none
  // carries zz, so all 128 match.
  at = Read(values(128));
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->size(), 128u);

  struct Case {
    Range r;
    const char* name;
    std::int64_t wanted, bound;
  };
  // Wanted counts everything asked for, not just the first over: 1200 conditions report 1200 past
  // 256.
  const Case cases[] = {
      {terms(257), "conditions", 257, 256},
      {terms(1200), "conditions", 1200, 256},
      {values(129), "condition values", 16'385, 16'384},
  };
  for (const Case& c : cases) {
    // Unlike a fetch limit, these limits make Explain fail with the error itself rather than
    // report it in Plan::Stops.
    for (bool explain : {false, true}) {
      Error err;
      if (explain) {
        auto plan = Explain(c.r);
        ASSERT_FALSE(plan) << c.name;
        err = plan.error();
      } else {
        auto read = Read(c.r);
        ASSERT_FALSE(read) << c.name;
        err = read.error();
      }
      EXPECT_TRUE(Is(err, errMetricsResourceLimit)) << err.Text();
      const LimitError* le = As<LimitError>(err);
      ASSERT_NE(le, nullptr) << err.Text();
      EXPECT_EQ(le->Name, c.name);
      EXPECT_EQ(le->Wanted, c.wanted);
      EXPECT_EQ(le->Bound, c.bound);
      // The text has the form "metrics resource limit: <name>: <wanted> past <bound>".
      EXPECT_EQ(err.Text(), "metrics resource limit: " + std::string(c.name) + ": " + std::to_string(c.wanted) +
                                " past " + std::to_string(c.bound));
    }
  }
}

TEST_F(QueryTest, MatchedSeriesLimitCountsTheOneTooMany) {
  const std::int64_t t = NowMs() - 1000;
  for (const char* h : {"a", "b", "c"}) ASSERT_FALSE(Ingest(Make("cpu", Spaced(t, 1, 1), {{"host", h}})));
  // Two selected series under a limit of 2 pass, so the bound itself is allowed.
  auto two = Read({.Name = "cpu", .Where = {{"host", OneOf({"a", "b"})}}, .Limits = {.Series = 2}});
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->size(), 2u);
  // With no condition all three series match, and the refusal reports wanted 3.
  auto three = Read({.Name = "cpu", .Limits = {.Series = 2}});
  ASSERT_FALSE(three);
  const LimitError* le = As<LimitError>(three.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Text(), "metrics resource limit: matched series: 3 past 2");
  EXPECT_EQ(le->Wanted, 3);
  EXPECT_EQ(le->Bound, 2);
  EXPECT_TRUE(Is(three.error(), errMetricsResourceLimit));
  // The error is both the metrics kind and the store-wide resource kind, so callers can test for
  // either.
  EXPECT_TRUE(Is(three.error(), ErrResourceLimit));
}

TEST_F(QueryTest, ReadsSealedGroupsThenTheHeadWithinItsBounds) {
  // 1001 samples a second apart, ending about 43 minutes ago, so that Maintain seals part of them
  // and the rest stay in the head.
  const std::int64_t t = NowMs() - 3'600'000;
  const auto samples = Varied(t, 1000, 1001);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  Maintain();
  ASSERT_FALSE(Groups(ID("s")).empty());
  auto all = Read({.Name = "s"});  // To 0: to the newest sample
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Series.Name, "s");
  EXPECT_EQ((*all)[0].Series.Kind, "gauge");
  ExpectSame((*all)[0].Samples, samples);
  // A window that starts and ends inside sealed blocks and the head: From
  // is in, To is out.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{3, 700}, {239, 241}, {500, 1001}, {999, 1000}}) {
    // Each pair is a half-open index window [from, to); To one past samples[to - 1] takes that
    // sample, and the exclusive variant with To equal to it drops it.
    auto part = Read({.Name = "s", .From = samples[from].At, .To = samples[to - 1].At + 1});
    ASSERT_TRUE(part) << part.error().Text();
    ASSERT_EQ(part->size(), 1u);
    ExpectSame((*part)[0].Samples, {samples.begin() + from, samples.begin() + to});
    auto exclusive = Read({.Name = "s", .From = samples[from].At, .To = samples[to - 1].At});
    ASSERT_TRUE(exclusive);
    // A one-sample window such as (999, 1000) has To equal to From in the exclusive read, which
    // yields no result at all, not a result with no samples.
    if (to - 1 == from) EXPECT_TRUE(exclusive->empty());
    else ExpectSame((*exclusive)[0].Samples, {samples.begin() + from, samples.begin() + to - 1});
  }
  // An empty range reads nothing; a range with no sample gives no result.
  EXPECT_TRUE(Read({.Name = "s", .From = t, .To = t})->empty());
  EXPECT_TRUE(Read({.Name = "s", .From = t - 10, .To = t})->empty());
  // An empty range's plan matches no series, and with no query limits set its effective limits
  // equal the store's.
  auto plan = Explain({.Name = "s", .From = t, .To = t});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Series, 0);
  EXPECT_EQ(plan->Limits, engine_->options().Limits);
  // Since counts back from now.
  auto since = Read({.Name = "s", .Since = std::chrono::milliseconds(NowMs() - samples[911].At) + 999us});
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0].Samples.front().At, samples[911].At);
}

TEST_F(QueryTest, NothingOlderThanTheRetentionCutoffIsRead) {
  Reopen({.Retention = 2h});
  const std::int64_t t = NowMs() - 7'000'000;
  // 700 samples ten seconds apart from t, the newest ten seconds before now.
  const auto samples = Spaced(t, 10'000, 700);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  Maintain();
  // After the advance, now is t + 8,800,000 and the 2-hour cutoff is t + 1,600,000, the time of
  // samples[160], so 700 - 160 = 540 samples remain readable.
  clock_.Advance(30min);  // the cutoff moves into the sealed blocks; nothing expired yet
  const std::int64_t cutoff = NowMs() - 7'200'000;
  auto got = Read({.Name = "s", .From = t});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  ASSERT_FALSE(Groups(ID("s")).empty());
  // The first group starts before the cutoff, so the cut falls inside a sealed group and must be
  // applied sample by sample.
  EXPECT_LT(Groups(ID("s")).front().start, cutoff);
  EXPECT_EQ((*got)[0].Samples.front().At, cutoff);
  EXPECT_EQ((*got)[0].Samples.size(), 700u - 160);
}

TEST_F(QueryTest, FifteenAndSixteenSeriesReadAlike) {
  const std::int64_t t = NowMs() - 3'600'000;
  // Series i starts i ms after t, has 600 + i samples, and alternates gauge and counter, so each
  // one is distinct in times, length and kind.
  for (int i = 0; i < 16; ++i)
    ASSERT_FALSE(Ingest(Make("n", Varied(t + i, 1000, 600 + i), {{"i", std::to_string(100 + i)}},
                             i % 2 ? "counter" : "gauge")));
  Maintain();
  // Excluding i=115 leaves 15 series; the rows of both reads line up because results come in id
  // order.
  auto fifteen = Read({.Name = "n", .Where = {{"i", NoneOf({"115"})}}});
  auto sixteen = Read({.Name = "n"});
  ASSERT_TRUE(fifteen) << fifteen.error().Text();
  ASSERT_TRUE(sixteen) << sixteen.error().Text();
  ASSERT_EQ(fifteen->size(), 15u);
  ASSERT_EQ(sixteen->size(), 16u);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ((*fifteen)[i].Series.Labels, (*sixteen)[i].Series.Labels);
    EXPECT_EQ((*sixteen)[i].Series.Kind, i % 2 ? "counter" : "gauge");
    ExpectSame((*fifteen)[i].Samples, (*sixteen)[i].Samples);
    ExpectSame((*sixteen)[i].Samples, Varied(t + static_cast<std::int64_t>(i), 1000, 600 + i));
  }
  // Their plans count the same per series.
  auto p15 = Explain({.Name = "n", .Where = {{"i", NoneOf({"115"})}}});
  // Prefix("1") takes all 16 values "100" to "115"; the one extra series, i=15, has 615 samples,
  // which is the whole difference in Decoded.
  auto p16 = Explain({.Name = "n", .Where = {{"i", Prefix("1")}}});
  ASSERT_TRUE(p15 && p16);
  EXPECT_EQ(p15->Series, 15);
  EXPECT_EQ(p16->Series, 16);
  EXPECT_GT(p15->Blocks, 0);
  EXPECT_EQ(p16->Decoded, p15->Decoded + 615);
  EXPECT_FALSE(p15->Stops);
}

// A batched fetch reads payloads whose ids lie close together (a whole
// store) and scattered ones (every third series) alike, and refuses a
// missing or resized payload either way.
TEST_F(QueryTest, BatchedPayloadsReadWhereverTheirIdsLieAndFailWhenMissingOrResized) {
  const std::int64_t t = NowMs() - 3'600'000;
  std::vector<std::string> every_third;
  for (int i = 0; i < 48; ++i) {
    // 48 series of 1001 samples; every_third holds the 16 labels i = 100, 103, and so on.
    ASSERT_FALSE(Ingest(Make("p", Varied(t + i, 1000, 1001), {{"i", std::to_string(100 + i)}})));
    if (i % 3 == 0) every_third.push_back(std::to_string(100 + i));
  }
  Maintain();
  const Range all{.Name = "p"}, third{.Name = "p", .Where = {{"i", OneOf(every_third)}}};
  for (const Range& r : {all, third}) {
    auto got = Read(r);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), r.Where.empty() ? 48u : 16u);
    for (const ReadResult& x : *got)
      ExpectSame(x.Samples, Varied(t + std::stoll(x.Series.Labels.at("i")) - 100, 1000, 1001));
  }
  // Payloads of the first series, which both reads take.
  std::vector<std::int64_t> ids;
  for (const blockGroup& g : Groups(ID("p", {{"i", "100"}})))
    for (const storedBlock& b : g.blocks)
      if (b.payload) ids.push_back(b.payload);
  // Each case damages a different payload, ids[k], so at least two are needed.
  ASSERT_GE(ids.size(), 2u);
  detail::State& s = *engine_->state();
  const struct {
    const char* statement;
    const char* text;
  } cases[] = {
      {"delete from payloads where id=?", "corrupt metrics data: selected payload missing"},
      // Met before the end of the rows shows the one missing.
      {"update payloads set body=x'0102' where id=?",
       "read selected payloads: corrupt metrics data: selected payload size or identifier"},
  };
  // Damage accumulates: the resize case runs while ids[0] is still deleted.
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    ASSERT_FALSE(s.file().Update(ctx_, [&](sq::Writer& w) -> Error {
      auto done = w.ExecContext(ctx_, cases[k].statement, {ids[k]});
      return done ? Error() : done.error();
    }));
    for (const Range& r : {all, third}) {
      auto got = Read(r);
      ASSERT_FALSE(got) << cases[k].statement;
      // Both kinds of damage surface through the snapshot read with its "read metrics snapshot: "
      // prefix and the store-wide corrupt-data kind.
      EXPECT_EQ(got.error().Text(), std::string("read metrics snapshot: ") + cases[k].text);
      EXPECT_TRUE(Is(got.error(), ErrCorruptData));
    }
  }
}

TEST_F(QueryTest, OutputDecodedAndBlockLimitsStopAtTheirBounds) {
  const std::int64_t t = NowMs() - 3'600'000;
  ASSERT_FALSE(Ingest(Make("s", Varied(t, 1000, 1001))));
  Maintain();
  // The output limit counts returned samples; 1001 fit under 1001, while under 1000 the read fails
  // and reports all 1001 as wanted.
  EXPECT_TRUE(Read({.Name = "s", .Limits = {.OutputSamples = 1001}}));
  auto over = Read({.Name = "s", .Limits = {.OutputSamples = 1000}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "metrics resource limit: output samples: 1001 past 1000");
  EXPECT_EQ(As<LimitError>(over.error())->Wanted, 1001);
  // Explain decodes nothing, so the output limit stops no plan.
  auto plan = Explain({.Name = "s", .Limits = {.OutputSamples = 1000}});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->Stops);
  EXPECT_EQ(plan->Decoded, 1001);
  EXPECT_EQ(plan->Limits.OutputSamples, 1000);
  // Fetched bytes: the plan stops where the read fails, with the counts so far.
  auto bytes = Explain({.Name = "s", .Limits = {.PayloadBytes = 64}});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  ASSERT_TRUE(bytes->Stops);
  EXPECT_EQ(bytes->Stops->Name, "fetched bytes");
  EXPECT_EQ(bytes->Stops->Bound, 64);
  EXPECT_LE(bytes->Bytes, 64);
  // rfind with position 0 tests that the text starts with the prefix.
  EXPECT_EQ(Read({.Name = "s", .Limits = {.PayloadBytes = 64}}).error().Text().rfind("read metrics snapshot: ", 0), 0u);
  auto decoded = Read({.Name = "s", .Limits = {.DecodedSamples = 500}});
  ASSERT_FALSE(decoded);
  const LimitError* le = As<LimitError>(decoded.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Name, "decoded samples");
  auto blocks = Explain({.Name = "s", .Limits = {.Blocks = 2}});
  ASSERT_TRUE(blocks) << blocks.error().Text();
  ASSERT_TRUE(blocks->Stops);
  EXPECT_EQ(blocks->Stops->Name, "decoded blocks");
  // Three blocks counted against a bound of 2, since takeBlock counts the block it refuses.
  EXPECT_EQ(blocks->Blocks, 3);
}

TEST_F(QueryTest, MoreGroupsThanTheBlocksLimitIsAPlainError) {
  const std::int64_t t = NowMs() - 3'600'000;
  // 1201 samples 100 ms apart, then 960 more starting 100 ms after the last, with a Maintain after
  // each, leave two groups.
  auto samples = Varied(t, 100, 5 * 240 + 1);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  Maintain();
  ASSERT_FALSE(Ingest(Make("s", Varied(samples.back().At + 100, 100, 960))));
  Maintain();
  ASSERT_EQ(Groups(ID("s")).size(), 2u);
  // Too many group descriptors is not a LimitError: Explain fails with the same text Read does
  // instead of reporting Stops.
  for (auto r : {Range{.Name = "s", .Limits = {.Blocks = 1}}}) {
    auto plan = Explain(r);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(), "read metrics snapshot: metrics resource limit: group descriptors");
    EXPECT_FALSE(As<LimitError>(plan.error()));
    EXPECT_EQ(Read(r).error().Text(), plan.error().Text());
  }
  // Both groups read back whole, and a window inside the second group
  // starts from the group that holds its start.
  auto all = Read({.Name = "s"});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].Samples.size(), 5 * 240 + 1 + 960u);
  // The 500th sample of the second ingest, which starts 100 ms after samples.back().
  const std::int64_t from = samples.back().At + 100 * 500;
  auto tail = Read({.Name = "s", .From = from});
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)[0].Samples.front().At, from);
  auto plan = Explain({.Name = "s", .From = from});
  ASSERT_TRUE(plan);
  // A start inside the second group skips the first group's blocks, so the plan takes fewer than
  // reading everything would.
  EXPECT_LT(plan->Blocks, 9);
}

TEST_F(QueryTest, AHeadSampleRepeatingASealedTimeIsCorrupt) {
  const std::int64_t t = NowMs() - 3'600'000;
  const auto samples = Varied(t, 1000, 1001);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  Maintain();
  const std::int64_t id = ID("s");
  const std::int64_t sealed = Groups(id).back().end;
  // The head is rewritten directly to begin at the last sealed group's end, a time the sealed data
  // already covers, and the read must refuse it rather than merge.
  const std::vector<Sample> overlap{{sealed, 1}, samples[1000]};
  detail::State& s = *engine_->state();
  ASSERT_FALSE(s.file().Update(ctx_, [&](sq::Writer& w) { return saveHead(ctx_, *s.encoder, w, id, overlap); }));
  auto got = Read({.Name = "s"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "corrupt metrics data: overlapping samples");
  EXPECT_TRUE(Is(got.error(), ErrCorruptData));
}

// Heads stored under larger limits read whole after a reopen with smaller
// ones, series by series and in batches alike.
TEST_F(QueryTest, HeadsLargerThanTheCurrentLimitsStillRead) {
  // 16 series of 900 samples make 14,400 in one ingest, past the default 10,000 per call, so
  // MaxBatchSamples is raised to 20,000.
  Reopen({.MaxHeadSamples = 1'000, .MaxHeadBytes = 65'536, .MaxBatchSamples = 20'000});
  const std::int64_t t = NowMs() - 3'600'000;
  std::vector<Batch> batches;
  for (int i = 0; i < 16; ++i) batches.push_back(Make("s", Varied(t + i, 1000, 900), {{"i", std::to_string(100 + i)}}));
  ASSERT_FALSE(Ingest(batches));
  // Heads of 900 samples now exceed the 100-sample and 512-byte head ceilings, yet each read must
  // return them whole.
  Reopen({.MaxHeadSamples = 100, .MaxHeadBytes = 512});
  for (auto r : {Range{.Name = "s", .Labels = {{"i", "100"}}}, Range{.Name = "s"}}) {
    auto got = Read(r);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_FALSE(got->empty());
    // Series were registered in batch order and results come in id order, so result i pairs with
    // batches[i]; the single-label range gives only i=100.
    for (std::size_t i = 0; i < got->size(); ++i) ExpectSame((*got)[i].Samples, batches[i].Samples);
  }
}

TEST_F(QueryTest, ReadsCountAsQueriesAndPlansDoNot) {
  ASSERT_FALSE(Ingest(Make("s", Spaced(NowMs() - 10, 1, 3))));
  ASSERT_TRUE(Read({.Name = "s"}));
  ASSERT_TRUE(Explain({.Name = "s"}));
  // Three samples exceed an output limit of 1, so this read fails; the counter ends at 1, the one
  // successful Read, with neither the plan nor the failed read counted.
  ASSERT_FALSE(Read({.Name = "s", .Limits = {.OutputSamples = 1}}));
  EXPECT_EQ(engine_->state()->queried.load(), 1u);
}

TEST_F(QueryTest, AClosedEngineRefusesQueries) {
  ASSERT_FALSE(engine_->Close(ctx_));
  auto got = Read({.Name = "s"});
  ASSERT_FALSE(got);
  // A closed engine's error is both the metrics kind and the store-wide closed kind.
  EXPECT_TRUE(Is(got.error(), errMetricsClosed));
  EXPECT_TRUE(Is(got.error(), ErrStoreClosed));
}

}  // namespace
}  // namespace quernhold::metrics
