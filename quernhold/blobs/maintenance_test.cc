// Maintenance: bounded batches of expiry and of cleared marks, the removal
// of unnamed contents, its quiet warning, and the plans of its statements.
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "quernhold/blobs/maintenance.h"
#include "quernhold/blobs/many_test_util.h"
#include "quernhold/blobs/reads.h"

namespace quernhold::blobs::testing {
namespace {

// Reopens the fixture's directory as a manual store on the test clock, so time moves and passes
// run only when a test says so.
class MaintenanceTest : public ManyFixture {
 protected:
  void SetUp() override {
    ManyFixture::SetUp();
    // The fixture's own store is closed first, before the same directory is opened again.
    CloseAll();
    // Manual: the passes are the test's own; a timed one in the middle of a
    // slow test would expire or clear what the test counts.
    auto s = ::quernhold::Open(ctx_, Dir(), {.Logger = Logger(log_), .Manual = true, .Clock = clock_.AsClock()});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    auto b = blobs::Open(ctx_, *store_, {.KeepFree = -1});
    ASSERT_TRUE(b) << b.error().Text();
    blobs_ = std::move(*b);
  }
  // Runs one pass, fails the test on any error, and returns the counts.
  Maintained Pass() {
    Maintained m;
    Error err = blobs_->Maintain(ctx_, m);
    EXPECT_FALSE(err) << err.Text();
    return m;
  }
  std::shared_ptr<CaptureLogHandler> log_ = std::make_shared<CaptureLogHandler>();
};

TEST_F(MaintenanceTest, ExpiryAtNowAndInBatches) {
  Bucket b = Open_("b");
  // Expiring exactly at now, it goes in the first pass, because the statement deletes rows with
  // expires <= now.
  ASSERT_TRUE(Put(b, "now", "x", {ExpireAt(clock_.Now())}));
  ASSERT_TRUE(Put(b, "later", std::string(20000, 'l'), {ExpireAt(clock_.Now().Add(std::chrono::milliseconds(1)))}));
  auto m = Pass();
  EXPECT_EQ(m.Expired, 1);
  EXPECT_EQ(Objects(), 1);
  clock_.Advance(std::chrono::milliseconds(1));
  m = Pass();
  EXPECT_EQ(m.Expired, 1);
  EXPECT_EQ(Objects(), 0);
  // The 20000-byte body of "later" was a file under content id 2, and it is gone in the same pass
  // as its row.
  EXPECT_FALSE(Exists(detail::ObjectName(2)));
  EXPECT_EQ(Count("select count(*) from contents"), 0);  // the file after its batch, the row in the same pass

  // One millisecond before now, so every filled object is already due.
  const std::string past = std::to_string(clock_.Now().UnixMilli() - 1);
  Fill(b, "e/", 25000, past);
  std::vector<std::int64_t> sizes;
  Error err;
  const std::int64_t now = clock_.Now().UnixMilli();
  // Batches is called directly with a del that records each batch's size. 25000 due rows split
  // into 10000, 10000 and 5000, and the short third batch ends the loop.
  const std::int64_t total = detail::Batches(
      ctx_, S(),
      [&](detail::Change&, detail::sqlite::Writer& w) -> Result<std::vector<std::int64_t>> {
        auto rows = w.QueryContext(ctx_, detail::kExpireStatement, {now, detail::kBatch});
        if (!rows) return Fail(rows.error());
        std::vector<std::int64_t> ids;
        while (rows->Next()) ids.push_back(0), (void)rows->Scan(ids.back());
        if (Error e = rows->Close()) return Fail(e);
        sizes.push_back(static_cast<std::int64_t>(ids.size()));
        return ids;
      },
      err);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(total, 25000);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{10000, 10000, 5000}));
  // The seed object is not due, so its content still has its one name.
  EXPECT_EQ(Count("select names from contents where id = (select content from objects where path = 'seed')"), 1);

  // A pass stops at ten batches of 10000, so 150000 due rows take two passes: 100000, then 50000.
  Fill(b, "e/", 150000, past);
  EXPECT_EQ(Pass().Expired, 100000);
  EXPECT_EQ(Pass().Expired, 50000);
  EXPECT_EQ(Objects(), 1);
}

TEST_F(MaintenanceTest, MarksAreWorkedOffThenDropped) {
  Bucket root = Open_("b");
  Bucket f = root.Of("f");
  // 120000 rows under f/ need more than one pass's 100000, so the mark survives the first pass.
  Fill(root, "f/", 120000);
  ASSERT_FALSE(f.Clear(ctx_));
  const std::int64_t first = Count("select revision from cleared");
  auto m = Pass();
  EXPECT_EQ(m.Cleared, 100000);
  EXPECT_EQ(Objects("path like 'f/%'"), 20000);
  EXPECT_EQ(Count("select count(*) from cleared"), 1);

  // Written after the mark, then cleared again: the mark is raised, and a
  // pass working from the first revision leaves it for the newer objects.
  Fill(root, "f/n", 5, "null", 0);
  Exec("update objects set revision = " + std::to_string(first + 1) + " where path like 'f/n%'");
  S().revision.store(first + 1);
  ASSERT_FALSE(f.Clear(ctx_));
  const std::int64_t raised = Count("select revision from cleared");
  EXPECT_GT(raised, first);
  Error err;
  // Working from the old revision, DropMark deletes only the 20000 rows at or below it. Its short
  // batch then finds no mark row with that revision, so the raised mark stays.
  EXPECT_EQ(detail::DropMark(ctx_, S(), {root.id(), "f/", first}, err), 20000);
  EXPECT_FALSE(err);
  EXPECT_EQ(Count("select count(*) from cleared"), 1);
  EXPECT_EQ(Objects("path like 'f/%'"), 5);
  // The next pass reads the raised mark, removes the five newer rows in a short batch, and deletes
  // the mark.
  m = Pass();
  EXPECT_EQ(m.Cleared, 5);
  EXPECT_EQ(Count("select count(*) from cleared"), 0);
  EXPECT_EQ(Objects(), 1);  // the seed
  EXPECT_EQ(Count("select names from contents"), 1);
}

TEST_F(MaintenanceTest, NothingIsRemovedUnderASnapshot) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "a", std::string(20000, 'a')));
  // An exclusive hold makes RemoveUnnamed's try_lock_shared fail, so that step does nothing in
  // this pass.
  S().collection.lock();  // as a snapshot holds it
  ASSERT_FALSE(b.Delete(ctx_, "a"));
  EXPECT_EQ(Pass().Removed, 0);
  S().collection.unlock();
  EXPECT_TRUE(Exists(detail::ObjectName(1)));
  EXPECT_EQ(Count("select count(*) from contents where names = 0"), 1);
  const auto syncs = S().folder_syncs.load();
  EXPECT_EQ(Pass().Removed, 1);
  EXPECT_FALSE(Exists(detail::ObjectName(1)));
  // Exactly one folder sync, for the subfolder of id 1, happens before its row is deleted.
  EXPECT_EQ(S().folder_syncs.load(), syncs + 1);  // objects/0, before the row went
  EXPECT_EQ(Count("select count(*) from contents"), 0);
  // A file already gone counts as removed.
  ASSERT_TRUE(Put(b, "b", std::string(20000, 'b')));
  S().collection.lock();
  ASSERT_FALSE(b.Delete(ctx_, "b"));
  S().collection.unlock();
  // Removing the file beforehand still lets RemoveUnnamed count it and delete its row.
  ASSERT_EQ(::unlink((BlobsDir() + "/" + detail::ObjectName(2)).c_str()), 0);
  EXPECT_EQ(Pass().Removed, 1);
}

// A directory at the file's path makes RemoveFile fail for content 1, while content 2 still goes
// in the first pass.
TEST_F(MaintenanceTest, AFileThatCannotGoWarnsOncePerTenMinutes) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "a", std::string(20000, 'a')));
  ASSERT_TRUE(Put(b, "b", std::string(20000, 'b')));
  S().collection.lock();
  ASSERT_FALSE(b.Delete(ctx_, "a"));
  ASSERT_FALSE(b.Delete(ctx_, "b"));
  S().collection.unlock();
  // A folder in place of the first file: it cannot be removed as a file.
  const std::string path = BlobsDir() + "/" + detail::ObjectName(1);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0750), 0);
  WriteFile(path + "/inside", "x");
  auto m = Pass();
  EXPECT_EQ(m.Removed, 1);
  EXPECT_EQ(log_->Count("files no key names wait to be removed"), 1u);
  EXPECT_EQ(Pass().Removed, 0);
  // Nine minutes later the warning is still held back, even though the failure keeps recurring.
  clock_.Advance(std::chrono::minutes(9));
  EXPECT_EQ(Pass().Removed, 0);
  EXPECT_EQ(log_->Count("files no key names wait to be removed"), 1u);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(Pass().Removed, 0);
  auto lines = log_->FindAll("files no key names wait to be removed");
  ASSERT_EQ(lines.size(), 2u);
  // The second line counts 3, the failed passes since the first line.
  EXPECT_EQ(lines[1].Text("count"), "3");
  EXPECT_EQ(lines[1].level, LogLevel::Warn);
  // Content 1 keeps its row, because its file was never removed.
  EXPECT_EQ(Count("select count(*) from contents where names = 0"), 1);
}

TEST_F(MaintenanceTest, TheWholePassAndItsLine) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "gone", "x", {TTL(std::chrono::seconds(1))}));
  // "dropped" is an upload left open, and "ended" is written and then has its context cancelled,
  // so this pass aborts one upload.
  auto up = b.Create(ctx_, "dropped");
  auto [c, cancel] = WithCancel(ctx_);
  auto ended = b.Create(c, "ended");
  ASSERT_TRUE(up && ended);
  ASSERT_TRUE(ended->Write(std::string(20000, 'e')));
  cancel();
  // A stray file in uploads is removed by the sweep.
  WriteFile(BlobsDir() + "/uploads/ff", "left over");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(detail::MaintainInBackground(ctx_, *blobs_));
  auto line = log_->Find("maintenance finished");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, LogLevel::Debug);
  std::vector<std::string> keys;
  for (const auto& a : line->attrs) keys.push_back(a.key);
  // "engine" comes first, ahead of the pass's own attributes.
  EXPECT_EQ(keys, (std::vector<std::string>{"engine", "duration", "expired", "cleared", "removed", "aborted",
                                            "scrubbed_bytes", "damaged", "failed"}));
  EXPECT_EQ(line->Text("expired"), "1");
  EXPECT_EQ(line->Text("aborted"), "1");
  EXPECT_EQ(line->Text("failed"), "false");
  EXPECT_FALSE(Exists("uploads/ff"));
  // At Info level the pass still runs but writes no line, so the count stays at 1.
  log_->SetLevel(LogLevel::Info);
  ASSERT_FALSE(detail::MaintainInBackground(ctx_, *blobs_));
  EXPECT_EQ(log_->Count("maintenance finished"), 1u);

  // Passes take turns; after Close a pass is refused.
  std::vector<std::thread> threads;
  // Four concurrent passes each succeed, taking turns on the maintenance token.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE(blobs_->Maintain(ctx_)); });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(blobs_->Close(ctx_));
  EXPECT_TRUE(Is(blobs_->Maintain(ctx_), ErrClosed));
}

// The plan of a statement, its lines joined.
std::string Plan(const std::string& db_path, std::string_view sql) {
  // Opens a separate read-only connection and runs EXPLAIN QUERY PLAN. Column 3 of each plan row
  // is its detail text.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  const std::string q = "explain query plan " + std::string(sql);
  EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Each statement must use its named index or primary key range, and none may scan objects in full,
// whether under its alias o or its own name.
TEST_F(MaintenanceTest, StatementsUseTheirIndexes) {
  const std::string db = BlobsDir() + "/blobs.db";
  struct Case {
    std::string_view sql;
    std::string_view uses;
  } cases[] = {
      {detail::kExpireStatement, "USING COVERING INDEX objects_by_expiry (expires<?)"},
      {detail::kDropStatement, "USING PRIMARY KEY (bucket=? AND path>? AND path<?)"},
      {detail::kUnnamedQuery, "SCAN contents USING INDEX contents_unnamed"},
      {detail::kScanQuery, "USING PRIMARY KEY (bucket=? AND path>? AND path<?)"},
      {detail::kUsageQuery, "USING PRIMARY KEY (bucket=? AND path>? AND path<?)"},
      {detail::kOpenQuery, "USING PRIMARY KEY (bucket=? AND path=?)"},
      {detail::kStatQuery, "USING PRIMARY KEY (bucket=? AND path=?)"},
  };
  for (const auto& c : cases) {
    const std::string plan = Plan(db, c.sql);
    EXPECT_NE(plan.find(c.uses), std::string::npos) << c.sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN o\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN objects\n"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace quernhold::blobs::testing
