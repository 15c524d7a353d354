#include <dirent.h>
#include <gtest/gtest.h>

#include "quernhold/backup/backup.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/kv/bucket.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/records/records.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/sqldb/sqldb.h"

namespace quernhold::server::testing {
namespace {

using detail::method::kBackup;
using detail::method::kClock;
using detail::method::kStop;

class AdminMethods : public ServerFixture {
 protected:
  // The answer of one call: its body, or the wire Error it failed with.
  Result<std::string> Call(Peer& p, wire::Method m, std::string_view body) {
    const std::uint32_t id = next_++;
    p.Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = m, .Stream = id}, body);
    auto f = p.ReadStream(id);
    if (!f) return Fail(Error::New("no answer"));
    if (f->h.Flags & wire::kError) return Fail(f->AsError().ToError());
    return f->body;
  }
  template <class M>
  static std::string Body(const M& m) {
    std::string b;
    m.Append(b);
    return b;
  }
  // A whole backup: the RESPONSE, then every DATA body in order, granting
  // as it reads.
  struct Download {
    std::string archive;
    std::vector<std::size_t> frames;
    Error failed;
  };
  Download Backup(Peer& p) {
    const std::uint32_t id = next_++;
    p.Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = kBackup, .Stream = id}, Body(wire::Empty{}));
    Download d;
    auto f = p.ReadStream(id);
    if (!f || (f->h.Flags & wire::kError)) {
      d.failed = f ? f->AsError().ToError() : Error::New("no answer");
      return d;
    }
    EXPECT_EQ(f->h.Flags, 0) << "a backup's RESPONSE begins a download";
    for (;;) {
      f = p.ReadStream(id);
      if (!f) {
        d.failed = Error::New("the connection ended");
        return d;
      }
      if (f->h.Flags & wire::kError) {
        d.failed = f->AsError().ToError();
        return d;
      }
      d.archive += f->body;
      d.frames.push_back(f->body.size());
      p.Credit(id, static_cast<std::uint32_t>(f->body.size()));
      if (f->h.Flags & wire::kEnd) return d;
    }
  }
  // The files of an archive, restored into a fresh directory (beside them
  // the LOCK that every restored store's directory gets).
  std::vector<std::string> Restored(const std::string& archive) {
    const std::string dir = dir_.Join("restored" + std::to_string(next_++));
    ViewReaderAt at(archive);
    EXPECT_FALSE(backup::Restore(Context(), dir, at, static_cast<std::int64_t>(archive.size())));
    std::vector<std::string> names;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& d,
                                                                         const std::string& prefix) {
      DIR* dp = ::opendir(d.c_str());
      if (!dp) return;
      while (const dirent* e = ::readdir(dp)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || (prefix.empty() && n == "LOCK")) continue;
        if (e->d_type == DT_DIR) walk(d + "/" + n, prefix + n + "/");
        else names.push_back(prefix + n);
      }
      ::closedir(dp);
    };
    walk(dir, "");
    std::sort(names.begin(), names.end());
    return names;
  }
  bool SnapshotLeft() {
    DIR* dp = ::opendir(store_->Dir().c_str());
    bool left = false;
    while (const dirent* e = ::readdir(dp)) left |= std::string_view(e->d_name).starts_with(".snapshot-");
    ::closedir(dp);
    return left;
  }
  static std::string CodeOf(const Error& err) {
    const auto* e = As<wire::Error>(err);
    return e ? e->Code : "(not a wire error: " + err.Text() + ")";
  }

  std::uint32_t next_ = 1;
};

TEST_F(AdminMethods, ADataConnectionMayNotUseThem) {
  bool stopped = false;
  options_.Stop = [&] { stopped = true; };
  options_.Clock = std::make_shared<Clock>(Time::UnixMilli(1'000'000));
  options_.Tokens = *ParseTokens("data " + NewToken(1));
  Start();
  Peer p = Remote();
  ASSERT_TRUE(p.Hello({.Token = NewToken(1)}).has_value());
  struct Case {
    wire::Method m;
    std::string body, message;
  };
  for (const Case& c : {Case{kStop, Body(wire::Empty{}), "only an admin connection can do this: server: a stop"},
                        Case{kClock, Body(wire::Clock{.At = 2'000'000}),
                             "only an admin connection can do this: server: a clock"},
                        Case{kBackup, Body(wire::Empty{}), "only an admin connection can do this: server: a backup"}}) {
    auto r = Call(p, c.m, c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), "permission");
    EXPECT_EQ(As<wire::Error>(r.error())->Message, c.message);
  }
  EXPECT_FALSE(stopped);
  EXPECT_EQ(options_.Clock->Now(), Time::UnixMilli(1'000'000));
}

TEST_F(AdminMethods, StopAnswersFirstAndThenAsksTheProgram) {
  Start();
  {
    Peer p = Admin();
    auto r = Call(p, kStop, Body(wire::Empty{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), "permission");
    EXPECT_EQ(As<wire::Error>(r.error())->Message,
              "server: this server stops with its program, not at a client's request");
    auto still = Call(p, kClock, Body(wire::Clock{}));
    ASSERT_FALSE(still.has_value());
    EXPECT_EQ(CodeOf(still.error()), "invalid") << "not serving after a refused stop";
  }
  Stop();
  Signal asked;
  options_.Stop = [&] { asked.Fire(); };
  Start();
  Peer p = Admin({.Client = "ops \"tool\""});
  auto r = Call(p, kStop, Body(wire::Empty{}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Body(wire::Empty{}));
  EXPECT_TRUE(asked.WaitUntil(SteadyClock::now() + 5s));
  auto stopping = log_->Find("stopping");
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(stopping->Text("asked by"), "ops \"tool\"");
  std::string shown;
  AppendLogTextString(shown, stopping->Text("asked by").value_or(""));
  EXPECT_EQ(shown, "\"ops \\\"tool\\\"\"");
}

TEST_F(AdminMethods, TheClockMovesForwardOnly) {
  {
    Start();
    Peer p = Admin();
    auto r = Call(p, kClock, Body(wire::Clock{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), "invalid");
    EXPECT_EQ(As<wire::Error>(r.error())->Message,
              "invalid request: server: this server runs on the system's time; a private server started with a clock "
              "moves");
    Stop();
  }
  const std::int64_t start = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  options_.Clock = std::make_shared<Clock>(Time::UnixMilli(start));
  Start();
  Peer p = Admin();
  auto at = [&](const Result<std::string>& r) {
    wire::Clock c;
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (r) {
      EXPECT_FALSE(c.Decode(*r));
    }
    return c.At;
  };
  struct Case {
    const char* name;
    wire::Clock req;
    std::int64_t want_at;     // 0: refused
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a read", {}, start, ""},
      {"the same time", {.At = start}, start, ""},
      {"an advance", {.Advance = std::chrono::milliseconds(1000)}, start + 1000, ""},
      {"a time before", {.At = start}, 0,
       "invalid request: server: a clock moves forward, and 2026-01-01T00:00:00Z is before 2026-01-01T00:00:01Z"},
      {"both", {.At = start + 5000, .Advance = std::chrono::milliseconds(1)}, 0,
       "invalid request: server: a clock is set to a time or moved by a while, not both"},
      {"a time past what nanoseconds hold", {.At = 9'300'000'000'000}, 0,
       "invalid request: 9300000000000 milliseconds since 1970, past what nanoseconds hold"},
      {"an advance past what nanoseconds hold", {.Advance = std::chrono::milliseconds(9'300'000'000'000)}, 0,
       "invalid request: a duration of 9300000000000 milliseconds, past what nanoseconds hold"},
      {"an advance past the clock's range", {.Advance = std::chrono::milliseconds(7'500'000'000'000)}, 0,
       "invalid request: server: a clock set to 2263-09-01T13:20:01Z, past what nanoseconds since 1970 hold"},
  };
  for (const Case& c : cases) {
    auto r = Call(p, kClock, Body(c.req));
    if (c.want_at) {
      EXPECT_EQ(at(r), c.want_at) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), "invalid") << c.name;
    EXPECT_EQ(As<wire::Error>(r.error())->Message, c.message) << c.name;
  }
  EXPECT_EQ(options_.Clock->Now(), Time::UnixMilli(start + 1000)) << "a refused call moved the clock";
}

TEST_F(AdminMethods, ABackupOfAnEmptyStoreHoldsOnlyItsManifest) {
  Start();
  Peer p = Admin();
  Download d = Backup(p);
  ASSERT_FALSE(d.failed) << d.failed.Text();
  EXPECT_TRUE(Restored(d.archive).empty());
  EXPECT_NE(d.archive.find("manifest.json"), std::string::npos);
  EXPECT_FALSE(SnapshotLeft());
}

// Every DATA frame but the last carries the chunk size: the agreed largest
// body up to 64 KiB. An archive whose length is a multiple of it ends with
// an empty last frame.
TEST_F(AdminMethods, ABackupComesInChunksOfTheAgreedBody) {
  {
    auto kv = kv::Open(Context(), *store_);
    ASSERT_TRUE(kv.has_value());
    auto bucket = kv::OpenBucket<std::string>(Context(), **kv, "b");
    ASSERT_TRUE(bucket.has_value());
    for (int i = 0; i < 200; i++) ASSERT_FALSE(bucket->Set(Context(), "k" + std::to_string(i), testutil::RandomBytes(500, static_cast<unsigned>(i))));
    options_.KV = *kv;
  }
  Start();
  for (std::uint32_t max_body : {1000u, 1'114'112u}) {
    Peer p = Admin({.MaxBody = max_body});
    Download d = Backup(p);
    ASSERT_FALSE(d.failed) << d.failed.Text();
    const std::size_t chunk = std::min<std::size_t>(max_body, 65'536);
    ASSERT_GE(d.frames.size(), 2u);
    for (std::size_t i = 0; i + 1 < d.frames.size(); i++) EXPECT_EQ(d.frames[i], chunk) << "frame " << i;
    EXPECT_LT(d.frames.back(), chunk);
    EXPECT_EQ(Restored(d.archive), std::vector<std::string>{"kv.db"});
  }
  EXPECT_FALSE(SnapshotLeft());
}

// A download that waits for the client's credit leaves the connection
// heard: another call is answered meanwhile, and a CANCEL ends the backup
// (its snapshot removed), after which the connection still serves.
TEST_F(AdminMethods, ABackupWaitingForCreditLeavesTheConnectionHeard) {
  {
    auto kv = kv::Open(Context(), *store_);
    ASSERT_TRUE(kv.has_value());
    auto bucket = kv::OpenBucket<std::string>(Context(), **kv, "b");
    ASSERT_TRUE(bucket.has_value());
    for (int i = 0; i < 200; i++)
      ASSERT_FALSE(bucket->Set(Context(), "k" + std::to_string(i), testutil::RandomBytes(1000, static_cast<unsigned>(i))));
    options_.KV = *kv;
  }
  Start();
  constexpr std::uint32_t kWindow = 64 * 1024;
  Peer p = Admin({.MaxBody = 16 * 1024, .Window = kWindow});
  const std::uint32_t id = next_++;
  p.Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = kBackup, .Stream = id}, Body(wire::Empty{}));
  auto f = p.ReadStream(id);
  ASSERT_TRUE(f && !(f->h.Flags & wire::kError));
  // What the window lets through, and then nothing more: no credit is
  // granted.
  std::size_t got = 0;
  for (;;) {
    bool timed_out = false;
    f = p.Read(500ms, &timed_out);
    if (timed_out) break;
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->h.Stream, id);
    ASSERT_EQ(f->h.Flags & (wire::kEnd | wire::kError), 0) << "the archive is larger than the window";
    got += f->body.size();
  }
  EXPECT_GT(got, 0u);
  EXPECT_LE(got, kWindow);

  // Any answer will do (this server runs on the system's time and refuses
  // to move): it shows that the connection is read.
  const std::uint32_t clock = next_++;
  p.Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = kClock, .Stream = clock},
         Body(wire::Clock{.At = 2'000'000}));
  f = p.ReadStream(clock);
  ASSERT_TRUE(f.has_value()) << "a call while the download waits for credit goes unanswered";
  EXPECT_EQ(f->h.Kind, wire::Kind::Response);

  p.Cancel(id);
  f = p.ReadStream(id);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->h.Flags & wire::kEnd);
  ASSERT_TRUE(f->h.Flags & wire::kError);
  EXPECT_EQ(f->AsError().Code, "cancelled");
  EXPECT_FALSE(SnapshotLeft());

  Download d = Backup(p);
  ASSERT_FALSE(d.failed) << d.failed.Text();
  EXPECT_EQ(Restored(d.archive), std::vector<std::string>{"kv.db"});
}

// Every engine whose file is in the store directory opens for the backup,
// so that the archive has it; one never created stays closed.
TEST_F(AdminMethods, ABackupOpensTheEnginesOnDisk) {
  ASSERT_TRUE(records::Open(Context(), *store_).has_value());
  ASSERT_TRUE(metrics::Open(Context(), *store_).has_value());
  ASSERT_TRUE(kv::Open(Context(), *store_).has_value());
  ASSERT_FALSE(store_->Close(Context()));
  store_ = std::move(*::quernhold::Open(Context(), dir_.Join("store")));
  Start();
  Peer p = Admin();
  Download d = Backup(p);
  ASSERT_FALSE(d.failed) << d.failed.Text();
  EXPECT_EQ(Restored(d.archive), (std::vector<std::string>{"kv.db", "metrics.db", "records.db"}));
}

TEST_F(AdminMethods, ABackupEndsWithAnEmptyFrameWhenTheArchiveFillsItsLastChunk) {
  // A store whose clock stands still: the manifest's time, and so the
  // archive's length, is the same every time.
  ASSERT_FALSE(store_->Close(Context()));
  store_ = std::move(*::quernhold::Open(Context(), dir_.Join("store"),
                                        {.Clock = [] { return Time::UnixMilli(1'767'225'600'123); }}));
  Start();
  // The empty store's archive has a fixed length; a largest body that
  // divides it makes every chunk full.
  Peer probe = Admin();
  const std::size_t length = Backup(probe).archive.size();
  ASSERT_GT(length, 0u);
  std::uint32_t chunk = 0;
  for (std::uint32_t c = 64; c < length && !chunk; c++)
    if (length % c == 0) chunk = c;
  if (!chunk) GTEST_SKIP() << "the archive's length " << length << " is prime";
  Peer p = Admin({.MaxBody = chunk});
  Download d = Backup(p);
  ASSERT_FALSE(d.failed) << d.failed.Text();
  EXPECT_EQ(d.frames.back(), 0u);
  EXPECT_EQ(d.archive.size(), length);
}

// Closed SQL databases are copied; one this server has open is in the
// snapshot once; one another holder claimed and attached is covered by the
// store's snapshot; one claimed and not in any snapshot fails the backup
// instead of leaving it out unsaid.
TEST_F(AdminMethods, ABackupTakesEverySQLDatabaseOrFails) {
  // "closed" exists from an earlier run of the store; "open" is the
  // program's own, passed to the server.
  ASSERT_TRUE(sqldb::Open(Context(), *store_, "closed", nullptr).has_value());
  ASSERT_FALSE(store_->Close(Context()));
  store_ = std::move(*::quernhold::Open(Context(), dir_.Join("store")));
  auto db = sqldb::Open(Context(), *store_, "open", nullptr);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  options_.SQL["open"] = *db;
  // "attached" is open in the program too, but the server was not told: the
  // store's snapshot has it, and its copy is skipped.
  ASSERT_TRUE(sqldb::Open(Context(), *store_, "attached", nullptr).has_value());
  Start();
  {
    Peer p = Admin();
    Download d = Backup(p);
    ASSERT_FALSE(d.failed) << d.failed.Text();
    EXPECT_EQ(Restored(d.archive), (std::vector<std::string>{"sql/attached.db", "sql/closed.db", "sql/open.db"}));
  }
  // Another holder claims the closed one and attaches nothing.
  auto claim = store_->Claim("sql/closed.db");
  ASSERT_TRUE(claim.has_value());
  {
    Peer p = Admin();
    Download d = Backup(p);
    ASSERT_TRUE(d.failed);
    EXPECT_EQ(CodeOf(d.failed), "in_use");
    EXPECT_NE(As<wire::Error>(d.failed)->Message.find("sql \"closed\" is claimed by another holder and in no snapshot"),
              std::string::npos)
        << As<wire::Error>(d.failed)->Message;
  }
  claim->release();
  EXPECT_FALSE(SnapshotLeft());
}

}  // namespace
}  // namespace quernhold::server::testing
