// Open, close, the schema, content ids, names and the recovery at open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "quernhold/blobs/blobs_test_util.h"

namespace quernhold::blobs::testing {
namespace {

using StoreTest = BlobsFixture;

TEST_F(StoreTest, SchemaAndLayout) {
  EXPECT_EQ(Count("pragma application_id"), 0x51424C42);
  EXPECT_EQ(Count("pragma page_size"), 4096);
  EXPECT_EQ(Count("select count(*) from pragma_table_list where schema = 'main' and name in "
                  "('buckets','objects','contents','bodies','cleared','meta','scrub') and strict = 1"),
            7);
  EXPECT_EQ(Count("select count(*) from meta where name in ('revision','ids','settled') and value >= 0"), 3);
  EXPECT_EQ(Count("select count(*) from scrub where content = 0 and offset = 0 and state is null and pace = 0"), 1);
  EXPECT_TRUE(Exists("uploads"));
  EXPECT_TRUE(Exists("objects"));
}

TEST_F(StoreTest, SecondOpenIsRefusedAndCallsAfterCloseFail) {
  auto again = blobs::Open(ctx_, *store_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInUse));
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "k", "x"));
  ASSERT_FALSE(blobs_->Close(ctx_));
  EXPECT_TRUE(Is(Put(b, "k", "y").error(), ErrClosed));
  EXPECT_TRUE(Is(OpenBucket(ctx_, *blobs_, "b").error(), ErrClosed));
  EXPECT_FALSE(blobs_->Close(ctx_));  // the same outcome again
}

TEST_F(StoreTest, ABucketNeverOpenedRefusesEveryCall) {
  const Bucket b;
  auto refused = [](const Error& err) { return Is(err, ErrInvalidRequest); };
  EXPECT_TRUE(refused(b.Create(ctx_, "k").error()));
  EXPECT_TRUE(refused(b.Open(ctx_, "k").error()));
  EXPECT_TRUE(refused(b.Stat(ctx_, "k").error()));
  EXPECT_TRUE(refused(b.Delete(ctx_, "k")));
  EXPECT_TRUE(refused(b.Copy(ctx_, "k", "l").error()));
  EXPECT_TRUE(refused(b.Move(ctx_, "k", "l").error()));
  EXPECT_TRUE(refused(b.Clear(ctx_)));
  EXPECT_TRUE(refused(b.Scan(ctx_, {}).error()));
  EXPECT_TRUE(refused(b.Usage(ctx_).error()));
  EXPECT_TRUE(refused(b.Of("o").Stat(ctx_, "k").error()));
}

TEST_F(StoreTest, CloseWaitsForAdmittedCallsOrItsContext) {
  Bucket b = Open_("b");
  ASSERT_TRUE(S().AdmitWrite(ctx_).ok());  // an admitted call that has not left
  auto [short_ctx, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(Is(blobs_->Close(short_ctx), ErrCanceled));
  S().LeaveWrite();
  EXPECT_FALSE(blobs_->Close(ctx_));
  EXPECT_FALSE(blobs_->Close(ctx_));
}

TEST(NamesTest, IdsAndPaths) {
  EXPECT_EQ(detail::ObjectName(1), "objects/0/1");
  EXPECT_EQ(detail::ObjectName(4096), "objects/1/1000");
  EXPECT_EQ(detail::ObjectName(74565), "objects/12/12345");
  EXPECT_EQ(detail::UploadName(74565), "uploads/12345");
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> id;
  } cases[] = {{"1", 1}, {"1000", 4096}, {"ff", 255}, {"0", {}}, {"0a", {}}, {"A", {}},
               {"+1", {}}, {"x", {}}, {"", {}}, {"05", {}}, {"8000000000000000", {}}};
  for (const auto& c : cases) EXPECT_EQ(detail::IDOf(c.name), c.id) << c.name;
}

TEST_F(StoreTest, IdsAreReservedInBlocksAndNeverGivenTwice) {
  std::int64_t id = 0;
  for (int i = 0; i < 1000; ++i) id = *S().TakeID(ctx_);
  EXPECT_EQ(id, 1000);
  EXPECT_EQ(Count("select value from meta where name = 'ids'"), 1000);
  EXPECT_EQ(*S().TakeID(ctx_), 1001);
  EXPECT_EQ(Count("select value from meta where name = 'ids'"), 2000);
  // Held ids keep the mark below them.
  EXPECT_EQ(S().SettledMark(), 0);
  for (std::int64_t i = 1; i <= 1001; ++i) S().LetGo(i);
  EXPECT_EQ(S().SettledMark(), 1001);
  Reopen();
  EXPECT_EQ(*S().TakeID(ctx_), 2001);
  EXPECT_EQ(Count("select value from meta where name = 'settled'"), 2000);
}

TEST_F(StoreTest, RecoveryRemovesOnlyUnnamedFilesAboveTheMark) {
  Bucket b = Open_("b");
  auto big = Put(b, "big", std::string(20000, 'a'));  // id 1, named, objects/0/1
  ASSERT_TRUE(big) << big.error().Text();
  ASSERT_FALSE(blobs_->Close(ctx_));
  ASSERT_FALSE(store_->Close(ctx_));
  store_.reset();
  blobs_.reset();
  // Settled is 1000 after the close; pretend the crash came before settling.
  Exec("update meta set value = 3 where name = 'settled'");
  const std::string sub = BlobsDir() + "/objects/0/";
  WriteFile(sub + "2", "at or below the mark");
  WriteFile(sub + "5", "above the mark, unnamed");
  WriteFile(sub + "05", "no id");
  WriteFile(sub + "x", "no id");
  const std::string outside = dir_.Join("outside");
  WriteFile(outside, "a link's target");
  ASSERT_EQ(::symlink(outside.c_str(), (sub + "7").c_str()), 0);
  ASSERT_EQ(::mkdir((BlobsDir() + "/uploads/3").c_str(), 0750), 0);
  WriteFile(BlobsDir() + "/uploads/3/inner", "x");
  WriteFile(BlobsDir() + "/uploads/zz", "x");
  const std::string outside_dir = dir_.Join("outside_dir");
  ASSERT_EQ(::mkdir(outside_dir.c_str(), 0750), 0);
  WriteFile(outside_dir + "/keep", "x");
  ASSERT_EQ(::symlink(outside_dir.c_str(), (BlobsDir() + "/uploads/9").c_str()), 0);
  store_.reset();
  Reopen();
  EXPECT_TRUE(Exists("objects/0/1"));
  EXPECT_TRUE(Exists("objects/0/2"));
  EXPECT_FALSE(Exists("objects/0/5"));
  EXPECT_TRUE(Exists("objects/0/05"));
  EXPECT_TRUE(Exists("objects/0/x"));
  EXPECT_FALSE(Exists("objects/0/7"));
  EXPECT_EQ(ReadFile(outside), "a link's target");
  EXPECT_FALSE(Exists("uploads/3"));
  EXPECT_FALSE(Exists("uploads/zz"));
  EXPECT_FALSE(Exists("uploads/9"));
  EXPECT_EQ(ReadFile(outside_dir + "/keep"), "x");
  EXPECT_EQ(Count("select value from meta where name = 'settled'"), Count("select value from meta where name = 'ids'"));
}

TEST_F(StoreTest, NamesAndRevisionsAcrossReopen) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "a", std::string(20000, 'x')));
  ASSERT_TRUE(Put(b, "b", "small"));
  ASSERT_TRUE(Put(b, "a", "replaced"));  // the file content loses its only name
  EXPECT_EQ(Count("select value from meta where name = 'revision'"), 3);
  EXPECT_EQ(Count("select count(*) from contents where names = 0 and inline = 0"), 1);
  EXPECT_FALSE(Exists("objects/0/1"));  // removed after the commit
  Reopen();
  b = Open_("b");
  ASSERT_TRUE(Put(b, "b", "again"));
  EXPECT_EQ(Count("select value from meta where name = 'revision'"), 4);
  EXPECT_EQ(Count("select max(revision) from objects"), 4);
  EXPECT_EQ(Count("select count(*) from contents where inline = 1"), 2);  // the old inline body went at once
  EXPECT_EQ(Count("select count(*) from bodies"), 2);
}

TEST_F(StoreTest, CoalescedFolderSyncsShareOneRun) {
  auto sub = S().MakeDir(0);
  ASSERT_TRUE(sub);
  // Hold the coalescer as if an fsync were running, gather callers, then let it finish.
  ASSERT_FALSE(S().SyncShared("objects/0", **sub));
  std::shared_ptr<detail::DirSync> ds;
  {
    std::lock_guard lock(S().folders_mu);
    ds = S().syncs["objects/0"];
  }
  {
    std::lock_guard lock(ds->mu);
    ds->running = true;
    ++ds->begun;
  }
  const auto before = S().folder_syncs.load();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_FALSE(S().SyncShared("objects/0", **sub)); });
  // Give every caller time to note its target and wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(ds->mu);
    ds->running = false;
    ds->synced = ds->begun;
    ds->done.notify_all();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(S().folder_syncs.load() - before, 1u);
}

// A ticket taken after a change names the first fsync begun later: one
// fsync answers every ticket taken before it began, and a ticket asked about
// after later fsyncs still gets the outcome of its own.
TEST_F(StoreTest, FolderSyncTicketsShareOneRunAndKeepTheirOutcome) {
  auto sub = S().MakeDir(0);
  ASSERT_TRUE(sub);
  const auto before = S().folder_syncs.load();
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(S().SyncTicket("objects/0"));
  for (std::uint64_t t : tickets) EXPECT_FALSE(S().SyncFor("objects/0", **sub, t));
  EXPECT_EQ(S().folder_syncs.load() - before, 1u);

  // A failed fsync (a folder handle that is not open) fails its tickets
  // only, however late they are asked about.
  const detail::Dir broken;
  const std::uint64_t failed = S().SyncTicket("objects/0");
  Error err = S().SyncFor("objects/0", broken, failed);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("blobs: sync objects/0: "), std::string::npos) << err.Text();
  const std::uint64_t later = S().SyncTicket("objects/0");
  EXPECT_FALSE(S().SyncFor("objects/0", **sub, later));
  EXPECT_TRUE(S().SyncFor("objects/0", **sub, failed));
  EXPECT_FALSE(S().SyncFor("objects/0", **sub, tickets[0]));
  EXPECT_EQ(S().folder_syncs.load() - before, 3u);
}

// Subfolders are remembered by name: publishing into many of them keeps a
// few descriptors open, not one for every subfolder the engine has used.
TEST_F(StoreTest, ManySubfoldersKeepFewDescriptorsOpen) {
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = open_fds();
  for (std::int64_t n = 0; n < 300; ++n) {
    auto sub = S().MakeDir(n);
    ASSERT_TRUE(sub) << sub.error().Text();
    EXPECT_EQ((*sub)->shown(), BlobsDir() + "/objects/" + detail::Hex(n));
  }
  EXPECT_LE(open_fds() - before, static_cast<long>(detail::State::kOpenSubfolders));
  // Each is made durable once: made again, or opened again after its handle
  // went, it costs no fsync of objects.
  const auto syncs = S().folder_syncs.load();
  for (std::int64_t n : {0, 150, 299}) {
    ASSERT_TRUE(S().MakeDir(n));
    ASSERT_TRUE(S().SubDir(n));
  }
  EXPECT_EQ(S().folder_syncs.load(), syncs);
  // A real publish into the last one still works, and reads back.
  auto b = Open_("b");
  ASSERT_TRUE(Put(b, "k", std::string(40000, 'x')));
  auto r = b.Open(ctx_, "k");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->has_value());
}

TEST_F(StoreTest, FreeSpaceCheck) {
  S().keep_free = -1;
  EXPECT_FALSE(S().CheckFree(1LL << 61));
  S().keep_free = 1;
  EXPECT_FALSE(S().CheckFree(0));
  S().keep_free = 1LL << 30;
  EXPECT_TRUE(Is(S().CheckFree(1LL << 61), ErrResourceLimit));
}

}  // namespace
}  // namespace quernhold::blobs::testing
