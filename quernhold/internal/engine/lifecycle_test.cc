// The engine lifecycle: opening with rollback, attaching, admission, closing
// and snapshots, on a small engine of its own.
#include "quernhold/internal/engine/lifecycle.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/internal/engine/call.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/store_errors.h"

namespace quernhold::internal::engine {
namespace {

using ::testing::HasSubstr;
using testutil::TempDir;

constexpr std::int64_t kAppID = 0x54455354;  // "TEST"

const sqlite::Scripts& Scripts() {
  static const sqlite::EmbeddedScript files[] = {{"0001_t.sql", "create table t(x integer) strict;"}};
  static const sqlite::EmbeddedScripts scripts(files);
  return scripts;
}

FileSpec Spec(std::string claim = "test.db", std::string file = {}) {
  return {.engine = "test", .claim = std::move(claim), .file = std::move(file), .config = {.Readers = 1},
          .app_id = kAppID, .migrations = &Scripts()};
}

// The smallest engine: its final work is counted and may fail.
class TestEngine final : public Engine, public Snapshotter {
 public:
  explicit TestEngine(std::unique_ptr<Lifecycle> life) : life(std::move(life)) {}
  Error Close(const Context& ctx) override {
    return life->Close(ctx, [&](const Context& c) -> Error {
      ++final_runs;
      EXPECT_FALSE(c.Done());
      return final_err;
    });
  }
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override {
    return life->Snapshot(ctx, dir);
  }
  std::unique_ptr<Lifecycle> life;
  int final_runs = 0;
  Error final_err;
};

struct Fixture {
  TempDir tmp;
  std::shared_ptr<CaptureLogHandler> capture = std::make_shared<CaptureLogHandler>();
  std::unique_ptr<Store> store;
  Fixture() {
    auto s = Open(Context(), tmp.Join("store"), {.Logger = Logger(capture)});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (s) store = std::move(*s);
  }
  std::shared_ptr<TestEngine> MustOpen(FileSpec spec = Spec()) {
    auto life = Lifecycle::Open(Context(), *store, std::move(spec));
    EXPECT_TRUE(life.has_value()) << life.error().Text();
    if (!life) return nullptr;
    auto engine = std::make_shared<TestEngine>(std::move(*life));
    Error err = engine->life->Attach(engine);
    EXPECT_FALSE(err) << err.Text();
    return engine;
  }
  // Whether the name is free to claim again (it is then given back).
  bool Free(std::string_view name) {
    auto c = store->Claim(name);
    if (c) c->release();
    return c.has_value();
  }
};

TEST(Lifecycle, OpensAttachesAndClosesOnce) {
  Fixture f;
  auto engine = f.MustOpen();
  ASSERT_TRUE(engine);
  Lifecycle& life = *engine->life;
  EXPECT_FALSE(f.Free("test.db"));
  auto opened = f.capture->Find("opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Text("engine"), "test");
  EXPECT_EQ(opened->Text("path"), f.tmp.Join("store/test.db"));
  EXPECT_EQ(life.file().Path(), f.store->Held() + "/test.db");
  std::int64_t id = 0;
  ASSERT_FALSE(life.file().Lookup(Context(), [&](sqlite::Reader& r) {
    return sqlite::QueryRow(Context(), r, "pragma application_id").Scan(id);
  }));
  EXPECT_EQ(id, kAppID);

  engine->final_err = Error::New("flush failed");
  for (int i = 0; i < 3; i++) {
    Error err = engine->Close(Context());
    EXPECT_TRUE(Is(err, engine->final_err)) << err.Text();
  }
  EXPECT_EQ(engine->final_runs, 1);
  EXPECT_TRUE(life.closed());
  EXPECT_EQ(f.capture->Count("closed"), 1u);
  Call call(life);
  Error refused = call.Enter(Context());
  EXPECT_TRUE(Is(refused, ErrStoreClosed));
  EXPECT_EQ(refused.Text(), "test: store is closed");
  auto snap = engine->Snapshot(Context(), f.tmp.Join("snap"));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Text(), "snapshot test: test: store is closed");
}

// An engine may add its own attributes to the "closed" line, read once its
// final work has run; an engine that adds none logs the bare line.
TEST(Lifecycle, TheClosedLineCarriesTheEnginesAttributes) {
  Fixture f;
  auto plain = f.MustOpen();
  auto counted = f.MustOpen(Spec("counted.db"));
  ASSERT_TRUE(plain && counted);
  ASSERT_FALSE(plain->Close(Context()));
  int flushed = 0;
  for (int i = 0; i < 2; ++i) {
    Error err = counted->life->Close(
        Context(), [&](const Context&) -> Error { return ++flushed, Error(); },
        [&] { return std::vector<LogAttr>{LogAttr("flushed", flushed), LogAttr("dropped", std::uint64_t{7})}; });
    ASSERT_FALSE(err) << err.Text();
  }
  auto closed = f.capture->FindAll("closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].attrs.size(), 1u);  // "engine"
  EXPECT_EQ(closed[0].Text("engine"), "test");
  EXPECT_EQ(closed[1].Text("engine"), "test");
  EXPECT_EQ(closed[1].Text("flushed"), "1");
  EXPECT_EQ(closed[1].Text("dropped"), "7");
}

// A closed engine keeps its name while the store is open: it does not open
// again there, and opens in the next store of the directory.
TEST(Lifecycle, AClosedEnginesNameStaysClaimedUntilTheStoreCloses) {
  Fixture f;
  auto engine = f.MustOpen();
  ASSERT_TRUE(engine);
  ASSERT_FALSE(engine->Close(Context()));
  EXPECT_FALSE(f.Free("test.db"));
  auto again = Lifecycle::Open(Context(), *f.store, Spec());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInUse)) << again.error().Text();
  ASSERT_FALSE(f.store->Close(Context()));
  auto next = Open(Context(), f.tmp.Join("store"), {.Logger = Logger(f.capture)});
  ASSERT_TRUE(next) << next.error().Text();
  f.store = std::move(*next);
  EXPECT_TRUE(f.MustOpen());
}

// Every failure after the claim gives the name back and closes the file.
TEST(Lifecycle, FailedOpensRollBack) {
  Fixture f;
  // A file of another application.
  {
    auto other = sqlite::File::Open(Context(), f.tmp.Join("store/test.db"), {.Readers = 1});
    ASSERT_TRUE(other);
    ASSERT_FALSE((*other)->Claim(Context(), 1));
    ASSERT_FALSE((*other)->Close());
  }
  auto life = Lifecycle::Open(Context(), *f.store, Spec());
  ASSERT_FALSE(life);
  EXPECT_THAT(life.error().Text(), ::testing::StartsWith("test: migrate: "));
  EXPECT_TRUE(f.Free("test.db"));

  // An unopenable file: its path is a folder.
  ASSERT_EQ(::mkdir(f.tmp.Join("store/dir.db").c_str(), 0700), 0);
  life = Lifecycle::Open(Context(), *f.store, Spec("dir.db"));
  ASSERT_FALSE(life);
  EXPECT_THAT(life.error().Text(), ::testing::StartsWith("test: open: "));
  EXPECT_TRUE(f.Free("dir.db"));

  // The claim's own refusal, unchanged.
  auto held = f.store->Claim("held.db");
  ASSERT_TRUE(held);
  life = Lifecycle::Open(Context(), *f.store, Spec("held.db"));
  ASSERT_FALSE(life);
  EXPECT_TRUE(Is(life.error(), ErrInUse));
  EXPECT_THAT(life.error().Text(), ::testing::StartsWith("already in use"));
  held->release();

  // The engine's own loading fails: Abandon; or it drops the lifecycle.
  life = Lifecycle::Open(Context(), *f.store, Spec("load.db"));
  ASSERT_TRUE(life);
  const Error cause = Error::New("load failed");
  Error abandoned = (*life)->Abandon(cause);
  EXPECT_TRUE(Is(abandoned, cause));
  EXPECT_EQ(abandoned.Text(), "load failed");
  EXPECT_TRUE(f.Free("load.db"));
  life = Lifecycle::Open(Context(), *f.store, Spec("load.db"));
  ASSERT_TRUE(life);
  life->reset();
  EXPECT_TRUE(f.Free("load.db"));

  // A file outside its claimed folder is refused before claiming.
  life = Lifecycle::Open(Context(), *f.store, Spec("blobs/", "other/blobs.db"));
  ASSERT_FALSE(life);
  EXPECT_TRUE(Is(life.error(), ErrInvalidRequest));
  EXPECT_TRUE(f.Free("blobs"));

  // Attach refused by a closing store.
  life = Lifecycle::Open(Context(), *f.store, Spec("load.db"));
  ASSERT_TRUE(life);
  ASSERT_FALSE(f.store->Close(Context()));
  auto engine = std::make_shared<TestEngine>(std::move(*life));
  Error err = engine->life->Attach(engine);
  EXPECT_TRUE(Is(err, ErrStoreClosed)) << err.Text();
  EXPECT_EQ(f.capture->Count("opened"), 0u);
}

// Close waits for the admitted calls, or for its context; a call is
// admitted once however much it uses.
TEST(Lifecycle, CloseDrainsTheAdmittedCalls) {
  Fixture f;
  auto engine = f.MustOpen();
  ASSERT_TRUE(engine);
  Lifecycle& life = *engine->life;
  auto call = std::make_unique<Call>(life);
  ASSERT_TRUE(call->Now());
  ASSERT_TRUE(call->Reserve(Context(), 10));
  ASSERT_TRUE(call->ReserveNow(10));
  ASSERT_FALSE(call->Enter(Context()));
  EXPECT_EQ(life.gate().in_flight(), 1);
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(call->Enter(ended), ErrCanceled));  // only the context's end, once admitted

  auto [ctx, stop] = WithTimeout(Context(), std::chrono::milliseconds(20));
  Error err = engine->Close(ctx);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(engine->final_runs, 0);
  Call late(life);
  EXPECT_TRUE(Is(late.Enter(Context()), ErrStoreClosed));

  std::jthread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    call.reset();
  });
  EXPECT_FALSE(engine->Close(Context()));
  EXPECT_EQ(engine->final_runs, 1);
}

// Close from inside the engine's own transaction would wait for itself.
TEST(Lifecycle, CloseInsideItsOwnTransactionFailsAtOnce) {
  Fixture f;
  auto engine = f.MustOpen();
  ASSERT_TRUE(engine);
  Error inner;
  ASSERT_FALSE(engine->life->file().UpdatePrepared(Context(), [&](sqlite::Writer&) -> Error {
    inner = engine->Close(Context());
    return {};
  }));
  EXPECT_TRUE(Is(inner, ErrInvalidRequest)) << inner.Text();
  EXPECT_FALSE(engine->life->gate().closed());
  EXPECT_FALSE(engine->Close(Context()));
}

// The store's directory moved (renamed) before an engine opens: the engine
// opens its file, the file's companions and its later connections inside
// the directory where it now is, and says so; the old path stays gone.
TEST(Lifecycle, AnEngineOpenedAfterItsDirectoryMovedOpensInsideIt) {
  Fixture f;
  const std::string moved = f.tmp.Join("moved");
  ASSERT_EQ(::rename(f.tmp.Join("store").c_str(), moved.c_str()), 0);
  auto engine = f.MustOpen(Spec("blobs/", "blobs/blobs.db"));
  ASSERT_TRUE(engine);
  sqlite::File& file = engine->life->file();
  ASSERT_FALSE(file.UpdatePrepared(Context(), [](sqlite::Writer& w) -> Error {
    auto done = w.ExecContext(Context(), "insert into t values (1)");
    return done ? Error() : done.error();
  }));
  std::int64_t n = 0;
  ASSERT_FALSE(file.Lookup(Context(), [&](sqlite::Reader& r) {
    return sqlite::QueryRow(Context(), r, "select count(*) from t").Scan(n);
  }));
  EXPECT_EQ(n, 1);
  struct stat st {};
  EXPECT_NE(::stat(f.tmp.Join("store").c_str(), &st), 0) << "opened at the old path";
  for (const char* name : {"blobs.db", "blobs.db-wal", "blobs.db-shm"})
    EXPECT_EQ(::stat((moved + "/blobs/" + name).c_str(), &st), 0) << name;
  auto opened = f.capture->Find("opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Text("path"), moved + "/blobs/blobs.db");
  EXPECT_FALSE(engine->Close(Context()));
}

TEST(Lifecycle, Snapshots) {
  Fixture f;
  auto kv = f.MustOpen();
  auto blobs = f.MustOpen(Spec("blobs/", "blobs/blobs.db"));
  ASSERT_TRUE(kv && blobs);
  EXPECT_EQ(blobs->life->file().Path(), f.store->Held() + "/blobs/blobs.db");
  auto host = sqlite::File::Open(Context(), f.tmp.Join("host.db"), {.Readers = 1});
  ASSERT_TRUE(host);
  auto hosted = Lifecycle::OpenHosted(Context(), *f.store, "jobs", **host, Scripts());
  ASSERT_TRUE(hosted) << hosted.error().Text();
  auto jobs = std::make_shared<TestEngine>(std::move(*hosted));
  ASSERT_FALSE(jobs->life->Attach(jobs));
  EXPECT_TRUE(f.capture->Find("opened in a database"));

  auto folder = f.store->Snapshot(Context());
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->files, (std::vector<SnapshotFile>{{"test.db", "test", 1, false},
                                                      {"blobs/blobs.db", "test", 1, false}}));
  struct stat st {};
  EXPECT_EQ(::stat((folder->dir + "/blobs/blobs.db").c_str(), &st), 0);

  // The hosted engine closes without closing its host's file.
  EXPECT_FALSE(jobs->Close(Context()));
  EXPECT_FALSE((*host)->UpdatePrepared(Context(), [](sqlite::Writer&) -> Error { return {}; }));
  EXPECT_FALSE(f.store->Close(Context()));
  EXPECT_FALSE((*host)->Close());
}

}  // namespace
}  // namespace quernhold::internal::engine
