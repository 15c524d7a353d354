// Steps: answers kept across attempts of a run, dropped when the run ends,
// refused without a held lease or with a bad name or answer.
#include <gtest/gtest.h>

#include <string>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
using StepsTest = testing::JobsFixture;

TEST_F(StepsTest, AnswerSurvivesARetryAndGoesWithTheRun) {
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "q");
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Enqueue(ctx_, "v", Key("k"), Every(1h)));
  clock_.Advance(2h);
  auto job = q->Claim(ctx_);
  ASSERT_TRUE(job && *job);
  ASSERT_FALSE((*job)->Keep(ctx_, "fetch", " {\"a\": 1} "));
  ASSERT_FALSE((*job)->Keep(ctx_, "fetch", "{\"a\":2}"));
  auto none = (*job)->Kept(ctx_, "never");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_FALSE((*job)->Retry(ctx_, Errorf("later"), After(0s)));

  auto next = q->Claim(ctx_);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->Attempt, 2);
  auto kept = (*next)->Kept(ctx_, "fetch");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value_or(""), "{\"a\":2}");
  ASSERT_FALSE((*next)->Ack(ctx_));
  EXPECT_TRUE(Is((*next)->Keep(ctx_, "fetch", "1"), ErrStateChanged));

  clock_.Advance(2h);
  auto run2 = q->Claim(ctx_);
  ASSERT_TRUE(run2 && *run2);
  auto gone = (*run2)->Kept(ctx_, "fetch");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  const struct {
    std::string name;
    std::string answer;
    const Error& is;
  } cases[] = {
      {std::string(257, 'n'), "1", ErrInvalidRequest},
      {"", "1", ErrInvalidRequest},
      {"\xff", "1", ErrInvalidRequest},
      {"s", "{", ErrInvalidRequest},
      {"s", "\"" + std::string(1'048'575, 'x') + "\"", ErrResourceLimit},
  };
  for (const auto& c : cases) EXPECT_TRUE(Is((*run2)->Keep(ctx_, c.name, c.answer), c.is)) << c.name.size();
  EXPECT_TRUE(Is(Job<std::string>().Keep(ctx_, "s", "1"), ErrInvalidRequest));

  // A lease taken by another claim: nothing is written.
  ASSERT_FALSE(Exec("update _quernhold_jobs_leases set token = token + 1"));
  Error lost = (*run2)->Keep(ctx_, "s", "1");
  EXPECT_TRUE(Is(lost, ErrStateChanged)) << lost.Text();
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_steps"), 0);
}

// A repeating job counts its attempts from 0 again on each run, so the
// holder of a lease that ended and was taken over carries the attempt of a
// later run's lease: its Keep must not land in that run.
TEST_F(StepsTest, AStepOfALeaseTakenOverLandsNowhere) {
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "q", Lease(1min));
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Enqueue(ctx_, "v", Key("k"), Every(1h)));
  clock_.Advance(1h);
  auto a = q->Claim(ctx_);
  ASSERT_TRUE(a && *a);
  clock_.Advance(2min);
  auto b = q->Claim(ctx_);
  ASSERT_TRUE(b && *b);
  ASSERT_FALSE((*b)->Ack(ctx_));
  clock_.Advance(1h);
  auto c = q->Claim(ctx_);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Attempt, (*a)->Attempt);

  Error lost = (*a)->Keep(ctx_, "fetch", "{\"from\":\"a\"}");
  EXPECT_TRUE(Is(lost, ErrStateChanged)) << lost.Text();
  auto kept = (*c)->Kept(ctx_, "fetch");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
}

}  // namespace
}  // namespace quernhold::jobs
