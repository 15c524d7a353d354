// Remote job work through the client: a work stream's offers and every
// outcome the client sends back, a worker that goes away, a refused
// outcome, and the bounds of the workers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/wire/jobs_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;

std::string Body(const wire::JobsOutcome& o) {
  std::string b;
  o.Append(b);
  return b;
}

class RemoteWork : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    Start();
    c_ = Dial();
    q_ = OpenHandle(c_, m::kJobsOpen, wire::JobsQueue{.Name = "work", .Lease = 60'000ms});
  }
  void Enqueue(const std::string& key) {
    ASSERT_TRUE(Ask<wire::Empty>(c_, m::kJobsEnqueue, wire::JobsBatch{.Handle = q_, .Jobs = {{.Value = "1", .Key = key}}})
                    .has_value());
  }
  wire::JobsEntry Get(const std::string& key) {
    auto e = Ask<wire::JobsEntry>(c_, m::kJobsGet, wire::JobsKey{.Handle = q_, .Key = key});
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    return e ? *e : wire::JobsEntry{};
  }
  client::Stream Work(wire::JobsWorkers w) {
    w.Handle = q_;
    auto st = c_.Open(Context(), m::kJobsWork, w, false);
    EXPECT_TRUE(st.has_value());
    auto begin = st->Response(Context());
    EXPECT_TRUE(begin.has_value()) << begin.error().Text();
    return std::move(*st);
  }
  wire::JobsHeld Offer(client::Stream& st) {
    auto item = st.Next(Context());
    EXPECT_TRUE(item.has_value()) << item.error().Text();
    wire::JobsHeld h;
    if (item) {
      EXPECT_FALSE(item->last);
      EXPECT_FALSE(h.Decode(item->body));
    }
    return h;
  }
  client::Conn c_;
  std::uint64_t q_ = 0;
};

TEST_F(RemoteWork, EveryOutcomeSettlesItsJob) {
  for (const char* k : {"a", "b", "c", "d"}) Enqueue(k);
  client::Stream st = Work({.Workers = 1});
  std::map<std::string, std::uint64_t> handles;
  for (int i = 0; i < 4; i++) {
    wire::JobsHeld h = Offer(st);
    ASSERT_TRUE(h.Found);
    EXPECT_EQ(h.Value, "1");
    EXPECT_EQ(h.Attempt, 1u);
    handles[h.Key] = h.Job;
    if (h.Key == "a") {
      // A job handed over settles on its stream, not through settle.
      auto s = Ask<wire::JobsSettled>(c_, m::kJobsSettle, wire::JobsOutcomes{{{.Job = h.Job, .How = 1}}});
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->Errors[0].has_value());
      EXPECT_EQ(s->Errors[0]->Message, "invalid request: jobs: a job a work stream handed over settles on its stream");
      ASSERT_FALSE(st.Send(Context(), Body({.Job = h.Job, .How = 1}), false));
    } else if (h.Key == "b") {
      ASSERT_FALSE(st.Send(Context(), Body({.Job = h.Job, .How = 6, .Progress = "{\"p\":1}"}), false));
      ASSERT_FALSE(st.Send(Context(), Body({.Job = 999, .How = 1}), false)) << "a handle never offered is dropped";
      ASSERT_FALSE(st.Send(Context(), Body({.Job = h.Job, .How = 3, .Err = "broken"}), false));
    } else if (h.Key == "c") {
      ASSERT_FALSE(st.Send(Context(), Body({.Job = h.Job, .How = 2, .Err = "later", .After = 3'600'000ms}), false));
      ASSERT_FALSE(st.Send(Context(), Body({.Job = h.Job, .How = 1}), false)) << "the first outcome wins";
    } else {
      ASSERT_FALSE(st.Send(Context(), Body({.Job = h.Job, .How = 4, .After = 3'600'000ms}), true));
    }
  }
  auto end = st.Next(Context());
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_TRUE(end->last);
  EXPECT_FALSE(Get("a").Found);
  wire::JobsEntry b = Get("b");
  EXPECT_EQ(b.State, 3u);
  EXPECT_EQ(b.Err, "broken");
  wire::JobsEntry c = Get("c");
  EXPECT_EQ(c.State, 1u);
  EXPECT_EQ(c.Err, "later");
  wire::JobsEntry d = Get("d");
  EXPECT_EQ(d.State, 1u);
  EXPECT_GT(d.At, 0);
}

TEST_F(RemoteWork, AWorkerThatGoesAwayHasItsJobsRetried) {
  Enqueue("e");
  {
    client::Stream st = Work({.Workers = 1});
    wire::JobsHeld h = Offer(st);
    ASSERT_TRUE(h.Found);
    ASSERT_FALSE(st.Cancel());
    for (;;) {
      auto next = st.Next(Context());
      if (!next || next->last) break;
    }
  }
  for (int i = 0; i < 200 && Get("e").State != 1; i++) std::this_thread::sleep_for(10ms);
  wire::JobsEntry e = Get("e");
  EXPECT_EQ(e.State, 1u);
  EXPECT_NE(e.Err.find("jobs: the remote worker went away with the job in its hands"), std::string::npos) << e.Err;
  // An extend is refused: the work ends in error, the job retried with it.
  client::Stream st = Work({.Workers = 1});
  wire::JobsHeld h = Offer(st);
  ASSERT_TRUE(h.Found);
  ASSERT_FALSE(st.Send(Context(), Body({.Job = h.Job, .How = 5, .After = 1000ms}), false));
  Error err;
  for (;;) {
    auto next = st.Next(Context());
    if (!next) {
      err = next.error();
      break;
    }
    ASSERT_FALSE(next->last) << "the work ended without its error";
  }
  EXPECT_EQ(WireError(err).Message,
            "invalid request: jobs: a work stream extends its jobs' leases itself; only a claimed job is extended");
  EXPECT_EQ(Get("e").Attempt, 2u);
}

// Progress keeps coming while the job's time runs out: each report either
// reaches the running job or is dropped, and the job is retried. The window
// where a report meets a handler that is returning is narrow; this drives
// the stream through it, under TSan too, without promising to hit it.
TEST_F(RemoteWork, ProgressRacingTheEndOfItsJobIsDroppedSafely) {
  Enqueue("p");
  client::Stream st = Work({.Workers = 1, .Timeout = 50ms});
  wire::JobsHeld h = Offer(st);
  ASSERT_TRUE(h.Found);
  const std::string body = Body({.Job = h.Job, .How = 6, .Progress = "{\"p\":1}"});
  // Until the job is no longer running (its timeout retried it), with a
  // generous bound.
  for (int i = 0; i < 20'000 && Get("p").State == 2; i++)
    for (int j = 0; j < 20; j++) ASSERT_FALSE(st.Send(Context(), body, false));
  for (int j = 0; j < 200; j++) ASSERT_FALSE(st.Send(Context(), body, false));
  ASSERT_FALSE(st.Send(Context(), "", true));
  for (;;) {
    auto next = st.Next(Context());
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    if (next->last) break;
  }
  wire::JobsEntry e = Get("p");
  EXPECT_EQ(e.State, 1u);
  EXPECT_FALSE(e.Err.empty());
}

TEST_F(RemoteWork, BoundsOfWorkersAndAnIdleEnd) {
  const std::uint32_t in_flight = c_.Welcome().InFlight;
  auto over = c_.Open(Context(), m::kJobsWork, wire::JobsWorkers{.Handle = q_, .Workers = in_flight + 1}, false);
  ASSERT_TRUE(over.has_value());
  auto refused = over->Response(Context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(WireError(refused.error()).Message,
            Sprintf("invalid request: jobs: %d workers on one stream; at most %d", in_flight + 1, in_flight));
  // Until idle on an empty queue: the begin, then the trailer.
  client::Stream st = Work({.Workers = in_flight, .UntilIdle = true});
  auto end = st.Next(Context());
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_TRUE(end->last);
  // Streams of one connection share a bound of workers.
  client::Stream first = Work({.Workers = in_flight});
  auto second = c_.Open(Context(), m::kJobsWork, wire::JobsWorkers{.Handle = q_, .Workers = 1}, false);
  ASSERT_TRUE(second.has_value());
  auto limited = second->Response(Context());
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(WireError(limited.error()).Code, "limit");
  ASSERT_FALSE(first.Send(Context(), "", true));
  auto done = first.Next(Context());
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(done->last);
}

}  // namespace
}  // namespace quernhold::server::testing
