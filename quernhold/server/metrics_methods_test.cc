// The metrics methods through the client over a real socket: ingest, reads
// and aggregates cut into items by the agreed body size, conditions and
// operations this server has or not, explain with a limit that would stop
// the query, and drops.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/rm_test_util.h"
#include "quernhold/server/wire/metrics_messages.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::server::testing {
namespace {

namespace method = detail::method;

// Drives the metrics methods through ClientFixture; t0_ anchors every series and range of a test
// to the same start.
class MetricsMethods : public ClientFixture {
 protected:
  // n samples, a millisecond apart from a minute ago, valued 0, 1, ...
  wire::MetricsSeries Series(wire::NameMap labels, int n, std::string kind = "") {
    // Set once, on the first series, to a minute before the store's clock, so later series and
    // ranges in the same test line up with it.
    if (t0_ == 0) t0_ = store_->Now().UnixMilli() - 60'000;
    wire::MetricsSeries s{.Labels = std::move(labels), .Kind = std::move(kind)};
    for (int i = 0; i < n; i++) {
      // Sample i lies at t0_ + i and holds the value i, so both time and value show which sample
      // came back.
      s.Times.push_back(t0_ + i);
      s.Values.push_back(i);
    }
    return s;
  }
  Error Ingest(client::Conn& c, std::vector<wire::MetricsSeries> series) {
    auto r = Call<wire::Empty>(c, method::kMetricsIngest, wire::MetricsBatch{.Series = std::move(series)});
    return r ? Error{} : r.error();
  }
  // cpu of hosts a and b, 250 samples each.
  void IngestTwoHosts(client::Conn& c) {
    ASSERT_FALSE(Ingest(c, {Series({{"__name__", "cpu"}, {"host", "a"}}, 250),
                            Series({{"__name__", "cpu"}, {"host", "b"}}, 250)}));
  }
  wire::MetricsRange Range(wire::NameMap labels) {
    // Spans the 250 samples at t0_ through t0_ + 249 that the ingest helpers write.
    return wire::MetricsRange{.Labels = std::move(labels), .From = t0_, .To = t0_ + 250};
  }
  // The hosts of a read's items, in order.
  static std::vector<std::string> Hosts(const Download& d) {
    std::vector<std::string> hosts;
    // at() fails loudly if an item has no host label.
    for (const wire::MetricsSeries& s : Decoded<wire::MetricsSeries>(d.items)) hosts.push_back(s.Labels.at("host"));
    return hosts;
  }

  std::int64_t t0_ = 0;
};

TEST_F(MetricsMethods, ReadsAreCutIntoItemsByTheAgreedBody) {
  Start();
  client::Conn c = Dial();
  ASSERT_FALSE(Ingest(c, {Series({{"__name__", "cpu"}, {"host", "a"}}, 250, "gauge")}));
  struct Case {
    std::uint32_t max_body;
    std::vector<std::size_t> sizes;
  };
  // At 3,200 bytes an item takes 3,200 / 32 = 100 samples, giving 100, 100 and 50. With MaxBody
  // left at 0, the whole series fits one item.
  for (const Case& t : {Case{3200, {100, 100, 50}}, Case{0, {250}}}) {
    client::Conn reader = Dial({.MaxBody = t.max_body});
    auto d = Stream(reader, method::kMetricsRead, Range({{"__name__", "cpu"}}));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    std::vector<std::size_t> sizes;
    std::vector<double> values;
    for (const wire::MetricsSeries& s : Decoded<wire::MetricsSeries>(d->items)) {
      EXPECT_EQ(s.Labels, (wire::NameMap{{"__name__", "cpu"}, {"host", "a"}}));
      EXPECT_EQ(s.Kind, "gauge");
      sizes.push_back(s.Times.size());
      values.insert(values.end(), s.Values.begin(), s.Values.end());
    }
    EXPECT_EQ(sizes, t.sizes) << "largest body " << t.max_body;
    // Joined in order, the items hold 0 through 249, with none lost or repeated at the cuts.
    EXPECT_EQ(values, Series({}, 250).Values);
  }
  // A range that holds no sample of the series: the RESPONSE and the trailer.
  wire::MetricsRange empty = Range({{"__name__", "cpu"}});
  // From becomes t0_ + 1,250 and To becomes t0_ + 2,250, both after the last sample.
  empty.From = empty.To + 1000;
  empty.To = empty.From + 1000;
  auto d = Stream(c, method::kMetricsRead, empty);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(d->items.empty());
}

TEST_F(MetricsMethods, AggregatesAreCutIntoItemsByTheAgreedBody) {
  Start();
  client::Conn c = Dial();
  ASSERT_FALSE(Ingest(c, {Series({{"__name__", "cpu"}, {"host", "a"}}, 250)}));
  wire::MetricsRange q = Range({{"__name__", "cpu"}});
  q.Width = 1ms;
  q.Op = "sum";
  struct Case {
    std::uint32_t max_body;
    std::size_t items;
  };
  // At 3,200 bytes an item takes 3,200 / 82 = 39 buckets, so 250 buckets need six items of 39 and
  // one of 16. With MaxBody at 0, they fit one item.
  for (const Case& t : {Case{3200, 7}, Case{0, 1}}) {  // 39 buckets an item at 3,200 bytes
    client::Conn reader = Dial({.MaxBody = t.max_body});
    auto d = Stream(reader, method::kMetricsAggregate, q);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->items.size(), t.items) << "largest body " << t.max_body;
    std::vector<wire::MetricsBucket> buckets;
    for (const wire::MetricsBuckets& b : Decoded<wire::MetricsBuckets>(d->items)) {
      EXPECT_EQ(b.Labels, (wire::NameMap{{"__name__", "cpu"}, {"host", "a"}}));
      EXPECT_LE(b.Buckets.size(), t.max_body ? 39u : 250u);
      buckets.insert(buckets.end(), b.Buckets.begin(), b.Buckets.end());
    }
    ASSERT_EQ(buckets.size(), 250u);
    // A 1 ms width puts one sample in each bucket [t0_ + i, t0_ + i + 1). So every count is 1 and
    // each sum is that sample's own value i.
    for (std::size_t i = 0; i < buckets.size(); i++) {
      EXPECT_EQ(buckets[i].From, t0_ + static_cast<std::int64_t>(i));
      EXPECT_EQ(buckets[i].To, t0_ + static_cast<std::int64_t>(i) + 1);
      EXPECT_EQ(buckets[i].Count, 1);
      EXPECT_EQ(buckets[i].Value, static_cast<double>(i));
    }
  }
}

TEST_F(MetricsMethods, AnswersHoldTheirWeightUntilTheyAreSent) {
  // A gigabyte of memory leaves room to reserve either answer whole.
  ReopenWithMemory(1 << 30);
  Start();
  client::Conn c = Dial();
  ASSERT_FALSE(Ingest(c, {Series({{"__name__", "cpu"}, {"host", "a"}}, 3000)}));
  // The name and 32, the label and 16, then 16 a sample or 48 a bucket.
  const std::int64_t series = 3 + 32 + 4 + 1 + 16;
  wire::MetricsRange q = Range({{"__name__", "cpu"}});
  q.To = t0_ + 3000;
  struct Case {
    wire::Method m;
    std::string op;
    std::int64_t weight;
  };
  // The read reserves 56 + 16 * 3000 = 48,056. The max aggregate, with 3,000 one-millisecond
  // buckets, reserves 56 + 48 * 3000 = 144,056.
  for (const Case& t : {Case{method::kMetricsRead, "", series + 16 * 3000},
                        Case{method::kMetricsAggregate, "max", series + 48 * 3000}}) {
    q.Op = t.op;
    // The read ignores the width; for the aggregate it makes one bucket per sample.
    q.Width = 1ms;
    // A small window stops the answer part way, holding its weight.
    client::Conn slow = Dial({.Window = 4096});
    auto st = slow.Open(Context(), t.m, q, true);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->Response(Context()).has_value());
    EXPECT_TRUE(MemoryInUseBecomes(t.weight)) << t.op;
    // Drain reads the rest without error, and only once the answer has gone out does memory in use
    // fall to zero.
    EXPECT_FALSE(Drain(*st));
    EXPECT_TRUE(MemoryInUseBecomes(0));
  }
}

TEST_F(MetricsMethods, ConditionsOfEveryKind) {
  Start();
  client::Conn c = Dial();
  IngestTwoHosts(c);
  using Conds = std::vector<wire::MetricsCondition>;
  struct Case {
    Conds where;
    std::vector<std::string> hosts;  // when it reads
    std::string code, message;       // when it fails
    wire::NameMap what;
  };
  // The one_of case lists a host that does not exist, so only b matches. With no conditions, both
  // hosts come back in order.
  const Case cases[] = {
      {Conds{{"host", "one_of", {"b", "c"}}}, {"b"}},
      {Conds{{"host", "none_of", {"b"}}}, {"a"}},
      {Conds{{"host", "prefix", {"a"}}}, {"a"}},
      {Conds{}, {"a", "b"}},
      {Conds{{"host", "prefix", {"a", "b"}}},
       {},
       "invalid",
       "invalid request: metrics: label \"host\": a prefix is one value"},
      {Conds{{"host", "one_of", {"a"}}, {"host", "none_of", {"b"}}},
       {},
       "invalid",
       "invalid request: metrics: label \"host\" has two conditions"},
      {Conds{{"host", "regex", {"a.*"}}},
       {},
       "unimplemented",
       "metrics: a condition of kind \"regex\", which this server does not have",
       {{"condition", "regex"}}},
  };
  // Cases with an empty code must read; the others must fail with the given code, message and
  // details.
  for (const Case& t : cases) {
    wire::MetricsRange q = Range({{"__name__", "cpu"}});
    q.Where = t.where;
    auto d = Stream(c, method::kMetricsRead, q);
    if (t.code.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      EXPECT_EQ(Hosts(*d), t.hosts);
      continue;
    }
    const wire::Error e = WireError(d);
    EXPECT_EQ(e.Code, t.code);
    EXPECT_EQ(e.Message, t.message);
    EXPECT_EQ(e.What, t.what);
  }
}

TEST_F(MetricsMethods, AggregatesRefuseWhatTheyCannotBucket) {
  Start();
  client::Conn c = Dial();
  IngestTwoHosts(c);
  struct Case {
    std::string op;
    std::chrono::milliseconds width;
    std::string code, message;
    wire::NameMap what;
  };
  // "median" is no known operation, and 9,223,372,036,855 ms is one past the widest width. A zero
  // width and an empty operation pass the server's checks and are refused by the engine, whose
  // messages are not compared.
  const Case cases[] = {
      {"median", 1ms, "unimplemented", "metrics: an aggregate operation \"median\", which this server does not have",
       {{"op", "median"}}},
      {"sum", std::chrono::milliseconds(9'223'372'036'855), "invalid",
       "invalid request: metrics: buckets 9223372036855 milliseconds wide, past what a duration holds"},
      {"sum", 0ms, "invalid", ""},  // the engine's own refusal
      {"", 1ms, "invalid", ""},
  };
  for (const Case& t : cases) {
    wire::MetricsRange q = Range({{"__name__", "cpu"}});
    q.Op = t.op;
    q.Width = t.width;
    const wire::Error e = WireError(Stream(c, method::kMetricsAggregate, q));
    EXPECT_EQ(e.Code, t.code) << t.op << " " << t.width.count() << ": " << e.Message;
    if (!t.message.empty()) {
      EXPECT_EQ(e.Message, t.message);
    }
    EXPECT_EQ(e.What, t.what);
  }
  // The widest width that a duration holds passes to the engine.
  wire::MetricsRange q = Range({{"__name__", "cpu"}});
  q.Op = "count";
  // 9,223,372,036,854 ms, the widest bucket, is accepted.
  q.Width = std::chrono::milliseconds(9'223'372'036'854);
  EXPECT_TRUE(Stream(c, method::kMetricsAggregate, q).has_value());
}

TEST_F(MetricsMethods, ExplainCarriesTheLimitThatWouldStopTheQuery) {
  Start();
  client::Conn c = Dial();
  IngestTwoHosts(c);
  wire::MetricsRange q = Range({{"__name__", "cpu"}});
  // Two hosts match, so a bound of one series is exceeded. Explain must name the limit, the wanted
  // 2 and the bound 1 without running the query.
  q.Limits.Series = 1;
  for (const std::string op : {"", "count"}) {
    q.Op = op;
    // The count case needs a width; the read case ignores it.
    q.Width = 10ms;
    auto plan = Call<wire::MetricsPlan>(c, method::kMetricsExplain, q);
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    EXPECT_EQ(plan->Limits.Series, 1u);
    ASSERT_TRUE(plan->Stops.has_value()) << "op " << op;
    EXPECT_EQ(plan->Stops->Code, "limit");
    EXPECT_EQ(plan->Stops->What, (wire::NameMap{{"limit", "matched series"}, {"wanted", "2"}, {"bound", "1"}}));
    // The query itself then fails with the same code and details the explain foresaw.
    const wire::Error e =
        WireError(Stream(c, op.empty() ? method::kMetricsRead : method::kMetricsAggregate, q));
    EXPECT_EQ(e.Code, plan->Stops->Code) << "the query fails as its explain said";
    EXPECT_EQ(e.What, plan->Stops->What);
  }
  // Without an operation an explain is a read's: width and grouping play no part.
  wire::MetricsRange read = Range({{"__name__", "cpu"}});
  // A width too wide for a Duration, plus grouping fields, all of which a read's explain ignores.
  read.Width = std::chrono::milliseconds(9'223'372'036'855);
  read.By = std::vector<std::string>{"host"};
  read.Without = std::vector<std::string>{"zone"};
  auto plan = Call<wire::MetricsPlan>(c, method::kMetricsExplain, read);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->Series, 2u);
  EXPECT_FALSE(plan->Stops.has_value());
  // With one, the aggregate's checks apply.
  read.Op = "sum";
  EXPECT_EQ(WireError(Call<wire::MetricsPlan>(c, method::kMetricsExplain, read)).Code, "invalid");
}

TEST_F(MetricsMethods, IngestRefusalsNameTheSeriesAndStoreNothing) {
  Start();
  client::Conn c = Dial();
  // Times and values of unequal lengths do not decode.
  wire::MetricsSeries uneven = Series({{"__name__", "uneven"}}, 3);
  // Three times against two values, so the request fails to decode.
  uneven.Values.pop_back();
  const wire::Error refused = WireError(Ingest(c, {uneven}));
  EXPECT_EQ(refused.Code, "invalid");
  EXPECT_EQ(refused.Message, "invalid message: 3 times for 2 values");
  // Nothing of the refused batch was stored, so the read finds no samples.
  auto d = Stream(c, method::kMetricsRead, Range({{"__name__", "uneven"}}));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(d->items.empty());

  ASSERT_FALSE(Ingest(c, {Series({{"__name__", "jobs"}, {"queue", "mail"}}, 3, "gauge")}));
  // Ingesting the same name and labels as another kind conflicts, and the error names the series
  // by its wire labels.
  const wire::Error e = WireError(Ingest(c, {Series({{"__name__", "jobs"}, {"queue", "mail"}}, 3, "counter")}));
  EXPECT_EQ(e.Code, "conflict") << e.Message;
  EXPECT_EQ(e.What, (wire::NameMap{{"__name__", "jobs"}, {"queue", "mail"}}));

  // A label map without "__name__" is a series without a name, which the
  // engine refuses; its details hold no name either.
  const wire::Error unnamed = WireError(Ingest(c, {Series({{"zone", "x"}}, 2)}));
  EXPECT_EQ(unnamed.Code, "invalid");
  EXPECT_EQ(unnamed.What, (wire::NameMap{{"zone", "x"}}));
}

TEST_F(MetricsMethods, IngestKeepsEveryValueAndTimeBitForBit) {
  Start();
  client::Conn c = Dial();
  // These doubles are compared by their bits rather than with ==, so the check is exact even for
  // values == cannot tell apart, such as -0.0 and 0.0.
  const double kValues[] = {std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef}),
                            std::bit_cast<double>(std::uint64_t{0xfff4000000000abc}),
                            -0.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest()};
  wire::MetricsSeries edges = Series({{"__name__", "edges"}, {"host", "a"}}, std::size(kValues), "gauge");
  edges.Values.assign(std::begin(kValues), std::end(kValues));
  // Two series in one call, the other named the same with other labels.
  ASSERT_FALSE(Ingest(c, {edges, Series({{"__name__", "edges"}, {"host", "b"}}, 3)}));
  auto d = Stream(c, method::kMetricsRead, Range({{"__name__", "edges"}, {"host", "a"}}));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const std::vector<wire::MetricsSeries> got = Decoded<wire::MetricsSeries>(d->items);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Labels, edges.Labels);
  EXPECT_EQ(got[0].Times, edges.Times);
  ASSERT_EQ(got[0].Values.size(), std::size(kValues));
  for (std::size_t i = 0; i < std::size(kValues); i++)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[0].Values[i]), std::bit_cast<std::uint64_t>(kValues[i])) << i;
  auto b = Stream(c, method::kMetricsRead, Range({{"__name__", "edges"}, {"host", "b"}}));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(Decoded<wire::MetricsSeries>(b->items).at(0).Values, (std::vector<double>{0, 1, 2}));
}

TEST_F(MetricsMethods, DropsOneSeriesAndSaysWhetherItWasThere) {
  Start();
  client::Conn c = Dial();
  IngestTwoHosts(c);
  const wire::MetricsLabels a{.Labels = {{"__name__", "cpu"}, {"host", "a"}}};
  // The first drop finds the series.
  auto first = Call<wire::MetricsDropped>(c, method::kMetricsDrop, a);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, (wire::MetricsDropped{.Found = true}));
  auto again = Call<wire::MetricsDropped>(c, method::kMetricsDrop, a);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // A second drop of the same series succeeds with every field at its default: not found, and
  // nothing unreadable.
  EXPECT_EQ(*again, wire::MetricsDropped{});
  auto d = Stream(c, method::kMetricsRead, Range({{"__name__", "cpu"}}));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // Only host b's series remains for the read.
  EXPECT_EQ(Hosts(*d), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quernhold::server::testing
