// records under power cuts: appended batches, and maintenance passes that
// seal the heads into segments.
#include <chrono>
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

  // Three appends, then a maintenance pass once the heads are old enough
  // to seal.
  Error Do(int i) override {
    if (i % 4 == 3) {
      clock_.Advance(2min);
      records::Maintained counts;
      return engine_->Maintain(ctx_, counts);
    }
    std::vector<std::string> names, bodies;
    for (int j = 0; j < kPerBatch; ++j) {
      names.push_back(Name(i, j));
      bodies.push_back(std::string(1 + (i * 131 + j * 17) % 600, static_cast<char>('a' + (i + j) % 26)));
    }
    std::vector<records::Record> batch;
    for (int j = 0; j < kPerBatch; ++j) {
      batch.push_back({.At = clock_.Now().Add(Duration(std::chrono::milliseconds(j))),
                       .Stream = j % 2 ? "app" : "audit", .Name = names[j], .Body = std::string_view(bodies[j])});
    }
    return engine_->Append(ctx_, batch);
  }

  void Check(int acked, bool in_flight, Tally& t) override {
    t.checked += acked;
    CheckIntegrity("records.db", t);
    std::map<std::string, int> got;  // name -> times found
    records::Query q{.Limit = 10000};
    for (;;) {
      auto page = engine_->Scan(ctx_, q);
      if (!page) {
        t.Fault("scan: " + page.error().Text());
        return;
      }
      for (const auto& r : page->Records) got[std::string(r.Name)]++;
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
        if (it->second != 1) t.Fault(Sprintf("%s: found %d times", it->first, it->second));
        got.erase(it);
      }
      if (found == kPerBatch || (found == 0 && i == acked)) continue;
      (found == 0 ? t.lost : t.torn)++;  // a batch gone, or in part
    }
    for (const auto& [name, n] : got) t.Fault(name + ": no append wrote it");
  }

 private:
  static std::string Name(int i, int j) { return Sprintf("op%d.%d", i, j); }

  SettableClock clock_{Time::UnixMilli(1'700'000'000'000)};
};

TEST(PowerCut, Records) {
  DriveAndReport("records", [] { return std::make_unique<RecordsWork>(); }, 40);
}

}  // namespace
}  // namespace quernhold::internal::powerloss
