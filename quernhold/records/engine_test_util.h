// The records engine on a store with a settable clock, for the engine's
// tests: records built at the clock's time, and counts from records.db.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quernhold/internal/sqlite/row.h"

#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/records.h"
#include "quernhold/records/state.h"

namespace quernhold::records::testing {

class RecordsFixture : public internal::testutil::EngineFixture<Store> {
 protected:
  RecordsFixture() : EngineFixture("records.db") {}
  void SetUp() override { Reopen(); }

  // Reopens the store (manual: no background work) and the engine.
  void Reopen(Options opts = {}, ::quernhold::Options store = {}) {
    opts_ = opts;
    store.Clock = clock_.AsClock();
    store.Manual = true;
    OpenAll(std::move(store), [&](auto& ctx, auto& s) { return Open(ctx, s, opts_); });
  }
  detail::State& state() { return *engine_->state(); }

  // Unix nanoseconds of the clock now, plus d.
  std::int64_t At(Duration d = Duration::zero()) const { return UnixNanos(clock_.Now().Add(d)); }
  // A record of stream at the clock's time plus d.
  Record& Add(std::string_view stream, std::string name, Duration d = Duration::zero()) {
    Record& r = recs_.Add(At(d), std::move(name));
    r.Stream = recs_.Text(std::string(stream));
    return r;
  }
  std::vector<Record>& Batch() { return recs_.records; }
  void ClearBatch() { recs_.records.clear(); }
  Error AppendBatch() {
    Error err = engine_->Append(ctx_, recs_.records);
    ClearBatch();
    return err;
  }

  // The records a segment holds, read through the column format, as
  // "name@nanos" in stored order.
  std::vector<std::string> SegmentRecords(std::int64_t id) {
    std::string body;
    std::vector<std::string> blocks;
    Error err = state().file().View(ctx_, [&](internal::sqlite::Tx& tx) -> Error {
      std::int64_t first = 0, last = 0;
      auto row = internal::sqlite::QueryRow(ctx_, tx, "select body, first_block, last_block from segments where id = ?",
                                            {id});
      if (Error e = row.Scan(body, first, last)) return e;
      auto rows = tx.QueryContext(ctx_, "select body from blocks where id between ? and ? order by id", {first, last});
      if (!rows) return rows.error();
      return internal::sqlite::EachRow(*rows, "blocks", [&](internal::sqlite::Rows& r) -> Error {
        blocks.emplace_back();
        return r.Scan(blocks.back());
      });
    });
    EXPECT_FALSE(err) << err.Text();
    Decoder dec(*state().coders.unpack);
    auto schema = ParseSchema(dec, body);
    EXPECT_TRUE(schema) << schema.error().Text();
    if (!schema) return {};
    std::vector<std::string> out;
    for (const std::string& b : blocks) {
      auto opened = OpenBlock(dec, *schema, b);
      EXPECT_TRUE(opened) << opened.error().Text();
      if (!opened) return out;
      auto set = opened->Records();
      EXPECT_TRUE(set);
      for (const Record& r : set->records()) out.push_back(std::string(r.Name) + "@" + std::to_string(UnixNanos(r.At)));
    }
    return out;
  }

  OwnedRecords recs_;
  Options opts_;
};

}  // namespace quernhold::records::testing
