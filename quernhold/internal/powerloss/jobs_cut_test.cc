// jobs under power cuts: keyed enqueues, and claims settled by Ack.
#include <chrono>
#include <map>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/powerloss/cut_test_util.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {
namespace {

using namespace std::chrono_literals;

class JobsWork final : public EngineWork<jobs::Store> {
 public:
  int ops() const override { return 30; }

  Error Maintain() override { return engine_->Maintain(ctx_).Err; }

  Error Open(const std::string& dir) override {
    if (Error err = OpenStore(dir, {.Manual = true}, [](auto& ctx, auto& s) { return jobs::Open(ctx, s); })) return err;
    auto q = jobs::OpenQueue<std::string>(ctx_, *engine_, "q", jobs::KeepDone(24h));
    if (!q) return q.error();
    queue_ = std::move(*q);
    return {};
  }

  // Two enqueues, then a claim that is acknowledged.
  Error Do(int i) override {
    if (!Settles(i)) return queue_->Enqueue(ctx_, Value(i), jobs::Key(Key(i)));
    auto job = queue_->Claim(ctx_);
    if (!job) return job.error();
    if (!*job) return Error::New("nothing to claim");
    settled_[i] = (*job)->Key;
    return (*job)->Ack(ctx_);
  }

  void Check(int acked, bool in_flight, Tally& t) override {
    std::map<std::string, bool> done;  // enqueued keys, and whether settled
    for (int i = 0; i < acked; ++i) {
      if (Settles(i)) {
        done[settled_.at(i)] = true;
      } else {
        done[Key(i)] = false;
      }
    }
    std::string maybe_new, maybe_settled;  // what the operation in flight may have done
    if (in_flight && acked < ops()) {
      if (Settles(acked)) {
        maybe_settled = settled_.contains(acked) ? settled_.at(acked) : "?";
      } else {
        maybe_new = Key(acked);
      }
    }
    for (int i = 0; i < ops(); ++i) {
      if (Settles(i)) continue;
      const std::string key = Key(i);
      auto e = queue_->Get(ctx_, key);
      if (!e) {
        t.Fault("get " + key + ": " + e.error().Text());
        continue;
      }
      const auto it = done.find(key);
      if (!*e) {
        if (it != done.end()) t.lost++;
        continue;
      }
      // A done job keeps its key, not its value.
      if ((*e)->State != jobs::State::Done && (*e)->Value != Value(i)) {
        t.torn++;
        t.Fault(Sprintf("%s: a value of %d bytes, state %d", key, (*e)->Value.size(), static_cast<int>((*e)->State)));
        continue;
      }
      if (it == done.end()) {
        if (key != maybe_new) t.Fault(key + " is there but was never enqueued before the cut");
        continue;
      }
      const jobs::State want = it->second ? jobs::State::Done : jobs::State::Waiting;
      if ((*e)->State != want && !(key == maybe_settled || maybe_settled == "?")) {
        (it->second ? t.lost : t.torn)++;
        t.Fault(Sprintf("%s: state %d", key, static_cast<int>((*e)->State)));
      }
    }
    t.checked += acked;
    CheckIntegrity("jobs.db", t);
  }

 private:
  static bool Settles(int i) { return i % 3 == 2; }
  static std::string Key(int i) { return "j" + std::to_string(i); }
  static std::string Value(int i) { return std::string(1 + (i * 977) % 3000, static_cast<char>('a' + i % 26)); }

  void Forget() override { queue_.reset(); }

  std::optional<jobs::Queue<std::string>> queue_;
  std::map<int, std::string> settled_;  // operation -> the key it settled
};

TEST(PowerCut, Jobs) {
  DriveAndReport("jobs", [] { return std::make_unique<JobsWork>(); }, 40);
}

}  // namespace
}  // namespace quernhold::internal::powerloss
