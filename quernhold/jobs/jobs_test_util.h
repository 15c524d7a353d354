// A store directory with the job store open (in jobs.db, or hosted in an SQL
// database's file), a settable clock, a captured log, and SQL access to the
// job tables through the store's own file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace quernhold::jobs::testing {

namespace sq = internal::sqlite;

using internal::testutil::kStart;
inline constexpr std::int64_t kHostAppID = 0x5153514C;  // the SQL database engine's

// SQL databases of the SQL database engine in a store of their own, for job
// stores kept in their files: the host outlives the reopens of the job
// store's own store.
class SqlHost {
 public:
  explicit SqlHost(const std::string& dir) {
    auto s = ::quernhold::Open(Context(), dir, {.Manual = true});
    EXPECT_TRUE(s) << s.error().Text();
    if (s) store_ = std::move(*s);
  }
  ~SqlHost() {
    if (store_) {
      EXPECT_FALSE(store_->Close(Context()));
    }
  }
  // Opens the database name (no migrations of its own).
  std::shared_ptr<sqldb::DB> Open(std::string_view name) {
    if (!store_) return nullptr;
    auto db = sqldb::Open(Context(), *store_, name, nullptr);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }

 private:
  std::unique_ptr<::quernhold::Store> store_;
};

// A bare access-layer file offered as a job store's host, for tests that
// watch the host's connection (a commit hook counting transactions).
class FileDatabase final : public sq::Database {
 public:
  explicit FileDatabase(const std::string& path, sq::ConnectedHook connected) {
    auto f = sq::File::Open(Context(), path, {.Readers = 4, .PageSize = 4096, .Connected = std::move(connected)});
    EXPECT_TRUE(f.has_value()) << f.error().Text();
    if (f) file_ = std::move(*f);
    if (file_) {
      EXPECT_FALSE(file_->Claim(Context(), kHostAppID));
    }
  }
  ~FileDatabase() override {
    if (file_) {
      EXPECT_FALSE(file_->Close());
    }
  }
  sq::File* SQLiteFile() override { return file_.get(); }

 private:
  std::unique_ptr<sq::File> file_;
};

class JobsFixture : public internal::testutil::EngineFixture<Store> {
 protected:
  JobsFixture() : EngineFixture("jobs.db") {}
  void SetUp() override { Reopen(); }

  void Reopen(Options options = {}, std::int64_t memory = 0) {
    OpenAll({.Logger = Logger(log_),
             .Manual = true,
             .Clock = real_clock_ ? SystemClock() : clock_.AsClock(),
             .Memory = memory},
            [&](const Context& ctx, ::quernhold::Store& s) { return Open(ctx, s, options); });
  }
  detail::StoreState& state() { return *jobs_->state(); }
  sq::File& file() { return state().file(); }

  // One integer from the job tables.
  std::int64_t Int(std::string_view query, std::initializer_list<sq::Arg> args = {}) {
    std::int64_t v = -1;
    Error err = file().Lookup(ctx_, [&](sq::Reader& r) { return sq::QueryRow(ctx_, r, query, args).Scan(v); });
    EXPECT_FALSE(err) << query << ": " << err.Text();
    return v;
  }
  std::string Text(std::string_view query, std::initializer_list<sq::Arg> args = {}) {
    std::string v;
    Error err = file().Lookup(ctx_, [&](sq::Reader& r) { return sq::QueryRow(ctx_, r, query, args).Scan(v); });
    EXPECT_FALSE(err) << query << ": " << err.Text();
    return v;
  }
  Error Exec(std::string_view statement, std::initializer_list<sq::Arg> args = {}) {
    return file().UpdatePrepared(ctx_, [&](sq::Writer& w) -> Error {
      auto r = w.ExecContext(ctx_, statement, args);
      return r ? Error() : r.error();
    });
  }
  // What a settlement does to a job that fails for good: its row moves to
  // the failed table (the claims that do it come with the enqueue path).
  Error FailForGood(std::int64_t queue, std::string_view key) {
    const std::int64_t now = NowMs();
    return file().UpdatePrepared(ctx_, [&](sq::Writer& w) -> Error {
      auto moved = w.ExecContext(
          ctx_,
          "insert into _quernhold_jobs_failed (queue, id, key, at, attempt, failed, error, value) select j.queue, "
          "j.id, j.key, j.at, j.attempt + 1, ?3, 'boom', j.value from _quernhold_jobs_keys as k join "
          "_quernhold_jobs as j on j.queue = k.queue and j.next = k.next and j.id = k.id where k.queue = ?1 and "
          "k.key = ?2",
          {queue, key, now});
      if (!moved) return moved.error();
      auto gone = w.ExecContext(ctx_,
                                "delete from _quernhold_jobs where (queue, next, id) in (select queue, next, id "
                                "from _quernhold_jobs_keys where queue = ?1 and key = ?2)",
                                {queue, key});
      return gone ? Error() : gone.error();
    });
  }

  // The system's clock instead of clock_, for tests of threads that sleep
  // until a time.
  bool real_clock_ = false;
  std::shared_ptr<CaptureLogHandler> log_ = std::make_shared<CaptureLogHandler>();
  std::shared_ptr<Store>& jobs_ = engine_;
};

// The job store hosted in the SQL database db_ (named by the constructor)
// of a store of its own under dir_/host.
class HostedFixture : public JobsFixture {
 protected:
  explicit HostedFixture(std::string name = "app") : name_(std::move(name)) {}
  void SetUp() override {
    host_ = std::make_unique<SqlHost>(dir_.Join("host"));
    db_ = host_->Open(name_);
    ASSERT_NE(db_, nullptr);
    Reopen({.In = db_.get()});
  }
  void TearDown() override {
    CloseAll();
    db_.reset();
    host_.reset();
  }
  std::string name_;
  std::unique_ptr<SqlHost> host_;
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace quernhold::jobs::testing
