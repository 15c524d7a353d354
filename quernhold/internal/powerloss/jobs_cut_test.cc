// jobs under power cuts: keyed enqueues, and claims settled by Ack. A claim
// takes the job enqueued first among those waiting; after a cut every key
// is in the state its acknowledged operations left, but for the one whose
// Ack was in flight.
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
    if (const std::string first = FirstWaiting(i); (*job)->Key != first)
      return Error::New(Sprintf("the claim took %s, not %s, enqueued first", (*job)->Key, first));
    settled_[i] = (*job)->Key;
    return (*job)->Ack(ctx_);
  }

  // Claims the two jobs first in line and acknowledges the second: a state
  // no run of the operations makes, for the check's own test.
  Error AckOutOfTurn() {
    auto first = queue_->Claim(ctx_);
    if (!first || !*first) return first ? Error::New("nothing to claim") : first.error();
    auto second = queue_->Claim(ctx_);
    if (!second || !*second) return second ? Error::New("nothing to claim") : second.error();
    return (*second)->Ack(ctx_);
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
    // What the operation in flight may have done: enqueued its key, or
    // acknowledged the job its claim returned. A claim that returned
    // nothing leaves every job as it was: a lease does not outlive its
    // process.
    std::string maybe_new, maybe_settled;
    if (in_flight && acked < ops()) {
      if (!Settles(acked)) {
        maybe_new = Key(acked);
      } else if (settled_.contains(acked)) {
        maybe_settled = settled_.at(acked);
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
      if ((*e)->State != want && !(key == maybe_settled && (*e)->State == jobs::State::Done)) {
        (it->second ? t.lost : t.torn)++;
        t.Fault(Sprintf("%s: state %d", key, static_cast<int>((*e)->State)));
      }
    }
    t.checked += acked;
    CheckIntegrity("jobs.db", t);
  }

 private:
  static bool Settles(int i) { return i % 3 == 2; }
  // The key the claim of operation i takes: the first enqueued of those no
  // earlier claim took.
  static std::string FirstWaiting(int i) {
    int claims = 0;
    for (int j = 0; j < i; ++j) claims += Settles(j);
    for (int j = 0; j < i; ++j) {
      if (Settles(j)) continue;
      if (claims-- == 0) return Key(j);
    }
    return "";
  }
  static std::string Key(int i) { return "j" + std::to_string(i); }
  static std::string Value(int i) { return std::string(1 + (i * 977) % 3000, static_cast<char>('a' + i % 26)); }

  void Forget() override { queue_.reset(); }

  std::optional<jobs::Queue<std::string>> queue_;
  std::map<int, std::string> settled_;  // operation -> the key it settled
};

TEST(PowerCut, Jobs) {
  DriveAndReport("jobs", [] { return std::make_unique<JobsWork>(); }, 40);
}

// The check judges every key while a claim is in flight that returned
// nothing: such a claim acknowledges no job, so a job done out of turn is
// a fault, not a claim's doing.
TEST(PowerCut, JobsCheckJudgesEveryKeyWhileAClaimIsInFlight) {
  testutil::TempDir tmp;
  JobsWork w;
  ASSERT_FALSE(w.Open(tmp.Join("store")));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(w.Do(i)) << i;  // j0, j1, a claim of j0, j3, j4
  ASSERT_FALSE(w.AckOutOfTurn());                            // j3 done, j1 not
  w.Close();
  ASSERT_FALSE(w.Open(tmp.Join("store")));
  Tally t;
  w.Check(5, true, t);  // operation 5, a claim, in flight
  w.Close();
  EXPECT_EQ(t.lost + t.torn, 1);
  ASSERT_EQ(t.faults.size(), 1u);
  EXPECT_EQ(t.faults[0], "j3: state 4");
}

}  // namespace

std::unique_ptr<Workload> MakeJobsWork() { return std::make_unique<JobsWork>(); }

}  // namespace quernhold::internal::powerloss
