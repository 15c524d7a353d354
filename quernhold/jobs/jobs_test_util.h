// A store directory with the job store open (in jobs.db, or hosted in a
// stand-in SQL database's file), a settable clock, a captured log, and SQL
// access to the job tables through the store's own file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "quernhold/internal/sqlite/database.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/store.h"

namespace quernhold::jobs::testing {

namespace sq = internal::sqlite;

inline constexpr std::int64_t kStart = 1'700'000'000'000;
inline constexpr std::int64_t kHostAppID = 0x5153514C;  // the SQL database engine's

// Stands in for an SQL database: it owns one open file and offers it until
// it is closed.
class FileDatabase final : public sq::Database {
 public:
  explicit FileDatabase(const std::string& path, sq::ConnectedHook connected = nullptr) {
    auto f = sq::File::Open(Context(), path, {.Readers = 4, .PageSize = 4096, .Connected = std::move(connected)});
    EXPECT_TRUE(f.has_value()) << f.error().Text();
    if (f) file_ = std::move(*f);
    if (file_) {
      EXPECT_FALSE(file_->Claim(Context(), kHostAppID));
    }
  }
  ~FileDatabase() override { Close(); }
  sq::File* SQLiteFile() override { return open_ ? file_.get() : nullptr; }
  void Close() {
    if (open_ && file_) {
      EXPECT_FALSE(file_->Close());
    }
    open_ = false;
  }

 private:
  std::unique_ptr<sq::File> file_;
  bool open_ = true;
};

class JobsFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { CloseAll(); }

  void CloseAll() {
    if (store_) {
      EXPECT_FALSE(store_->Close(ctx_));
    }
    jobs_.reset();
    store_.reset();
  }
  void Reopen(Options options = {}, std::int64_t memory = 0) {
    CloseAll();
    auto s = ::quernhold::Open(ctx_, dir_.Join("store"),
                               {.Logger = Logger(log_),
                                .Manual = true,
                                .Clock = real_clock_ ? SystemClock() : clock_.AsClock(),
                                .Memory = memory});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    auto j = Open(ctx_, *store_, options);
    ASSERT_TRUE(j) << j.error().Text();
    jobs_ = std::move(*j);
  }
  detail::StoreState& state() { return *jobs_->state(); }
  sq::File& file() { return state().file(); }
  std::int64_t NowMs() const { return clock_.Now().UnixMilli(); }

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
  internal::testutil::TempDir dir_;
  Context ctx_;
  SettableClock clock_{Time::UnixMilli(kStart)};
  std::shared_ptr<CaptureLogHandler> log_ = std::make_shared<CaptureLogHandler>();
  std::unique_ptr<::quernhold::Store> store_;
  std::shared_ptr<Store> jobs_;
};

}  // namespace quernhold::jobs::testing
