/*
 * Tests how server errors become wire answers, plus several small server helpers. CodeOf walks an
 * ordered table in which the earliest matching sentinel wins, and falls back to the stream
 * context's cancel cause for ErrCanceled. WhatOf takes its details from the first typed error in
 * the chain. Failure passes through a wire Error it finds, or builds one from the code and the
 * error's full text. The other tests check the method table's lookups, per-connection handle
 * numbering, body pooling by size class and the millisecond-to-nanosecond conversion. Most checks
 * compare exact strings, so any change to an error's wording breaks them.
 */
#include "quernhold/server/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/kv/keys.h"
#include "quernhold/metrics/series.h"
#include "quernhold/records/records.h"
#include "quernhold/server/bodies.h"
#include "quernhold/server/durations.h"
#include "quernhold/server/handles.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/sqldb/constraint.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {
namespace {

TEST(ErrorMapping, TheFirstSentinelInTheTableGivesTheCode) {
  // Both contexts below are cancelled, but with different causes. CodeOf reads the cause when the
  // error is ErrCanceled, so the same error maps to "cancelled" for errClientCancelled and to
  // "unavailable" for errClosing.
  auto [cancelled, cancel_client] = WithCancel(Context());
  cancel_client(errClientCancelled);
  auto [closing, cancel_closing] = WithCancel(Context());
  cancel_closing(errClosing);
  // With a one-nanosecond timeout waited out, the context is already past its deadline when
  // ErrDeadlineExceeded is mapped, and that case gives "limit".
  auto [deadline, cancel_deadline] = WithTimeout(Context(), std::chrono::nanoseconds(1));
  deadline.Wait();
  struct Case {
    const char* name;
    Error err;
    Context ctx;
    const char* code;
  };
  // Table order matters. The first case joins a commit-outcome-unknown error with a resource-limit
  // error and expects outcome_unknown, so the earlier entry wins even though both are in the
  // chain. A limit error made with ErrInUse yields in_use, not limit. errClientGone has no entry
  // of its own and falls through to "internal".
  const std::vector<Case> cases = {
      {"outcome unknown before a limit",
       Join({Errorf("%w: write", internal::sqlite::ErrCommitOutcomeUnknown), Errorf("%w: x", ErrResourceLimit)}),
       Context(), "outcome_unknown"},
      {"a refused capability", Errorf("%w: server: a stop", errAdminOnly), Context(), "permission"},
      {"a data connection's schema change", errRowsOnly, Context(), "permission"},
      {"a limit of another kind", MakeLimitError("x", 2, 1, ErrInUse), Context(), "in_use"},
      {"a limit", MakeLimitError("x", 2, 1), Context(), "limit"},
      {"the statement deadline", errStatementDeadline, Context(), "limit"},
      {"a job settled off its stream", errSettlesOnStream, Context(), "invalid"},
      {"closed", ErrStoreClosed, Context(), "closed"},
      {"conflict", ErrStateChanged, Context(), "conflict"},
      {"corrupt", ErrCorruptData, Context(), "corrupt"},
      {"too old", ErrTooOld, Context(), "too_old"},
      {"too new", ErrTooNew, Context(), "too_new"},
      {"suspended", ErrSuspended, Context(), "suspended"},
      {"unknown fields", wire::UnknownFieldsError{{9}}.ToError(), Context(), "unimplemented"},
      {"a bad message", Errorf("%w: x", wire::ErrInvalidMessage), Context(), "invalid"},
      {"a cancel by the client", ErrCanceled, cancelled, "cancelled"},
      {"the same on a closing server", ErrCanceled, closing, "unavailable"},
      {"a deadline", ErrDeadlineExceeded, deadline, "limit"},
      {"anything else", Error::New("disk on fire"), Context(), "internal"},
      {"the client gone", errClientGone, Context(), "internal"},
  };
  // Each row's name is streamed so that a failure points at its case.
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.ctx, c.err), c.code) << c.name;
}

TEST(ErrorMapping, DetailsComeFromTheFirstTypedErrorFound) {
  // Numbers in details are plain decimal strings with no digit separators.
  EXPECT_EQ(WhatOf(MakeLimitError("store memory", 2'000'000, 1'048'576)),
            (wire::NameMap{{"limit", "store memory"}, {"wanted", "2000000"}, {"bound", "1048576"}}));
  // Several unknown field numbers go out as one comma-joined value.
  EXPECT_EQ(WhatOf(wire::UnknownFieldsError{{9, 12}}.ToError()), (wire::NameMap{{"field", "9,12"}}));
  EXPECT_EQ(WhatOf(kv::KeyError{"users", "acme/u1", ErrInvalidRequest}.Make()),
            (wire::NameMap{{"bucket", "users"}, {"key", "acme/u1"}}));
  EXPECT_EQ(WhatOf(jobs::MakeJobError("mail", "k1", ErrInUse)), (wire::NameMap{{"queue", "mail"}, {"key", "k1"}}));
  const sqldb::ConstraintError unique{.Table = "items", .Err = ErrInvalidRequest};
  // The extra text given to Typed does not reach the details: only the table name does.
  EXPECT_EQ(WhatOf(Error::Typed(unique, "UNIQUE")), (wire::NameMap{{"table", "items"}}));
  // The series name overrides a label called "__name__", so "shadowed" becomes "cpu" while the
  // other labels pass through.
  EXPECT_EQ(WhatOf(metrics::SeriesError{"cpu", {{"host", "a"}, {"__name__", "shadowed"}}, ErrInvalidRequest}.Wrap()),
            (wire::NameMap{{"host", "a"}, {"__name__", "cpu"}}));
  // A record error reports its call index, stream and name, and an empty name still appears as an
  // empty value.
  EXPECT_EQ(WhatOf(records::RecordError{3, "app", "", ErrInvalidRequest}.Make()),
            (wire::NameMap{{"call", "3"}, {"stream", "app"}, {"name", ""}}));
  // A damaged head row has no segment; times go as nanoseconds, a zero
  // time as none.
  const records::Damage head{.Stream = "app", .HeadRow = 7, .From = Time::UnixNano(5), .Reason = "bad"};
  EXPECT_EQ(WhatOf(records::DamageError{head, ErrCorruptData}.Make()),
            (wire::NameMap{{"stream", "app"}, {"reason", "bad"}, {"head row", "7"}, {"from", "5"}}));
  EXPECT_TRUE(WhatOf(Error::New("plain")).empty());

  // A wire Error a handler built goes out unchanged.
  const wire::Error built{.Code = "unimplemented", .Message = "m", .What = {{"a", "b"}}};
  // Failure finds the built wire Error through an outer "wrapped:" layer and returns it as built,
  // without the outer text in its message.
  EXPECT_EQ(Failure(Context(), Errorf("wrapped: %w", built.ToError())), built);
  // With no wire Error in the chain, the message is the full text, sentinel prefix included, and
  // the code comes from the table.
  const wire::Error f = Failure(Context(), Errorf("%w: no handle %d is open on this connection", ErrInvalidRequest, 7));
  EXPECT_EQ(f.Code, "invalid");
  EXPECT_EQ(f.Message, "invalid request: no handle 7 is open on this connection");
}

// The protocol has 59 methods. The first list must resolve and the second must not; the numbers
// are checked only for presence or absence.
TEST(MethodTable, HoldsEveryMethodOfTheProtocol) {
  MethodTable t;
  EXPECT_EQ(t.size(), 59);
  for (wire::Method m : {0x0001, 0x0003, 0x0113, 0x020c, 0x030a, 0x0404, 0x0506, 0x0605})
    EXPECT_NE(t.Find(m), nullptr) << Sprintf("%#04x", m);
  for (wire::Method m : {0x0000, 0x0004, 0x0114, 0x020d, 0x0700, 0xffff})
    EXPECT_EQ(t.Find(m), nullptr) << Sprintf("%#04x", m);
  // The project's Sprintf pads to four hex digits after the 0x prefix, so the failure messages
  // above print method numbers in that form.
  EXPECT_EQ(Sprintf("%#04x", wire::Method{0x0114}), "0x0114");
}

TEST(Handles, NumberFromOneAndNeverGiveANumberTwice) {
  Handles<int> kv, jobs;
  EXPECT_EQ(kv.Add(std::make_shared<int>(1)), 1u);
  EXPECT_EQ(kv.Add(std::make_shared<int>(2)), 2u);
  // Each table keeps its own counter, so the first add to a fresh table gets 1 whatever other
  // tables hold.
  EXPECT_EQ(jobs.Add(std::make_shared<int>(3)), 1u) << "each table counts on its own";
  EXPECT_EQ(*kv.Get(2).value(), 2);
  kv.Add(std::make_shared<int>(3));
  kv.Remove(3);
  // Removing 42, which was never added, changes nothing.
  kv.Remove(42);
  // Numbers only grow, so removing 3 does not free 3 for reuse and the next add gets 4.
  EXPECT_EQ(kv.Add(std::make_shared<int>(4)), 4u);
  // 0 is never given out, 3 was removed and 99 was never reached: all three fail the same way,
  // with the number in the text.
  for (std::uint64_t n : {0, 3, 99}) {
    auto r = kv.Get(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalidRequest));
    EXPECT_EQ(r.error().Text(), Sprintf("invalid request: no handle %d is open on this connection", n));
  }
}

TEST(Bodies, ComeFromTheirPoolBySize) {
  struct Case {
    std::uint32_t n;
    Body::Pool pool;
    std::size_t capacity;
  };
  // A huge body's first buffer may be empty (grown as bytes arrive); once
  // given back it holds the largest body.
  for (const Case& c : {Case{0, Body::Pool::Small, kSmallBody}, Case{4096, Body::Pool::Small, kSmallBody},
                        Case{4097, Body::Pool::Large, kLargeBody}, Case{65536, Body::Pool::Large, kLargeBody},
                        Case{65537, Body::Pool::Huge, 0}, Case{kHugeBody, Body::Pool::Huge, 0},
                        Case{kHugeBody + 1, Body::Pool::None, 0}}) {
    Body b = TakeBody(c.n);
    EXPECT_EQ(b.pool, c.pool) << c.n;
    EXPECT_GE(b.buf.capacity(), c.capacity) << c.n;
    // The pool's count before giving back, so the test can check that the give-back adds exactly
    // one body.
    const std::size_t before = c.pool == Body::Pool::None ? 0 : PooledBodies(c.pool);
    // The body is filled before it is given back, to check that a body taken again comes back
    // empty.
    b.buf.assign(10, 'x');
    GiveBody(std::move(b));
    if (c.pool != Body::Pool::None) {
      EXPECT_EQ(PooledBodies(c.pool), before + 1) << c.n;
      Body again = TakeBody(c.n);
      EXPECT_TRUE(again.buf.empty());
      // The max with zero keeps the small and large pools at their own capacity, while a reused
      // huge body must hold kHugeBody.
      EXPECT_GE(again.buf.capacity(), std::max<std::size_t>(c.capacity, c.pool == Body::Pool::Huge ? kHugeBody : 0));
      GiveBody(std::move(again));
    }
  }
}

TEST(Bodies, TheHugePoolKeepsSoManyBuffers) {
  std::vector<Body> held;
  // Three more huge bodies than the pool keeps are handed back, so three must be dropped rather
  // than pooled.
  for (std::size_t i = 0; i < kHugeKeep + 3; i++) {
    held.push_back(TakeBody(static_cast<std::uint32_t>(kHugeBody)));
    held.back().buf.assign(100'000, 'x');  // as the reader grows a body
  }
  for (Body& b : held) GiveBody(std::move(b));
  EXPECT_EQ(PooledBodies(Body::Pool::Huge), kHugeKeep);
  // 70,000 bytes is past the large pool's 65,536, so it comes from the huge pool. Taking one and
  // giving it back leaves the count at kHugeKeep.
  Body b = TakeBody(70'000);
  EXPECT_EQ(b.pool, Body::Pool::Huge);
  EXPECT_GE(b.buf.capacity(), kHugeBody);
  GiveBody(std::move(b));
  EXPECT_EQ(PooledBodies(Body::Pool::Huge), kHugeKeep);
}

TEST(Durations, MillisecondsBecomeNanosecondsOrAreRefused) {
  EXPECT_EQ(FromMillis(1500).value(), std::chrono::milliseconds(1500));
  // 9,223,372,036,854 ms is 9,223,372,036,854,000,000 ns, which is still under the int64 maximum
  // of 9,223,372,036,854,775,807. One more millisecond passes that maximum and is refused.
  EXPECT_EQ(FromMillis(9'223'372'036'854).value().count(), 9'223'372'036'854'000'000);
  for (std::int64_t ms : {std::int64_t{9'223'372'036'855}, std::numeric_limits<std::int64_t>::max()}) {
    auto d = FromMillis(ms);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(Is(d.error(), ErrInvalidRequest));
    EXPECT_EQ(d.error().Text(), Sprintf("invalid request: a duration of %d milliseconds, past what nanoseconds hold", ms));
  }
}

}  // namespace
}  // namespace quernhold::server::detail
