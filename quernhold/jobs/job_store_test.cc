// The job store: ids in blocks, dead leases given back, hosting in an SQL
// database's file, snapshots, closing, and the refusal of a call that would
// wait for its own writer.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
using JobStoreTest = testing::JobsFixture;
namespace sq = internal::sqlite;

// The ids row holds the highest id reserved, not the last one handed out. The first NextID
// reserves 1 to 1000 and writes 1000, so ids 1, 2 and 3 need no further write.
TEST_F(JobStoreTest, IdsComeInBlocksAndAreNeverRepeated) {
  EXPECT_EQ(Int("pragma application_id"), 0x514A4F42);
  EXPECT_EQ(Int("pragma page_size"), 4096);
  for (std::int64_t want : {1, 2, 3}) {
    auto id = state().NextID(ctx_);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, want);
  }
  EXPECT_EQ(Int("select value from _quernhold_jobs_meta where name = 'ids'"), 1000);

  Reopen();
  // Reopen starts from the stored mark, so the unused rest of the first block (4 to 1000) is
  // skipped and never handed out. Id 1001 then reserves up to 2000.
  EXPECT_EQ(*state().NextID(ctx_), 1001);
  EXPECT_EQ(Int("select value from _quernhold_jobs_meta where name = 'ids'"), 2000);
  // This uses up the second block exactly, so the next call, 2001, must reserve the block ending
  // at 3000.
  for (std::int64_t i = 1002; i <= 2000; ++i) ASSERT_EQ(*state().NextID(ctx_), i);
  EXPECT_EQ(*state().NextID(ctx_), 2001);
  EXPECT_EQ(Int("select value from _quernhold_jobs_meta where name = 'ids'"), 3000);
}

// 8 threads of 400 calls each give 3200 ids. The test expects them distinct and running from 1 to
// 3200 with no gap, which fits exactly four blocks and a mark of 4000. Racing callers must share
// one reservation: an extra reservation would raise the mark and leave ids unused.
TEST_F(JobStoreTest, ConcurrentCallersShareOneBlockReservation) {
  constexpr int kThreads = 8, kEach = 400;
  std::mutex mu;
  std::set<std::int64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto id = state().NextID(ctx_);
        // A failed ASSERT inside the lambda returns only from the lambda, which ends that thread's
        // loop and not the test.
        ASSERT_TRUE(id);
        // seen is shared by all threads, so each insert runs under mu. The insert's second member
        // is false when the id was already present.
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.insert(*id).second) << *id;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
  EXPECT_EQ(Int("select value from _quernhold_jobs_meta where name = 'ids'"), 4000);
}

// The lease row expires a minute from now, so it looks live, but no call of the reopened store
// holds it. Open must drop every lease row and make its job due again.
TEST_F(JobStoreTest, OpenGivesBackTheLeasesOfADeadProcess) {
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_queues (id, name, kind) values (1, 'mail', 'queue')"));
  ASSERT_FALSE(Exec("insert into _quernhold_jobs (queue, next, id, at, attempt) values (1, 100, 7, 100, 2), "
                    "(1, 200, 8, 200, 0)"));
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_leases (id, queue, next, attempt, until) values (7, 1, 100, 3, ?1)",
                    {NowMs() + 60'000}));
  Reopen();
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_leases"), 0);
  // Job 7 ends with the lease's attempt count of 3 rather than its own stored 2.
  EXPECT_EQ(Int("select attempt from _quernhold_jobs where id = 7"), 3);
  // Job 8 had no lease and keeps attempt 0.
  EXPECT_EQ(Int("select attempt from _quernhold_jobs where id = 8"), 0);
  EXPECT_EQ(Int("select next from _quernhold_jobs where id = 7"), 100);  // due at once
}

// A store in its own file snapshots to one entry, jobs.db, tagged with the engine name and schema
// 2. The hosted test below gets none.
TEST_F(JobStoreTest, SnapshotCopiesJobsDB) {
  auto files = jobs_->Snapshot(ctx_, dir_.Join("snap"));
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Name, "jobs.db");
  EXPECT_EQ((*files)[0].Engine, "jobs");
  EXPECT_EQ((*files)[0].Schema, 2);
}

TEST_F(JobStoreTest, CloseWaitsForAdmittedCallsAndReturnsOneOutcome) {
  {
    // An Admission that has entered stands for a call in progress, and Close has to wait for it.
    detail::Admission inside(*state().life);
    ASSERT_FALSE(inside.Enter(ctx_));
    // The context is cancelled before Close runs, so Close gives up with ErrCanceled instead of
    // waiting on inside for good.
    auto [ended, cancel] = WithCancel(ctx_);
    cancel();
    // The call inside keeps the file open; this Close gives up with its context.
    EXPECT_TRUE(Is(jobs_->Close(ended), ErrCanceled));
    EXPECT_FALSE(state().life->closed());
    // New calls are refused already.
    auto q = OpenQueue<std::string>(ctx_, *jobs_, "mail");
    ASSERT_FALSE(q);
    EXPECT_TRUE(Is(q.error(), ErrStoreClosed));
  }
  // inside left at the closing brace, so nothing holds the store and Close succeeds and fires
  // closing.
  EXPECT_FALSE(jobs_->Close(ctx_));
  EXPECT_TRUE(state().life->closed());
  EXPECT_TRUE(state().closing.Fired());
  // A second Close is no error.
  EXPECT_FALSE(jobs_->Close(ctx_));

  // After Close every call fails with the closed error, never a JobError.
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "mail");
  ASSERT_FALSE(q);
  EXPECT_TRUE(Is(q.error(), ErrStoreClosed));
  EXPECT_EQ(q.error().Text(), "jobs: store is closed");
  // As finds no JobError in the chain: a closed store's error carries no queue wrapping.
  EXPECT_EQ(As<JobError>(q.error()), nullptr);
  auto s = OpenSchedule(ctx_, *jobs_, "nightly", Every(1h));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStoreClosed));
  EXPECT_EQ(As<JobError>(s.error()), nullptr);
  // Maintain reports through the Err field of Maintained, not through a Result.
  EXPECT_TRUE(Is(jobs_->Maintain(ctx_).Err, ErrStoreClosed));
}

TEST_F(JobStoreTest, MemoryReservations) {
  // The memory limit is set to 1000.
  Reopen({}, 1000);
  detail::Admission call(*state().life);
  // Nothing to reserve: never waits, never fails, holds nothing.
  auto none = state().Reserve(call, ctx_, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(store_->Memory().used, 0);
  auto some = state().Reserve(call, ctx_, 600);
  ASSERT_TRUE(some);
  // With 600 already held, another 600 cannot fit in 1000. ReserveNow fails with the text checked
  // on the next line.
  auto now = state().ReserveNow(600);
  ASSERT_FALSE(now);
  EXPECT_TRUE(now.error().Text().starts_with("jobs: inside Tx, which holds the writer"));
  // 5000 can never fit the 1000 limit, so this fails with ErrResourceLimit, its text prefixed with
  // "jobs: ".
  auto over = state().Reserve(call, ctx_, 5000);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrResourceLimit));
  EXPECT_TRUE(over.error().Text().starts_with("jobs: "));
}

TEST(JobStoreErrorsTest, CommitOutcomeUnknownIsTheAccessLayersOwn) {
  // The store's sentinel is the access layer's own, so Is still finds it when it sits among other
  // errors joined together.
  EXPECT_TRUE(ErrCommitOutcomeUnknown.SameAs(internal::sqlite::ErrCommitOutcomeUnknown));
  EXPECT_TRUE(Is(Join({Error::New("x"), internal::sqlite::ErrCommitOutcomeUnknown}), ErrCommitOutcomeUnknown));
}

// RepeatOf caches parsed repeats by their text. A second lookup of the same text adds no entry.
// Text that fails to parse returns ErrCorruptData and is not cached, so the size stays 1.
TEST_F(JobStoreTest, RepeatsAreParsedOnceWhileCached) {
  auto a = state().RepeatOf("@every 2h");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Interval(), 2h);
  ASSERT_TRUE(state().RepeatOf("@every 2h"));
  EXPECT_EQ(state().repeats.size(), 1u);
  EXPECT_TRUE(Is(state().RepeatOf("@every soon").error(), ErrCorruptData));
  EXPECT_EQ(state().repeats.size(), 1u);
}

TEST_F(JobStoreTest, AnUnboundCallInsideTheStoresOwnWriteFailsAtOnce) {
  // UpdatePrepared holds the store's writer while the callback runs. A call not bound to a
  // transaction would wait on that same writer, so each call below must fail at once with
  // ErrInvalidRequest.
  Error inside = file().UpdatePrepared(ctx_, [&](sq::Writer&) -> Error {
    auto q = OpenQueue<std::string>(ctx_, *jobs_, "mail");
    EXPECT_FALSE(q);
    if (!q) {
      EXPECT_TRUE(Is(q.error(), ErrInvalidRequest)) << q.error().Text();
    }
    EXPECT_TRUE(Is(jobs_->Maintain(ctx_).Err, ErrInvalidRequest));
    EXPECT_TRUE(Is(jobs_->Close(ctx_), ErrInvalidRequest));
    // The callback returns no error, so inside is expected to be empty.
    return {};
  });
  EXPECT_FALSE(inside);
}

using HostedTest = testing::HostedFixture;

TEST_F(HostedTest, TablesLiveInTheDatabasesFileWithTheirOwnHistory) {
  // The hosted store uses the database's own file object, keeps the host's application id and
  // records its two migrations in its own table.
  EXPECT_EQ(&file(), db_->SQLiteFile());
  EXPECT_EQ(Int("pragma application_id"), testing::kHostAppID);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_migrations"), 2);
  // Ids in this file start at 1.
  EXPECT_EQ(*state().NextID(ctx_), 1);
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "mail");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_queues where name = 'mail'"), 1);
  // Its snapshot is the SQL database's own.
  auto files = jobs_->Snapshot(ctx_, dir_.Join("snap"));
  ASSERT_TRUE(files);
  // The hosted store returns no files, because the SQL database's own snapshot covers its tables.
  EXPECT_TRUE(files->empty());
  EXPECT_TRUE(log_->Find("opened in a database"));

  // The file keeps its ids across a reopen in it.
  Reopen({.In = db_.get()});
  // Reopening in the same file continues after the reserved block at 1001.
  EXPECT_EQ(*state().NextID(ctx_), 1001);
}

TEST_F(HostedTest, OneStorePerDatabaseFile) {
  // The database already hosts jobs_, so a second store in it is refused with ErrInUse.
  auto second = Open(ctx_, *store_, {.In = db_.get()});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrInUse));
  EXPECT_EQ(second.error().Text(), "already in use: jobs: the database holds another store's queues");

  // Closing the job store leaves the host file open, so a new open in it succeeds.
  ASSERT_FALSE(jobs_->Close(ctx_));
  // The host's file stays open: the SQL database closes it.
  EXPECT_NE(db_->SQLiteFile(), nullptr);
  auto again = Open(ctx_, *store_, {.In = db_.get()});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE((*again)->Close(ctx_));

  // Once the database has closed, its file is null, and Open is refused with ErrInvalidRequest.
  ASSERT_FALSE(db_->Close(ctx_));
  EXPECT_EQ(db_->SQLiteFile(), nullptr);
  auto closed = Open(ctx_, *store_, {.In = db_.get()});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrInvalidRequest));
  EXPECT_EQ(closed.error().Text(), "invalid request: jobs: In a database that is closed");
}

TEST_F(HostedTest, AFailedOpenLeavesTheFileFree) {
  // Another engine's tables under the jobs' names: the migration fails.
  auto other = host_->Open("other");
  ASSERT_NE(other, nullptr);
  // A table under a jobs name with another shape makes the migration fail.
  ASSERT_TRUE(other->Exec(ctx_, "create table _quernhold_jobs_queues (x integer)"));
  auto bad = Open(ctx_, *store_, {.In = other.get()});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("jobs: open in a database: ")) << bad.error().Text();
  ASSERT_TRUE(other->Exec(ctx_, "drop table _quernhold_jobs_queues"));
  // The failed open left no claim on the file behind.
  auto good = Open(ctx_, *store_, {.In = other.get()});
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_FALSE((*good)->Close(ctx_));
}

// An application's usual shape: the SQL database and the job store kept in
// its file belong to one store, and closing the store closes the job store
// (attached later) before the database.
TEST_F(HostedTest, ADatabaseOfTheSameStoreHostsToo) {
  auto local = sqldb::Open(ctx_, *store_, "local", nullptr);
  ASSERT_TRUE(local) << local.error().Text();
  auto j = Open(ctx_, *store_, {.In = local->get()});
  ASSERT_TRUE(j) << j.error().Text();
  auto q = OpenQueue<std::string>(ctx_, **j, "mail");
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_FALSE(q->Enqueue(ctx_, "hello"));
  // The count is read through the SQL database, which shows that the enqueue landed in its file.
  auto rows = sqldb::Query(ctx_, **local, "select count(*) from _quernhold_jobs");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Values.size(), 1u);
  EXPECT_EQ(rows->Values[0][0], sq::Value::Int(1));
  // CloseAll closes the job store first and then the database. Afterwards the job store's calls
  // report ErrStoreClosed, and the database's file is null.
  CloseAll();
  EXPECT_TRUE(Is((*j)->Maintain(ctx_).Err, ErrStoreClosed));
  EXPECT_EQ((*local)->SQLiteFile(), nullptr);
}

TEST_F(HostedTest, AnUnboundCallInsideTheHostsTransactionFailsAtOnce) {
  // The same rule applies inside the host database's transaction: each unbound job-store call
  // fails at once with ErrInvalidRequest instead of waiting.
  Error inside = db_->Tx(ctx_, [&](sqldb::Tx&) -> Error {
    EXPECT_TRUE(Is(jobs_->Maintain(ctx_).Err, ErrInvalidRequest));
    auto s = OpenSchedule(ctx_, *jobs_, "nightly", Every(1h));
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrInvalidRequest));
    }
    return {};
  });
  EXPECT_FALSE(inside);
}

}  // namespace
}  // namespace quernhold::jobs
