// The rows that claims and settlements leave, column for column, against a
// dump recorded from a mixed run: plain, keyed, spilled and repeating jobs,
// kept steps, jobs enqueued again while they ran, retries, failures, a lease
// that ended and was taken over, a lost settlement and an abandoned job,
// through the work loop's batches and through single claims. Any change to
// how those statements are written must leave the same rows behind.
//
// QH_RECORD_ROWS=1 writes the dump instead of comparing with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
namespace sq = internal::sqlite;

#ifndef QH_JOBS_TESTDATA
#error "QH_JOBS_TESTDATA names the folder of the recorded dumps"
#endif

class StoredRowsTest : public testing::JobsFixture {
 protected:
  // Every row of every job table, each value in its SQL literal form.
  std::string Dump() {
    std::string out;
    const char* tables[] = {"_quernhold_jobs_queues", "_quernhold_jobs",       "_quernhold_jobs_keys",
                            "_quernhold_jobs_leases", "_quernhold_jobs_failed", "_quernhold_jobs_spilled",
                            "_quernhold_jobs_done",   "_quernhold_jobs_steps",  "_quernhold_jobs_meta"};
    Error err = file().Lookup(ctx_, [&](sq::Reader& r) -> Error {
      for (const char* table : tables) {
        std::vector<std::string> columns;
        auto names = r.QueryContext(ctx_, "select name from pragma_table_info(?1) order by cid", {table});
        if (!names) return names.error();
        if (Error e = sq::EachRow(*names, "columns", [&](sq::Rows& row) -> Error {
              std::string name;
              if (Error s = row.Scan(name)) return s;
              columns.push_back(name);
              return {};
            }))
          return e;
        std::string expr;
        std::string order;
        for (const std::string& c : columns) {
          expr += (expr.empty() ? "quote(" : " || ' ' || quote(") + c + ")";
          order += (order.empty() ? "" : ", ") + c;
        }
        out += std::string(table) + "\n";
        auto rows = r.QueryContext(ctx_, "select " + expr + " from " + table + " order by " + order, {});
        if (!rows) return rows.error();
        if (Error e = sq::EachRow(*rows, "rows", [&](sq::Rows& row) -> Error {
              std::string line;
              if (Error s = row.Scan(line)) return s;
              out += "  " + line + "\n";
              return {};
            }))
          return e;
      }
      return {};
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
};

TEST_F(StoredRowsTest, MixedRunLeavesTheRecordedRows) {
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "mixed", KeepDone(1h), MaxAttempts(2));
  ASSERT_TRUE(q) << q.error().Text();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Enqueue(ctx_, "plain"));
  for (const char* key : {"done", "step", "retry", "fail", "again"}) ASSERT_FALSE(q->Enqueue(ctx_, key, Key(key)));
  ASSERT_FALSE(q->Enqueue(ctx_, std::string(1000, 's'), Key("spilled")));
  ASSERT_FALSE(q->Enqueue(ctx_, "repeat", Key("repeat"), Every(1h)));
  ASSERT_FALSE(q->Enqueue(ctx_, "later", Key("later"), At(Time::UnixMilli(testing::kStart + 60'000))));

  // The work loop's batches.
  Error err = q->Work(
      ctx_,
      [&](const Context& ctx, const Job<std::string>& job) -> Error {
        if (job.Key == "step") return job.Keep(ctx, "s", R"({"n":1})");
        if (job.Key == "retry") {
          if (Error e = job.Keep(ctx, "kept", "true")) return e;
          return job.Retry(ctx, Error::New("not yet"), After(10s));
        }
        if (job.Key == "fail") return job.Fail(ctx, Error::New("no"));
        return {};
      },
      Workers(1), UntilIdle);
  ASSERT_FALSE(err) << err.Text();

  // A queue without KeepDone: a job enqueued again while it runs waits
  // again after its acknowledgement.
  auto other = OpenQueue<std::string>(ctx_, *jobs_, "other");
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_FALSE(other->Enqueue(ctx_, "again", Key("again")));
  ASSERT_FALSE(other->Enqueue(ctx_, "plain"));
  int runs = 0;
  err = other->Work(
      ctx_,
      [&](const Context& ctx, const Job<std::string>& job) -> Error {
        if (job.Key == "again" && runs++ == 0) return other->Enqueue(ctx, "again", Key("again"), After(1min));
        return {};
      },
      Workers(1), UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(runs, 1);

  // Single claims: a plain acknowledgement, a lease that ended and was
  // taken over (its old holder's settlement lost), and a job abandoned
  // past its attempts.
  ASSERT_FALSE(q->Enqueue(ctx_, "one", Key("one")));
  ASSERT_FALSE(q->Enqueue(ctx_, "two", Key("two")));
  ASSERT_FALSE(q->Enqueue(ctx_, "three", Key("three")));
  auto claim = [&](auto... opts) -> Job<std::string> {
    auto job = q->Claim(ctx_, opts...);
    EXPECT_TRUE(job && *job) << (job ? "nothing due" : job.error().Text());
    return job && *job ? std::move(**job) : Job<std::string>();
  };
  ASSERT_FALSE(claim().Ack(ctx_));
  const Job<std::string> two = claim(Lease(1s));
  clock_.Advance(2s);
  const Job<std::string> taken = claim(Lease(1s));
  EXPECT_EQ(taken.Key, two.Key);
  EXPECT_EQ(taken.Attempt, 2);
  EXPECT_TRUE(Is(two.Ack(ctx_), ErrStateChanged));
  clock_.Advance(2s);
  // "two" is abandoned past MaxAttempts; "three" is claimed.
  const Job<std::string> three = claim();
  EXPECT_EQ(three.Key, "three");
  ASSERT_FALSE(three.Keep(ctx_, "t", "[1]"));
  ASSERT_FALSE(three.Ack(ctx_));

  const std::string dump = Dump();
  const std::string path = std::string(QH_JOBS_TESTDATA) + "/stored_rows.txt";
  if (const char* record = std::getenv("QH_RECORD_ROWS"); record && *record) {
    std::ofstream(path) << dump;
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(dump, want.str());
}

}  // namespace
}  // namespace quernhold::jobs
