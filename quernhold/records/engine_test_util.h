// The records engine on a store with a settable clock, for the engine's
// tests: records built at the clock's time, and counts from records.db.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

  OwnedRecords recs_;
  Options opts_;
};

}  // namespace quernhold::records::testing
