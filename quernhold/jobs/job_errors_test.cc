// Job states, JobError texts and which failures a queue wraps.
#include <gtest/gtest.h>

#include "quernhold/base/context.h"
#include "quernhold/base/format.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

// Values 7 and -1 lie outside the enum: they must read "any", both through String and through %v,
// and must not count as ended.
TEST(StateTest, NamesAndEnds) {
  struct Case {
    std::int64_t value;
    std::string_view name;
    bool ended;
  } cases[] = {{0, "any", false},   {1, "waiting", false}, {2, "running", false}, {3, "failed", true},
               {4, "done", true},   {5, "cancelled", true}, {7, "any", false},    {-1, "any", false}};
  for (const Case& c : cases) {
    const State s = static_cast<State>(c.value);
    EXPECT_EQ(String(s), c.name);
    EXPECT_EQ(Sprintf("%v", s), c.name);
    EXPECT_EQ(Ended(s), c.ended) << c.value;
  }
}

// The newline in the key shows that %q escapes it in the text while the record keeps the raw key.
TEST(JobErrorTest, TextsAndUnwrapping) {
  const Error with_key = MakeJobError("mail", "user\n1", ErrStateChanged);
  EXPECT_EQ(with_key.Text(), "jobs: queue \"mail\", key \"user\\n1\": state changed");
  EXPECT_TRUE(Is(with_key, ErrStateChanged));
  const JobError* rec = As<JobError>(with_key);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Queue, "mail");
  EXPECT_EQ(rec->Key, "user\n1");

  const Error no_key = MakeJobError("mail", "", ErrInvalidRequest);
  // Without a key, the key part is left out of the text.
  EXPECT_EQ(no_key.Text(), "jobs: queue \"mail\": invalid request");
}

// Errors that pass are checked by identity with SameAs: nil, cancellation, a wrapped deadline, a
// wrapped closed store, a JobError, and a JobError inside another error. Wrapped ones gain the
// prefix for queue "q" and key "k" and still match their cause.
TEST(JobErrorTest, WhichFailuresAQueueWraps) {
  const Error closed = Errorf("jobs: %w", ErrStoreClosed);
  const Error already = MakeJobError("a", "k", ErrInvalidRequest);
  const Error around = Errorf("sql %q: %w", "db", already);
  struct Case {
    Error err;
    bool wrapped;
  } cases[] = {
      {Error(), false},
      {ErrCanceled, false},
      {Errorf("late: %w", ErrDeadlineExceeded), false},
      {closed, false},
      {already, false},
      {around, false},
      {ErrInvalidRequest, true},
      {Error::New("disk I/O error"), true},
  };
  for (const Case& c : cases) {
    const Error got = QueueFailure("q", "k", c.err);
    if (c.wrapped) {
      ASSERT_NE(As<JobError>(got), nullptr) << c.err.Text();
      EXPECT_EQ(got.Text(), "jobs: queue \"q\", key \"k\": " + c.err.Text());
      EXPECT_TRUE(Is(got, c.err));
    } else {
      EXPECT_TRUE(got.SameAs(c.err)) << c.err.Text();
    }
  }
}

}  // namespace
}  // namespace quernhold::jobs
