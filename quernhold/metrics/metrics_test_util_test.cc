// The readers and batch helpers of metrics_test_util.h (no tests of its own).
#include "quernhold/metrics/metrics_test_util.h"

#include <random>

#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/metrics/group_rows.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/labels.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {

namespace sq = internal::sqlite;

// Times run from, from + step, up to from + (n-1)*step, and every sample gets the same value; for
// example, Spaced(0, 1000, 3) gives times 0, 1000 and 2000, each with value 1.
std::vector<Sample> Spaced(std::int64_t from, std::int64_t step, std::size_t n, double value) {
  std::vector<Sample> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({from + static_cast<std::int64_t>(i) * step, value});
  return out;
}

// The series descriptor is built from name, kind and labels in that order. An empty kind is passed
// through unchanged.
Batch Make(std::string name, std::vector<Sample> samples, Labels labels, std::string kind) {
  return Batch{{std::move(name), std::move(kind), std::move(labels)}, std::move(samples)};
}

// The generator is seeded with from, so the same arguments always give the same values. The values
// are whole numbers from 0 to 99'999, taken from the stream in sample order.
std::vector<Sample> Varied(std::int64_t from, std::int64_t step, std::size_t n) {
  std::vector<Sample> out;
  std::mt19937_64 rng(static_cast<std::uint64_t>(from));
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({from + step * static_cast<std::int64_t>(i), static_cast<double>(rng() % 100'000)});
  return out;
}

// The group rows are read in start order and kept first. Each group is opened only after the row
// loop has finished, using the same reader and the state's metadata. Any error is recorded as a
// test failure, and the groups opened up to that point are returned.
std::vector<blockGroup> GroupsOf(Store& m, std::int64_t series_id) {
  detail::State& s = *m.state();
  std::vector<blockGroup> out;
  Context ctx;
  Error err = s.file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    std::vector<groupRow> rows;
    auto q = r.QueryContext(ctx, "select start_ts,end_ts,directory,clock_id from groups where series_id=? order by start_ts",
                            {series_id});
    if (!q) return q.error();
    if (Error e = sq::EachRow(*q, "groups", [&](sq::Rows& row) {
          groupRow g;
          Error se = row.Scan(g.start, g.end, g.data, g.clockID);
          rows.push_back(std::move(g));
          return se;
        }))
      return e;
    for (const groupRow& row : rows) {
      auto g = openGroup(ctx, r, series_id, row, *s.metadata);
      if (!g) return g.error();
      out.push_back(std::move(*g));
    }
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Groups are fetched in a view of their own, before this one. Live sealed blocks come first, in
// group start order, and the head's points are appended after them. Nothing is sorted or
// deduplicated here, so the time order is whatever the engine stored.
std::vector<Sample> StoredSamples(Store& m, std::int64_t series_id) {
  detail::State& s = *m.state();
  const std::vector<blockGroup> groups = GroupsOf(m, series_id);
  std::vector<Sample> out;
  Context ctx;
  Error err = s.file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    for (const blockGroup& g : groups)
      for (std::size_t i = 0; i < g.blocks.size(); ++i) {
        if (!g.isLive(i)) continue;
        storedBlock b = g.blocks[i];
        // An external block's body lives in the payloads table. It is loaded by the block's
        // payload id into the copy b before decoding.
        if (g.isExternal(i))
          if (Error e = sq::QueryRow(ctx, r, "select body from payloads where id=?", {b.payload}).Scan(b.body))
            return e;
        auto samples = decodeBlock(b, s.codecs());
        if (!samples) return samples.error();
        out.insert(out.end(), samples->begin(), samples->end());
      }
    auto head = mutablePoints(ctx, *s.decoder, r, series_id);
    if (!head) return head.error();
    out.insert(out.end(), head->begin(), head->end());
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

std::vector<Sample> HeadSamples(Store& m, std::int64_t series_id) {
  detail::State& s = *m.state();
  std::vector<Sample> out;
  Context ctx;
  Error err = s.file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    auto head = mutablePoints(ctx, *s.decoder, r, series_id);
    if (!head) return head.error();
    out = std::move(*head);
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// The lookup keys the series the way the code derives the identity: keptLabels filters the labels
// for the name, canonicalLabels orders them, and seriesIdentity of the canonical text is matched
// against series.identity. When no row matches, id stays 0 and no failure is recorded.
std::int64_t SeriesID(Store& m, const std::string& name, const Labels& labels) {
  auto kept = keptLabels(name, labels);
  EXPECT_TRUE(kept);
  auto set = canonicalLabels(*kept, false);
  EXPECT_TRUE(set);
  std::int64_t id = 0;
  Context ctx;
  Error err = m.state()->file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    Error e = sq::QueryRow(ctx, r, "select id from series where identity=?", {seriesIdentity(set->text)}).Scan(id);
    return Is(e, sq::ErrNoRows) ? Error() : e;
  });
  EXPECT_FALSE(err) << err.Text();
  return id;
}

// Only the first column of the first row is scanned. When the query returns no row, nullopt is
// returned.
std::optional<std::string> BlobIn(Store& m, const std::string& sql) {
  std::optional<std::string> out;
  Context ctx;
  Error err = m.state()->file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    Error e = sq::QueryRow(ctx, r, sql).Scan(out);
    return Is(e, sq::ErrNoRows) ? Error() : e;
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

}  // namespace quernhold::metrics
