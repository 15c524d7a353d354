// records under power cuts: appended batches, and maintenance passes that
// seal the heads into segments. Every record is read back whole: its time,
// stream and body as appended.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/powerloss/cut_test_util.h"
#include "quernhold/records/records.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {
namespace {

using namespace std::chrono_literals;

constexpr int kPerBatch = 30;

class RecordsWork final : public EngineWork<records::Store> {
 public:
  int ops() const override { return 24; }

  Error Maintain() override { return engine_->Maintain(ctx_); }

  Error Open(const std::string& dir) override {
    return OpenStore(dir, {.Manual = true, .Clock = clock_.AsClock()},
                     [](auto& ctx, auto& s) { return records::Open(ctx, s, {.SealAge = 1min}); });
  }

  // The maintenance passes; an append would add its records twice.
  bool Repeats(int i) const override { return i % 4 == 3; }

  // Three appends, then a maintenance pass once the heads are old enough
  // to seal.
  Error Do(int i) override {
    if (i % 4 == 3) {
      clock_.Advance(2min);
      records::Maintained counts;
      return engine_->Maintain(ctx_, counts);
    }
    return AppendBatch(i, false);
  }

  // Appends batch i with bodies other than its own: a state no run of the
  // operations makes, for the check's own test.
  Error AppendAltered(int i) { return AppendBatch(i, true); }

  void Check(int acked, bool in_flight, Tally& t) override {
    t.checked += acked;
    CheckIntegrity("records.db", t);
    struct Seen {
      int times = 0;
      bool whole = true;  // each time as appended
    };
    std::map<std::string, Seen> got;  // by name
    records::Query q{.Limit = 10000};
    for (;;) {
      auto page = engine_->Scan(ctx_, q);
      if (!page) {
        t.Fault("scan: " + page.error().Text());
        return;
      }
      for (const auto& r : page->Records) {
        Seen& seen = got[std::string(r.Name)];
        seen.times++;
        int i = 0, j = 0;
        if (std::sscanf(std::string(r.Name).c_str(), "op%d.%d", &i, &j) != 2 || i < 0 || i >= ops() || j < 0 ||
            j >= kPerBatch) {
          continue;  // not a name any append wrote: reported below
        }
        seen.whole = seen.whole && r.At == At(i, j) && r.Stream == Stream(j) && r.Body &&
                     *r.Body == Body(i, j) && !r.Level;
      }
      if (!page->More) break;
      q = page->Next;
    }
    for (int i = 0; i < acked + (in_flight ? 1 : 0) && i < ops(); ++i) {
      if (i % 4 == 3) continue;
      int found = 0;
      for (int j = 0; j < kPerBatch; ++j) {
        auto it = got.find(Name(i, j));
        if (it == got.end()) continue;
        found++;
        if (it->second.times != 1) t.Fault(Sprintf("%s: found %d times", it->first, it->second.times));
        if (!it->second.whole) {
          t.torn++;
          t.Fault(it->first + ": not as appended");
        }
        got.erase(it);
      }
      if (found == kPerBatch || (found == 0 && i == acked)) continue;
      (found == 0 ? t.lost : t.torn)++;  // a batch gone, or in part
    }
    for (const auto& [name, seen] : got) t.Fault(name + ": no append wrote it");
  }

 private:
  static std::string Name(int i, int j) { return Sprintf("op%d.%d", i, j); }
  static std::string Body(int i, int j) {
    return std::string(1 + (i * 131 + j * 17) % 600, static_cast<char>('a' + (i + j) % 26));
  }
  static std::string_view Stream(int j) { return j % 2 ? "app" : "audit"; }
  // Batch i is appended after i / 4 maintenance passes, each 2 minutes on.
  static Time At(int i, int j) { return Time::UnixMilli(kStart + (i / 4) * 120'000 + j); }

  Error AppendBatch(int i, bool altered) {
    std::vector<std::string> names, bodies;
    for (int j = 0; j < kPerBatch; ++j) {
      names.push_back(Name(i, j));
      bodies.push_back(altered ? Body(i, j) + "!" : Body(i, j));
    }
    std::vector<records::Record> batch;
    for (int j = 0; j < kPerBatch; ++j)
      batch.push_back({.At = At(i, j), .Stream = Stream(j), .Name = names[j], .Body = std::string_view(bodies[j])});
    return engine_->Append(ctx_, batch);
  }

  static constexpr std::int64_t kStart = 1'700'000'000'000;
  SettableClock clock_{Time::UnixMilli(kStart)};
};

TEST(PowerCut, Records) {
  DriveAndReport("records", [] { return std::make_unique<RecordsWork>(); }, 40);
}

// The check reads bodies, not only names: a batch with every name right and
// every body wrong is a fault.
TEST(PowerCut, RecordsCheckReadsEveryBody) {
  testutil::TempDir tmp;
  RecordsWork w;
  ASSERT_FALSE(w.Open(tmp.Join("store")));
  ASSERT_FALSE(w.Do(0));
  ASSERT_FALSE(w.AppendAltered(1));
  w.Close();
  ASSERT_FALSE(w.Open(tmp.Join("store")));
  Tally t;
  w.Check(2, false, t);
  w.Close();
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.torn, kPerBatch);
  ASSERT_FALSE(t.faults.empty());
  EXPECT_EQ(t.faults[0], "op1.0: not as appended");
}

}  // namespace

std::unique_ptr<Workload> MakeRecordsWork() { return std::make_unique<RecordsWork>(); }

}  // namespace quernhold::internal::powerloss
