// The handle tables of a connection through the client over a real socket:
// each kind is bounded, an open past the bound is answered "limit" with its
// details, and the connection, its handles and other connections go on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/wire/blobs_messages.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/kv_messages.h"
#include "quernhold/server/wire/sql_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;

class HandleBounds : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    // The bound is lowered to 8 before Start, so nine opens are enough to cross it.
    limits_.handles = 8;
    Start();
  }
};

TEST_F(HandleBounds, AnOpenPastTheBoundIsALimitAndTheConnectionGoesOn) {
  // Each open's request, encoded.
  auto body = [](const auto& m) {
    std::string b;
    m.Append(b);
    return b;
  };
  struct Case {
    const char* name;
    wire::Method method;
    std::string request;
    const char* limit;
  };
  const Case cases[] = {
      {"kv", m::kKVOpen, body(wire::KVBucket{.Name = "b"}), "kv buckets open on this connection"},
      {"jobs", m::kJobsOpen, body(wire::JobsQueue{.Name = "q"}), "job queues open on this connection"},
      {"blobs", m::kBlobsOpen, body(wire::BlobsBucket{.Name = "b"}), "blob buckets open on this connection"},
      {"sql", m::kSQLOpen,
       body(wire::SQLDatabase{.Name = "shop", .Migrations = {{"0001.sql", "create table t (a integer);"}}}),
       "sql databases open on this connection"},
  };
  // A refused open's error is returned as the client gave it, so that WireError can unpack the
  // server's wire Error.
  auto open = [](const Case& tc, client::Conn& c) -> Result<wire::Handle> {
    auto answer = c.CallBody(Context(), tc.method, tc.request);
    if (!answer) return Fail(answer.error());
    wire::Handle h;
    if (Error err = h.Decode(*answer)) return Fail(err);
    return h;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    client::Conn c = Dial();
    // The first eight opens are numbered 1 to 8 in order, as each table counts from 1.
    for (std::uint64_t n = 1; n <= 8; n++) {
      auto h = open(tc, c);
      ASSERT_TRUE(h.has_value()) << h.error().Text();
      EXPECT_EQ(h->Handle, n);
    }
    // The ninth open wants 9 against a bound of 8: the eight held plus this one.
    auto over = open(tc, c);
    ASSERT_FALSE(over.has_value()) << "a ninth handle was given out";
    const wire::Error e = WireError(over.error());
    EXPECT_EQ(e.Code, "limit");
    EXPECT_EQ(e.Message, std::string("resource limit: ") + tc.limit + ": 9 past 8");
    EXPECT_EQ(e.What, (std::map<std::string, std::string>{{"limit", tc.limit}, {"wanted", "9"}, {"bound", "8"}}));
    // The connection serves on (asked again, it answers the same), and
    // another connection has tables of its own.
    auto again = open(tc, c);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(WireError(again.error()).Message, e.Message);
    client::Conn other = Dial();
    auto fresh = open(tc, other);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
    // A new connection has fresh tables, so its first handle is 1 again.
    EXPECT_EQ(fresh->Handle, 1u);
  }
}

TEST_F(HandleBounds, ClaimsPastTheBoundAreALimitUntilOneIsSettled) {
  client::Conn c = Dial();
  const std::uint64_t q = OpenHandle(c, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .Lease = 60'000ms});
  wire::JobsBatch batch{.Handle = q};
  // Nine jobs are enqueued, one more than the claim bound, so a ninth claim has a job to take once
  // a place frees.
  for (int i = 0; i < 9; i++) batch.Jobs.push_back({.Value = "1", .Key = "k" + std::to_string(i)});
  ASSERT_TRUE(Ask<wire::Empty>(c, m::kJobsEnqueue, batch).has_value());
  std::uint64_t first = 0;
  for (int i = 0; i < 8; i++) {
    auto held = Ask<wire::JobsHeld>(c, m::kJobsClaim, wire::JobsLease{.Handle = q});
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    ASSERT_NE(held->Job, 0u);
    if (i == 0) first = held->Job;
  }
  const wire::Error e = Refused(c, m::kJobsClaim, wire::JobsLease{.Handle = q});
  EXPECT_EQ(e.Code, "limit");
  EXPECT_EQ(e.Message, "resource limit: jobs claimed on this connection: 9 past 8");
  // A settled job leaves the table: the ninth can be claimed.
  auto settled = Ask<wire::JobsSettled>(c, m::kJobsSettle,
                                        wire::JobsOutcomes{.Outcomes = {{.Job = first, .How = 1}}});
  ASSERT_TRUE(settled.has_value()) << settled.error().Text();
  auto ninth = Ask<wire::JobsHeld>(c, m::kJobsClaim, wire::JobsLease{.Handle = q});
  ASSERT_TRUE(ninth.has_value()) << ninth.error().Text();
  EXPECT_NE(ninth->Job, 0u);
}

// Opens and claims sent at once, by a connection close to its bound: the
// bound holds exactly, however the handlers overlap.
class HandleRaces : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    // Default limits here: the numbers below show a bound of 1024 per table.
    Start();
  }

  // Sends n copies of the request at once, then reads every answer: how
  // many succeeded, and the messages of the failures.
  std::pair<int, std::map<std::string, int>> AtOnce(client::Conn& c, wire::Method m, const std::string& request,
                                                    int n) {
    std::vector<client::Stream> streams;
    // All n streams are opened before any answer is read, so their handlers can overlap on the
    // server.
    for (int i = 0; i < n; i++) {
      auto st = c.OpenBody(Context(), m, request, true);
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      if (st) streams.push_back(std::move(*st));
    }
    int ok = 0;
    std::map<std::string, int> failed;
    // Answers are read in the order the streams were opened, and failures are counted by "code:
    // message".
    for (client::Stream& st : streams) {
      auto answer = st.Response(Context());
      if (answer) {
        ok++;
      } else {
        const wire::Error e = WireError(answer.error());
        failed[e.Code + ": " + e.Message]++;
      }
    }
    return {ok, failed};
  }
};

TEST_F(HandleRaces, OpensAndClaimsAtOnceNeverPassTheBound) {
  auto body = [](const auto& m) {
    std::string b;
    m.Append(b);
    return b;
  };
  struct Case {
    const char* name;
    wire::Method method;
    std::string request;
    const char* limit;
  };
  const Case cases[] = {
      {"kv", m::kKVOpen, body(wire::KVBucket{.Name = "b"}), "kv buckets open on this connection"},
      {"jobs", m::kJobsOpen, body(wire::JobsQueue{.Name = "q"}), "job queues open on this connection"},
      {"blobs", m::kBlobsOpen, body(wire::BlobsBucket{.Name = "b"}), "blob buckets open on this connection"},
      {"sql", m::kSQLOpen,
       body(wire::SQLDatabase{.Name = "shop", .Migrations = {{"0001.sql", "create table t (a integer);"}}}),
       "sql databases open on this connection"},
      {"claims", m::kJobsClaim, body(wire::JobsLease{.Handle = 1}), "jobs claimed on this connection"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    client::Conn c = Dial();
    // The claims case first opens the queue, which gets handle 1, the number its request names. It
    // enqueues 1,300 jobs so that more than 1,024 can be claimed.
    if (tc.method == m::kJobsClaim) {
      ASSERT_EQ(OpenHandle(c, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .Lease = 600'000ms}), 1u);
      wire::JobsBatch batch{.Handle = 1};
      for (int i = 0; i < 1300; i++) batch.Jobs.push_back({.Value = "1", .Key = "k" + std::to_string(i)});
      ASSERT_TRUE(Ask<wire::Empty>(c, m::kJobsEnqueue, batch).has_value());
    }
    // 1,000 held, 256 more asked for at once: 24 are given.
    for (int k = 0; k < 4; k++) {
      // Four rounds of 250 must all succeed, building up 1,000 held. On a failure the first
      // failure's text is shown.
      auto [ok, failed] = AtOnce(c, tc.method, tc.request, 250);
      ASSERT_EQ(ok, 250) << failed.begin()->first;
    }
    auto [ok, failed] = AtOnce(c, tc.method, tc.request, 256);
    // Only 1,024 − 1,000 = 24 of the 256 fit. The refusals' counts depend on how the handlers
    // overlapped, so only their prefix is checked.
    EXPECT_EQ(ok, 24);
    for (const auto& [what, n] : failed)
      EXPECT_TRUE(what.starts_with(std::string("limit: resource limit: ") + tc.limit + ": ")) << n << " " << what;
    // The table holds exactly its bound.
    auto over = c.CallBody(Context(), tc.method, tc.request);
    ASSERT_FALSE(over.has_value());
    // With the table full, one more sequential request reports 1,024 held plus itself: "1025 past
    // 1024".
    EXPECT_EQ(WireError(over.error()).Message, std::string("resource limit: ") + tc.limit + ": 1025 past 1024");
  }
}

}  // namespace
}  // namespace quernhold::server::testing
