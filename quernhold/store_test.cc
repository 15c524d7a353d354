/*
 * Exercises the store runtime on temporary directories. It covers Open's checks and creation, the
 * directory lock within one process and across processes, and Claim's name rules and release. It
 * also covers Close ordering, repeated, concurrent and cancelled Close, destruction without Close,
 * the memory budget and the clock. RecordingEngine appends its name to a shared vector when
 * closed, so tests can read the order, and can block its Close on a Signal to hold the shutdown.
 */
#include "quernhold/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold {
namespace {

using internal::testutil::TempDir;

// A default-constructed Context passed to every call that needs one.
const Context kBg;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reports a failed open as a test failure and returns null so callers can assert on it.
std::unique_ptr<Store> MustOpen(const std::string& dir, Options opts = {}) {
  auto s = Open(kBg, dir, std::move(opts));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// An engine that notes when it is closed and returns a set error.
class RecordingEngine : public Engine {
 public:
  RecordingEngine(std::string name, std::vector<std::string>* order, Error err = {})
      : name_(std::move(name)), order_(order), err_(std::move(err)) {}
  // Waiting on hold first lets a test keep the shutdown inside this Close; ctx_ended records
  // whether the shutdown's context had ended.
  Error Close(const Context& ctx) override {
    if (hold) hold->Wait();
    ctx_ended = ctx.Done();
    order_->push_back(name_);
    return err_;
  }
  Signal* hold = nullptr;  // when set, Close waits for it
  bool ctx_ended = false;

 private:
  std::string name_;
  std::vector<std::string>* order_;
  Error err_;
};

TEST(Open, RefusesEmptyDirectoryAndNegativeMemory) {
  TempDir tmp;
  auto empty = Open(kBg, "", {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrInvalidRequest));
  EXPECT_EQ(empty.error().Text(), "invalid request: empty directory or negative memory");

  // Memory -1 is refused before the directory is made, so the path must not exist afterwards.
  auto negative = Open(kBg, tmp.Join("neg"), {.Memory = -1});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(Is(negative.error(), ErrInvalidRequest));
  EXPECT_FALSE(Exists(tmp.Join("neg"))) << "nothing is created";
}

TEST(Open, CreatesTheDirectoryLogsAndKeepsDirAsGiven) {
  TempDir tmp;
  auto capture = std::make_shared<CaptureLogHandler>();
  // The trailing slash stays in Dir(), though the folder made has none.
  const std::string dir = tmp.Join("a/b/store/");
  auto store = MustOpen(dir, {.Logger = Logger(capture)});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Dir(), dir);
  EXPECT_TRUE(IsDir(tmp.Join("a/b/store")));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("a/b/store").c_str(), &st), 0);
  // Bits the umask may clear are masked off both sides, since the test runs under an unknown
  // umask.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u & ~0022u);
  auto opened = capture->Find("store opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->level, LogLevel::Info);
  EXPECT_EQ(opened->Text("dir"), dir);
  EXPECT_TRUE(store->Close(kBg).ok());
  auto closed = capture->Find("store closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Text("dir"), dir);
}

// A directory named through a link and "..": the store makes, locks and
// holds the one the system names, and its claims lie inside it.
TEST(Open, HoldsTheDirectoryTheSystemNames) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("real").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(tmp.Join("real/sub").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(tmp.Join("real/sub").c_str(), tmp.Join("link").c_str()), 0);
  // Lexically this is tmp/A, but the system resolves link to real/sub first, so ".." reaches real
  // and the store lands in real/A.
  const std::string dir = tmp.Join("link") + "/../A";
  auto store = Open(kBg, dir, {});
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->Dir(), dir);
  auto claimed = (*store)->Claim("blobs/");
  ASSERT_TRUE(claimed) << claimed.error().Text();
  EXPECT_TRUE(Exists(tmp.Join("real/A/LOCK")));
  EXPECT_TRUE(Exists(tmp.Join("real/A/blobs")));
  EXPECT_FALSE(Exists(tmp.Join("A"))) << "a directory was made where a lexical clean points";
  claimed->release();
  EXPECT_TRUE((*store)->Close(kBg).ok());
}

TEST(Open, CreateFailure) {
  TempDir tmp;
  std::ofstream(tmp.Join("file")) << "x";
  // The parent of file/store is a regular file, so creation fails; the message names the path as
  // given.
  auto s = Open(kBg, tmp.Join("file/store"), {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("create " + tmp.Join("file/store") + ": ")) << s.error().Text();
}

TEST(Open, SecondOpenInOneProcessIsInUseUntilTheFirstCloses) {
  TempDir tmp;
  auto first = MustOpen(tmp.path());
  auto second = Open(kBg, tmp.path(), {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrInUse));
  // Even within one process the lock refuses a second store, with the directory named as given.
  EXPECT_EQ(second.error().Text(), "already in use: " + tmp.path() + " is open in another store");
  ASSERT_TRUE(first->Close(kBg).ok());
  EXPECT_TRUE(Exists(tmp.Join("LOCK"))) << "LOCK stays after Close";
  auto third = Open(kBg, tmp.path(), {});
  ASSERT_TRUE(third) << third.error().Text();
}

// The child process only opens and reports; it never returns into the test.
TEST(Open, SecondOpenInAnotherProcess) {
  TempDir tmp;
  auto parent = MustOpen(tmp.path());
  // Forked while the parent holds the store: the child's Open must meet the lock.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = Open(kBg, tmp.path(), {});
    // The child reports only through its exit status and leaves with _exit, never running the
    // test's own teardown.
    const bool ok = !s && Is(s.error(), ErrInUse) && s.error().Text().ends_with("is open in another store");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's open must fail with ErrInUse";
  ASSERT_TRUE(parent->Close(kBg).ok());
  parent.reset();

  // A child holds the store and dies without closing it: the lock goes with it.
  int ready[2];
  // The pipe tells the parent that the child has opened the store, so the blocked Open below
  // cannot run before the child's.
  ASSERT_EQ(::pipe(ready), 0);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto s = Open(kBg, tmp.path(), {});
    const char c = s ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    // The child never closes the store; SIGKILL ends it with the lock still taken.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, '1') << "the child opened the store";
  auto blocked = Open(kBg, tmp.path(), {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrInUse));
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Open succeeds once the killed child is reaped, without any Close by the holder.
  auto after = Open(kBg, tmp.path(), {});
  EXPECT_TRUE(after) << after.error().Text();
}

TEST(Claim, Names) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  const struct {
    const char* name;
    const char* error;  // null: claimed
    const char* path;   // relative to the directory
  } cases[] = {
      {"", "invalid request: \".\" is not a name inside the store", nullptr},
      {".", "invalid request: \".\" is not a name inside the store", nullptr},
      {"./LOCK", "invalid request: \"LOCK\" is not a name inside the store", nullptr},
      {"../x", "invalid request: \"../x\" is not a name inside the store", nullptr},
      {"/etc/passwd", "invalid request: \"/etc/passwd\" is not a name inside the store", nullptr},
      {"a/../b", nullptr, "b"},
      {"b", "already in use: b", nullptr},
      {"blobs/", nullptr, "blobs"},
      {"blobs", "already in use: blobs", nullptr},
      {"sql/a.db", nullptr, "sql/a.db"},
      {"sql//./a.db", "already in use: sql/a.db", nullptr},
  };
  // Cases share one store and run in order: "b" is refused because "a/../b" already claimed it,
  // "blobs" because "blobs/" took that key, and "sql//./a.db" because it cleans to "sql/a.db".
  for (const auto& c : cases) {
    auto r = store->Claim(c.name);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      EXPECT_TRUE(Is(r.error(), std::string_view(c.error).starts_with("invalid") ? ErrInvalidRequest : ErrInUse));
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      // The path is Held() joined with the cleaned name, with no trailing slash even for "blobs/".
      EXPECT_EQ(r->path, store->Held() + "/" + c.path);
      EXPECT_TRUE(r->release);
    }
  }
  EXPECT_TRUE(IsDir(tmp.Join("blobs")));
  EXPECT_TRUE(IsDir(tmp.Join("sql")));
  // Only folders are made; the top-level "b" and "sql/a.db" are file claims that make no file.
  EXPECT_FALSE(Exists(tmp.Join("sql/a.db"))) << "a file claim creates no file";
  EXPECT_FALSE(Exists(tmp.Join("b")));
}

TEST(Claim, ReleaseLetsTheNameBeClaimedAgainOnce) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  auto first = store->Claim("kv.db");
  ASSERT_TRUE(first);
  first->release();
  auto second = store->Claim("kv.db");
  ASSERT_TRUE(second) << second.error().Text();
  first->release();  // a stray second call must not free the new owner's claim
  auto third = store->Claim("kv.db");
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), ErrInUse));
  auto release = second->release;
  // Destroying the store closes it; the copied release still holds the shared state it erases
  // from.
  store.reset();
  release();  // safe after the store has gone
}

TEST(Claim, FolderCreationFailureLeavesTheNameFree) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  std::ofstream(tmp.Join("plain")) << "x";
  // plain is a regular file, so its folder cannot be made and the name is not recorded.
  auto r = store->Claim("plain/x.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("create " + tmp.Join("plain") + ": ")) << r.error().Text();
  ::unlink(tmp.Join("plain").c_str());
  // With the file removed, the same name claims at once, showing the failed attempt left no entry.
  EXPECT_TRUE(store->Claim("plain/x.db"));
}

// The directory moved (renamed) while its store is open: what the store
// makes in it afterwards (a claimed name's folder, a file at a claimed path,
// a snapshot's folder) lands where the directory now is, and its old path
// is never made again, whatever is there by then.
TEST(Claim, AfterTheDirectoryMovedNamesStayInsideIt) {
  TempDir tmp;
  const std::string at = tmp.Join("at"), moved = tmp.Join("moved");
  auto store = MustOpen(at);
  // After the rename, the old path is gone; every later make goes through the held descriptor into
  // moved.
  ASSERT_EQ(::rename(at.c_str(), moved.c_str()), 0);
  for (const char* name : {"kv.db", "sql/app.db", "blobs/"}) {
    auto claim = store->Claim(name);
    ASSERT_TRUE(claim) << name << ": " << claim.error().Text();
    if (!std::string_view(name).ends_with('/')) std::ofstream(claim->path) << "x";
  }
  // With no engines attached, the snapshot still makes its folder, which must land inside moved.
  auto snapshot = store->Snapshot(kBg);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_FALSE(Exists(at));
  for (const std::string made : {"kv.db", "sql/app.db", "blobs"}) EXPECT_TRUE(Exists(moved + "/" + made)) << made;
  const std::string folder = snapshot->dir.substr(snapshot->dir.rfind('/') + 1);
  EXPECT_TRUE(folder.starts_with(".snapshot-") && IsDir(moved + "/" + folder)) << snapshot->dir;
}

TEST(Close, EnginesCloseLastFirstAndFailuresJoin) {
  TempDir tmp;
  auto capture = std::make_shared<CaptureLogHandler>();
  auto store = MustOpen(tmp.path(), {.Logger = Logger(capture)});
  std::vector<std::string> order;
  const Error bErr = Error::New("b failed");
  // Attached A, B, C; the shutdown must close them C, B, A.
  ASSERT_TRUE(store->Attach(std::make_shared<RecordingEngine>("A", &order)).ok());
  ASSERT_TRUE(store->Attach(std::make_shared<RecordingEngine>("B", &order, bErr)).ok());
  ASSERT_TRUE(store->Attach(std::make_shared<RecordingEngine>("C", &order)).ok());
  Error err = store->Close(kBg);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
  // Only B fails, so the joined error is B's alone, its text unchanged.
  EXPECT_TRUE(Is(err, bErr));
  EXPECT_EQ(err.Text(), "b failed");
  // A second Close returns the very error stored by the first and closes no engine again.
  Error again = store->Close(kBg);
  EXPECT_TRUE(again.SameAs(err)) << "a later Close returns the same result";
  EXPECT_EQ(order.size(), 3u) << "engines are closed once";
  auto warn = capture->Find("store closed with errors");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, LogLevel::Warn);
  EXPECT_EQ(warn->Text("error"), "b failed");
  // With a failure, the warning replaces the plain "store closed" record.
  EXPECT_EQ(capture->Count("store closed"), 0u);

  // Closed: new work is refused; the budget still answers.
  auto claim = store->Claim("kv.db");
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().SameAs(ErrStoreClosed));
  EXPECT_TRUE(store->Attach(std::make_shared<RecordingEngine>("D", &order)).SameAs(ErrStoreClosed));
  // The budget path does not check closed, so a reservation still succeeds after Close.
  EXPECT_TRUE(store->Reserve(kBg, 10));
  EXPECT_TRUE(Exists(tmp.Join("LOCK")));
}

TEST(Close, EndedContextReturnsItsErrorWhileTheShutdownGoesOn) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  std::vector<std::string> order;
  Signal hold;
  auto engine = std::make_shared<RecordingEngine>("slow", &order);
  engine->hold = &hold;
  ASSERT_TRUE(store->Attach(engine).ok());

  // Cancelled before the call: Close still starts the shutdown, then returns the context's error
  // without waiting.
  auto [ctx, cancel] = WithCancel(kBg);
  cancel();
  Error first = store->Close(ctx);
  EXPECT_TRUE(Is(first, ErrCanceled)) << first.Text();
  // The shutdown has begun: new work is refused while the engine closes.
  auto claim = store->Claim("kv.db");
  EXPECT_FALSE(claim);
  EXPECT_TRUE(!claim && claim.error().SameAs(ErrStoreClosed));

  // Releasing the engine lets the shutdown finish; a Close with a live context then collects the
  // stored result.
  hold.Fire();
  EXPECT_TRUE(store->Close(kBg).ok());
  EXPECT_EQ(order, std::vector<std::string>{"slow"});
  EXPECT_FALSE(engine->ctx_ended) << "the shutdown's context keeps nothing of the caller's end";
  // The directory is free again.
  EXPECT_TRUE(Open(kBg, tmp.path(), {}));
}

TEST(Close, FromManyThreads) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  std::vector<std::string> order;
  const Error aErr = Error::New("a failed");
  ASSERT_TRUE(store->Attach(std::make_shared<RecordingEngine>("A", &order, aErr)).ok());
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  // Eight threads race Close; one starts the shutdown and all eight receive aErr from the one
  // stored result.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (Is(store->Close(kBg), aErr)) same.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 8);
  // The single engine is closed once, however many callers.
  EXPECT_EQ(order.size(), 1u);
}

TEST(Store, DestroyedWithoutCloseClosesEngines) {
  TempDir tmp;
  std::vector<std::string> order;
  {
    // Leaving the scope destroys the store without Close; its destructor closes A and frees the
    // lock for the Open below.
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store->Attach(std::make_shared<RecordingEngine>("A", &order)).ok());
  }
  EXPECT_EQ(order, std::vector<std::string>{"A"});
  EXPECT_TRUE(Open(kBg, tmp.path(), {}));
}

TEST(Store, MemoryBudgetThroughTheStore) {
  TempDir tmp;
  {
    auto none = MustOpen(tmp.Join("none"));
    EXPECT_EQ(none->MemoryCapacity(), 0);
    // Without a budget, zero, -5 and 2^40 all get an unbudgeted reservation and never fail.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 40}) {
      auto r = none->Reserve(kBg, n);
      ASSERT_TRUE(r) << n;
      EXPECT_FALSE(r->budgeted());
      EXPECT_TRUE(none->ReserveNow(n));
    }
  }
  auto store = MustOpen(tmp.Join("some"), {.Memory = 1024});
  EXPECT_EQ(store->MemoryCapacity(), 1024);
  // 2048 alone exceeds the 1024 capacity, so Reserve returns a LimitError rather than waiting.
  auto big = store->Reserve(kBg, 2048);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "resource limit: store memory: 2048 past 1024");
  {
    auto r = store->Reserve(kBg, 600);
    ASSERT_TRUE(r);
    EXPECT_EQ(store->Memory().used, 600);
  }
  EXPECT_EQ(store->Memory().used, 0) << "a dropped reservation gives its bytes back";
  // peak keeps the highest use, 600, after the reservation has been returned.
  EXPECT_EQ(store->Memory().peak, 600);
}

TEST(Store, ClockIsTheOptionsClock) {
  TempDir tmp;
  // The store reads the option's clock on each Now: 5000 ms, then 6000 after Advance by one
  // second.
  SettableClock clock(Time::UnixMilli(5000));
  auto store = MustOpen(tmp.path(), {.Clock = clock.AsClock()});
  EXPECT_EQ(store->Now(), Time::UnixMilli(5000));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(store->Now(), Time::UnixMilli(6000));
  auto sys = MustOpen(tmp.Join("sys"));
  // Without a Clock option the system clock is used, which reads far above a zero clock.
  EXPECT_GT(sys->Now().UnixMilli(), 1'600'000'000'000);
}

}  // namespace
}  // namespace quernhold
