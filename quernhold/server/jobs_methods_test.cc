// The job queue methods through the client: open, enqueue batches, update,
// cancel, get, claim and settle, scan, watch, steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/jobs_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;

// Each test starts the server, dials one connection and opens the queue "mail" with a 60,000 ms
// lease. Fixture SetUp runs first, then Start, then Dial, because the open needs a live
// connection.
class JobsMethods : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    Start();
    c_ = Dial();
    q_ = OpenHandle(c_, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .Lease = 60'000ms});
  }
  // Returns the Result unchecked, so a caller who writes Get(k)->Found relies on the get having
  // succeeded.
  Result<wire::JobsEntry> Get(const std::string& key) {
    return Ask<wire::JobsEntry>(c_, m::kJobsGet, wire::JobsKey{.Handle = q_, .Key = key});
  }
  // Records a failed claim but still returns a default-constructed JobsHeld, so a loop of claims
  // keeps going and the failure shows up as a test error.
  wire::JobsHeld Claim() {
    auto h = Ask<wire::JobsHeld>(c_, m::kJobsClaim, wire::JobsLease{.Handle = q_});
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    return h ? *h : wire::JobsHeld{};
  }
  // The settle answers with one Errors slot per outcome, in the order sent; an empty slot means
  // that outcome applied.
  wire::JobsSettled Settle(std::vector<wire::JobsOutcome> outcomes) {
    auto s = Ask<wire::JobsSettled>(c_, m::kJobsSettle, wire::JobsOutcomes{std::move(outcomes)});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : wire::JobsSettled{};
  }
  client::Conn c_;
  // Zero until SetUp opens "mail"; every helper addresses the queue through this handle.
  std::uint64_t q_ = 0;
};

// A must-exist open (a reader's, such as an agent's) makes no queue.
TEST_F(JobsMethods, AMustExistOpenMakesNoQueue) {
  // A must-exist open of a name the store lacks is refused rather than creating the queue.
  wire::Error e = Refused(c_, m::kJobsOpen, wire::JobsQueue{.Name = "later", .MustExist = true});
  EXPECT_EQ(e.Message, "invalid request: jobs: no queue \"later\" in this store");
  // "mail" exists, yet a must-exist open that also names a schedule is still refused.
  EXPECT_EQ(Refused(c_, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .Schedule = wire::Repeat{.Every = 60'000ms},
                                                      .MustExist = true}).Message,
            "invalid request: jobs: a must-exist open takes a queue, not a schedule");
  // The refusal left the name free: it opens later as a schedule.
  EXPECT_NE(OpenHandle(c_, m::kJobsOpen, wire::JobsQueue{.Name = "later", .Schedule = wire::Repeat{.Every = 60'000ms}}), 0u);
  // The queue as the server has it open, whatever options the open names.
  const std::uint64_t q = OpenHandle(c_, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .MustExist = true});
  // The job is written through q_ and read through q, so both handles reach the one queue "mail":
  // the must-exist open found the existing queue.
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsEnqueue, wire::JobsBatch{.Handle = q_, .Jobs = {{.Value = "1", .Key = "a"}}}));
  auto got = Ask<wire::JobsEntry>(c_, m::kJobsGet, wire::JobsKey{.Handle = q, .Key = "a"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->Found);
}

TEST_F(JobsMethods, AnEnqueueBatchWritesAllOrNothing) {
  // An empty batch succeeds and writes nothing.
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsEnqueue, wire::JobsBatch{.Handle = q_}).has_value()) << "an empty batch";
  // What["call"] holds the index of the failing job, counted from 0.
  wire::Error one = Refused(c_, m::kJobsEnqueue, wire::JobsBatch{.Handle = q_, .Jobs = {{.Value = "not json"}}});
  EXPECT_EQ(one.What["call"], "0");
  EXPECT_EQ(one.Message, "call 0 of the batch: invalid request: jobs: a job's value is JSON");
  wire::Error second = Refused(c_, m::kJobsEnqueue,
                               wire::JobsBatch{.Handle = q_,
                                               .Jobs = {{.Value = "1", .Key = "a"},
                                                        {.Value = "2", .Key = "b", .Repeat = wire::Repeat{}},
                                                        {.Value = "3", .Key = "c"}}});
  EXPECT_EQ(second.What["call"], "1");
  EXPECT_NE(second.Message.find("a repeat is a cron expression or every so many milliseconds"), std::string::npos);
  EXPECT_FALSE(Get("a")->Found) << "a failed batch wrote a job";
  // " [2] " with surrounding spaces is accepted as JSON. Job "b" is delayed by 3,600,000 ms, one
  // hour.
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsEnqueue,
                               wire::JobsBatch{.Handle = q_, .Jobs = {{.Value = "{\"to\":1}", .Key = "a"},
                                                                      {.Value = " [2] ", .Key = "b", .After = 3'600'000ms}}})
                  .has_value());
  auto a = Get("a");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE(a->Found);
  EXPECT_EQ(a->Value, "{\"to\":1}");
  EXPECT_EQ(a->State, 1u);
  // Update keeps the key as the job to change, never as an option.
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsUpdate, wire::JobsChange{.Handle = q_, .Job = {.Value = "7", .Key = "b"}})
                  .has_value());
  // The update replaced b's value in place, and b still waits out its hour.
  EXPECT_EQ(Get("b")->Value, "7");
  // The first cancel finds b and reports it found; the second finds nothing to cancel.
  EXPECT_TRUE(Ask<wire::JobsEntry>(c_, m::kJobsCancel, wire::JobsKey{.Handle = q_, .Key = "b"})->Found);
  EXPECT_FALSE(Ask<wire::JobsEntry>(c_, m::kJobsCancel, wire::JobsKey{.Handle = q_, .Key = "b"})->Found);
  EXPECT_FALSE(Get("b")->Found);
  // A schedule takes no enqueue.
  const std::uint64_t s = OpenHandle(c_, m::kJobsOpen, wire::JobsQueue{.Name = "nightly", .Schedule = wire::Repeat{.Every = 3'600'000ms}});
  EXPECT_EQ(Refused(c_, m::kJobsEnqueue, wire::JobsBatch{.Handle = s, .Jobs = {{.Value = "1"}}}).Message,
            "invalid request: jobs: \"nightly\" is a schedule, whose one job enqueue does not take");
  // A schedule's one job is keyed by the schedule's name, and its value is "{}".
  auto nightly = Ask<wire::JobsEntry>(c_, m::kJobsGet, wire::JobsKey{.Handle = s, .Key = "nightly"});
  ASSERT_TRUE(nightly.has_value()) << nightly.error().Text();
  EXPECT_EQ(nightly->Value, "{}");
  // Each case pairs a bad repeat with a fragment its refusal message must contain.
  struct Case {
    wire::Repeat repeat;
    const char* text;
  };
  // The three cases are a cron without a zone, an unknown zone, and a cron together with an Every.
  for (const Case& c : {Case{{.Cron = "0 3 * * *"}, "a cron repeat names its zone"},
                        Case{{.Cron = "0 3 * * *", .Zone = "Nowhere/City"}, "a repeat's zone: "},
                        Case{{.Cron = "0 3 * * *", .Zone = "UTC", .Every = 60'000ms}, "a repeat is a cron expression"}}) {
    wire::Error e = Refused(c_, m::kJobsOpen, wire::JobsQueue{.Name = "other", .Schedule = c.repeat});
    EXPECT_EQ(e.Code, "invalid");
    EXPECT_NE(e.Message.find(c.text), std::string::npos) << e.Message;
  }
}

// Five jobs are each claimed once; the 60,000 ms lease keeps them held, so a sixth claim finds
// nothing.
TEST_F(JobsMethods, ClaimedJobsSettleEachOutcomeOnItsOwn) {
  for (const char* k : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsEnqueue, wire::JobsBatch{.Handle = q_, .Jobs = {{.Value = "1", .Key = k}}})
                    .has_value());
  std::vector<wire::JobsHeld> held;
  for (int i = 0; i < 5; i++) held.push_back(Claim());
  EXPECT_FALSE(Claim().Found) << "nothing is due";
  for (const auto& h : held) ASSERT_TRUE(h.Found);

  // Steps: kept for the held job, looked up again; step carries no answer.
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsKeep, wire::JobsAnswer{.Job = held[0].Job, .Name = "charge", .Answer = "{\"id\":9}"})
                  .has_value());
  // Step sent without an Answer looks up the answer Keep stored under "charge" for held[0].
  auto kept = Ask<wire::JobsKept>(c_, m::kJobsStep, wire::JobsAnswer{.Job = held[0].Job, .Name = "charge"});
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_TRUE(kept->Found);
  EXPECT_EQ(kept->Answer, "{\"id\":9}");
  // The message concerns the Answer on a step, not the handle 999 that was never claimed.
  EXPECT_EQ(Refused(c_, m::kJobsStep, wire::JobsAnswer{.Job = 999, .Name = "x", .Answer = "1"}).Message,
            "invalid request: jobs: jobs.step looks a step up and carries no answer; jobs.keep keeps one");

  // Progress: published, the handle kept.
  wire::JobsSettled p = Settle({{.Job = held[1].Job, .How = 6, .Progress = "{\"done\":50}"},
                                {.Job = held[1].Job, .How = 6, .Progress = ""}});
  // The outcomes of one settle apply independently: the first progress is accepted and the empty
  // one is refused.
  EXPECT_FALSE(p.Errors[0].has_value());
  ASSERT_TRUE(p.Errors[1].has_value());
  EXPECT_EQ(p.Errors[1]->Message, "invalid request: jobs: a progress of 0 bytes that are not JSON");
  // The stored progress is the accepted report, unchanged by the refused one.
  EXPECT_EQ(Get(held[1].Key)->Progress, "{\"done\":50}");

  // How codes: 1 ack, 2 retry, 3 fail, 4 snooze, 5 extend, 6 progress. Handle 99 was never
  // claimed, and 9 is out of range.
  wire::JobsSettled s = Settle({{.Job = held[0].Job, .How = 1},
                                {.Job = 99, .How = 1},
                                {.Job = held[1].Job, .How = 2, .After = 0ms},
                                {.Job = held[2].Job, .How = 3, .Err = "bad address"},
                                {.Job = held[3].Job, .How = 4},
                                {.Job = held[4].Job, .How = 5, .After = 120'000ms},
                                {.Job = held[4].Job, .How = 9}});
  // There are seven slots for seven outcomes, even where two outcomes name the same held[4].
  ASSERT_EQ(s.Errors.size(), 7u);
  EXPECT_FALSE(s.Errors[0].has_value());
  ASSERT_TRUE(s.Errors[1].has_value());
  EXPECT_EQ(s.Errors[1]->Message, "invalid request: no handle 99 is open on this connection");
  EXPECT_FALSE(s.Errors[2].has_value());
  EXPECT_FALSE(s.Errors[3].has_value());
  // held[3]'s snooze names neither After nor At, so it fails.
  ASSERT_TRUE(s.Errors[4].has_value()) << "a snooze needs a time";
  EXPECT_FALSE(s.Errors[5].has_value());
  ASSERT_TRUE(s.Errors[6].has_value());
  EXPECT_EQ(s.Errors[6]->Message, "invalid request: jobs: an outcome 9, not 1 to 6");

  EXPECT_FALSE(Get(held[0].Key)->Found) << "acknowledged";
  EXPECT_EQ(Get(held[1].Key)->State, 1u) << "retried: waiting again";
  auto failed = Get(held[2].Key);
  EXPECT_EQ(failed->State, 3u);
  EXPECT_EQ(failed->Err, "bad address");
  // Handles: gone after 1 to 4, kept after a failure, 5 and 6.
  wire::JobsSettled again = Settle({{.Job = held[0].Job, .How = 1}, {.Job = held[3].Job, .How = 1}, {.Job = held[4].Job, .How = 1}});
  EXPECT_TRUE(again.Errors[0].has_value());
  EXPECT_FALSE(again.Errors[1].has_value());
  EXPECT_FALSE(again.Errors[2].has_value());
}

// A settle of many outcomes answers each of them, on no more threads than
// the connection's bound, which it gives back.
TEST_F(JobsMethods, ALargeSettleAnswersEveryOutcomeWithinItsBound) {
  wire::JobsOutcomes many;
  // The handles, from 1,000,000 up, were never opened, so every outcome must come back with an
  // error of its own.
  for (int i = 0; i < 5000; i++) many.Outcomes.push_back({.Job = 1'000'000 + static_cast<std::uint64_t>(i), .How = 1});
  auto s = Ask<wire::JobsSettled>(c_, m::kJobsSettle, many);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_EQ(s->Errors.size(), 5000u);
  for (const auto& e : s->Errors) ASSERT_TRUE(e.has_value());
  // Each session's settling count is back to zero once the settle has answered.
  for (const auto& session : server_->state().Sessions()) EXPECT_EQ(session->settling.load(), 0);
}

TEST_F(JobsMethods, ScanPagesAndWatchFollowsAJobToItsEnd) {
  wire::JobsBatch batch{.Handle = q_};
  // The keys k000 to k119 are zero-padded, so their order as text matches their numbers.
  for (int i = 0; i < 120; i++) batch.Jobs.push_back({.Value = "0", .Key = Sprintf("k%03d", i)});
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsEnqueue, batch).has_value());
  // With no Limit given, the first page holds 100 items. The trailer carries More and an After
  // cursor for the next page.
  Streamed first = Stream(c_, m::kJobsScan, wire::JobsQuery{.Handle = q_});
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.items.size(), 100u);
  wire::JobsEntry e;
  ASSERT_FALSE(e.Decode(first.items[0]));
  // A scan item carries its Key but reports Found false.
  EXPECT_FALSE(e.Found);
  EXPECT_EQ(e.Key, "k000");
  wire::JobsPage page;
  ASSERT_FALSE(page.Decode(first.trailer));
  EXPECT_TRUE(page.More);
  // Scanning from the first page's cursor returns the remaining 20 of 120.
  Streamed rest = Stream(c_, m::kJobsScan, wire::JobsQuery{.Handle = q_, .After = page.After});
  ASSERT_FALSE(rest.err);
  EXPECT_EQ(rest.items.size(), 20u);
  // No job has failed, so the failed scan succeeds with no items.
  Streamed failed = Stream(c_, m::kJobsScan, wire::JobsQuery{.Handle = q_, .State = 7});
  EXPECT_FALSE(failed.err) << "a state above 3 scans failed jobs";
  EXPECT_TRUE(failed.items.empty());
  // A Limit of 5000 is refused as invalid instead of being clamped.
  EXPECT_EQ(WireError(Stream(c_, m::kJobsScan, wire::JobsQuery{.Handle = q_, .Limit = 5000}).err).Code, "invalid");

  // A watch of no job: the begin and the trailer.
  Streamed none = Stream(c_, m::kJobsWatch, wire::JobsKey{.Handle = q_, .Key = "nobody"});
  // Watching a key that does not exist is not an error: there are no items, only the begin and the
  // trailer.
  EXPECT_FALSE(none.err) << none.err.Text();
  EXPECT_TRUE(none.items.empty());
  // A watched job that is cancelled ends the watch with its last state.
  auto st = c_.Open(Context(), m::kJobsWatch, wire::JobsKey{.Handle = q_, .Key = "k000"}, true);
  ASSERT_TRUE(st.has_value());
  // The begin response must be read before any item.
  ASSERT_TRUE(st->Response(Context()).has_value());
  // The first item shows the job as it stands now: found and waiting, state 1.
  auto seen = st->Next(Context());
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(e.Decode(seen->body));
  EXPECT_TRUE(e.Found);
  EXPECT_EQ(e.State, 1u);
  ASSERT_TRUE(Ask<wire::JobsEntry>(c_, m::kJobsCancel, wire::JobsKey{.Handle = q_, .Key = "k000"}).has_value());
  // Drain until the trailer. e keeps the last item decoded before it, so after the loop it holds
  // the job's final state.
  for (;;) {
    auto next = st->Next(Context());
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    if (next->last) break;
    ASSERT_FALSE(e.Decode(next->body));
  }
  // State 5 is a cancelled job.
  EXPECT_EQ(e.State, 5u) << "the last item shows the job cancelled";
}

}  // namespace
}  // namespace quernhold::server::testing
