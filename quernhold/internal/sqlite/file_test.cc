// File: opening, the writer and the readers, statement caches, reads and
// writes.
#include "quernhold/internal/sqlite/file.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/internal/sqlite/statement_cache.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::sqlite {
namespace {

using ::testing::HasSubstr;

// Numbers every connection of a file: "select conn_id()" tells them apart.
Config Numbered(std::int64_t readers, std::atomic<int>* counter) {
  // Builds a Config whose Connected hook gives each new connection a number from the shared
  // counter. Pre-increment means the first connection is 1, the next 2, and so on. Tests compare
  // these numbers to see which physical connection served a read.
  Config c;
  c.Readers = readers;
  c.Connected = [counter](sqlite3* db) -> Error {
    // The heap int is the function's user data. SQLite calls the destroy callback passed last to
    // sqlite3_create_function_v2 when the function is dropped or the connection closes, and that
    // callback deletes it.
    int* id = new int(++*counter);
    // conn_id() takes no arguments and returns the int stored for this connection. Two reads
    // returning the same number ran on the same SQLite connection.
    sqlite3_create_function_v2(
        db, "conn_id", 0, SQLITE_UTF8, id,
        [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, *static_cast<int*>(sqlite3_user_data(ctx))); },
        nullptr, nullptr, [](void* p) { delete static_cast<int*>(p); });
    return {};
  };
  return c;
}

// Runs "select conn_id()" on the given reader and narrows the result to int. On failure the error
// is recorded as a test failure and 0 is returned.
int ConnId(Reader& r) {
  std::int64_t id = 0;
  Error err = QueryRow(Context(), r, "select conn_id()").Scan(id);
  EXPECT_FALSE(err) << err.Text();
  return static_cast<int>(id);
}

// Opens the file and records any error as a test failure. It returns nullptr on failure, so
// callers follow with ASSERT_TRUE(f) before using it.
std::unique_ptr<File> MustOpen(const std::string& path, Config c) {
  auto f = File::Open(Context(), path, std::move(c));
  EXPECT_TRUE(f.has_value()) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

TEST(Open, RefusesBadConfigs) {
  testutil::TempDir dir;
  const std::string path = dir.Join("x.db");
  struct Case {
    std::string path;
    Config config;
    std::string error;
  };
  Config ok;
  ok.Readers = 1;
  // Copies the valid config and applies one change, so each case differs from ok in a single
  // field.
  auto with = [&](auto set) {
    Config c = ok;
    set(c);
    return c;
  };
  // The first case has both an empty path and 0 readers and expects the path message, so the path
  // is checked before the reader count. ":memory:" is refused like an empty path. The
  // negative-value message prints the whole config, for example Patience -1500ms as -1.5s.
  const std::vector<Case> cases = {
      {"", with([](Config& c) { c.Readers = 0; }), "open SQLite: a file path is required"},
      {":memory:", ok, "open SQLite: a file path is required"},
      {path, with([](Config& c) { c.Readers = 0; }), "open SQLite: 0 readers"},
      {path, with([](Config& c) { c.PageSize = 1000; }),
       "open SQLite: page size 1000 is not a power of two from 512 to 65536"},
      {path, with([](Config& c) { c.PageSize = 131072; }),
       "open SQLite: page size 131072 is not a power of two from 512 to 65536"},
      {path, with([](Config& c) { c.WriterCache = -1; }),
       "open SQLite: a negative cache, statements, length, hold or patience in {Readers:1 PageSize:0 WriterCache:-1 "
       "Statements:0 MaxLength:0 Connected:<nil> Waited:<nil> GroupHold:0s Patience:0s}"},
      {path, with([](Config& c) { c.Patience = -std::chrono::milliseconds(1500); }),
       "open SQLite: a negative cache, statements, length, hold or patience in {Readers:1 PageSize:0 WriterCache:0 "
       "Statements:0 MaxLength:0 Connected:<nil> Waited:<nil> GroupHold:0s Patience:-1.5s}"},
  };
  for (const Case& k : cases) {
    auto f = File::Open(Context(), k.path, k.config);
    ASSERT_FALSE(f.has_value()) << k.error;
    EXPECT_EQ(f.error().Text(), k.error);
  }
  // The two ends of the allowed page-size range are accepted. The size is read back through a
  // reader connection, so it reached the database file and not only the writer's settings.
  for (std::int64_t size : {512, 65536}) {
    auto f = MustOpen(dir.Join("p" + std::to_string(size) + ".db"), with([&](Config& c) { c.PageSize = size; }));
    ASSERT_TRUE(f);
    std::int64_t got = 0;
    ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) { return QueryRow(Context(), r, "pragma page_size").Scan(got); }));
    EXPECT_EQ(got, size);
    EXPECT_FALSE(f->Close());
  }
}

TEST(Open, ConnectionURLs) {
  Config c;
  c.Readers = 2;
  c.PageSize = 4096;
  c.WriterCache = 4 << 20;
  EXPECT_EQ(WriterURL("/srv/app/kv.db", c),
            "file:/srv/app/kv.db?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=synchronous%"
            "28FULL%29&_pragma=fullfsync%281%29&_pragma=checkpoint_fullfsync%281%29&_pragma=cache_size%28-4096%29&_"
            "pragma=page_size%284096%29&_txlock=immediate&mode=rwc");
  EXPECT_EQ(ReaderURL("/srv/app/kv.db", c),
            "file:/srv/app/kv.db?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=synchronous%"
            "28FULL%29&_pragma=fullfsync%281%29&_pragma=checkpoint_fullfsync%281%29&_pragma=cache_size%28-1024%29&_"
            "pragma=query_only%281%29&_txlock=deferred&mode=rw");
  // 1000 bytes gives -0, which fits the byte count being divided by 1024 and truncated.
  c.WriterCache = 1000;
  // Path characters that are special in a URI are percent-encoded: a space becomes %20, ? becomes
  // %3F, # becomes %23 and % becomes %25.
  EXPECT_THAT(WriterURL("/a b/?#%.db", c), ::testing::StartsWith("file:/a%20b/%3F%23%25.db?"));
  EXPECT_THAT(WriterURL("/a", c), HasSubstr("cache_size%28-0%29"));
  // A path starting with "//" gets two more slashes. With an empty authority, "net" stays part of
  // the path instead of being read as a host.
  EXPECT_THAT(WriterURL("//net/x", c), ::testing::StartsWith("file:////net/x?"));
}

// The relative path is resolved against the working directory at Open time. The directory is
// restored before any ASSERT, because a failing ASSERT returns early and would leave the process
// in the temp dir.
TEST(Open, RelativePathAndWalMode) {
  testutil::TempDir dir;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Config c;
  c.Readers = 1;
  auto f = File::Open(Context(), "./sub/../rel.db", c);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  char real[4096];
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  // Path() is absolute with "sub/.." removed. It may match either the temp dir as given or its
  // realpath when the temp dir sits behind a symlink.
  EXPECT_TRUE((*f)->Path() == dir.Join("rel.db") || (*f)->Path() == std::string(real) + "/rel.db") << (*f)->Path();
  std::string mode;
  ASSERT_FALSE((*f)->Lookup(Context(), [&](Reader& r) { return QueryRow(Context(), r, "pragma journal_mode").Scan(mode); }));
  EXPECT_EQ(mode, "wal");
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close());  // a second close does nothing
}

TEST(Open, AFileThatCannotBeInWalModeIsRefused) {
  testutil::TempDir dir;
  Config c;
  c.Readers = 1;
  // A connection held in exclusive locking with a memory journal cannot
  // change to WAL.
  c.Connected = [](sqlite3* db) -> Error {
    sqlite3_exec(db, "pragma journal_mode=memory", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "pragma locking_mode=exclusive; create table if not exists t(x); begin; insert into t values(1)",
                 nullptr, nullptr, nullptr);
    return {};
  };
  auto f = File::Open(Context(), dir.Join("nowal.db"), c);
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().Text(), ::testing::StartsWith("enable SQLite WAL: "));
}

// Capacity is 2 and the texts used are a, b, a, c. After a and b the cache holds {a,b}. Reusing a
// leaves b as the least recently used, so c evicts b and the cache ends as {a,c}.
TEST(StatementCache, EvictsTheLeastRecentlyUsed) {
  testutil::TempDir dir;
  Config c;
  c.Readers = 1;
  c.Statements = 2;
  auto f = MustOpen(dir.Join("lru.db"), c);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) -> Error {
    auto& pc = dynamic_cast<PreparedConn&>(r);
    for (std::string_view q : {"select 'a'", "select 'b'", "select 'a'", "select 'c'"}) {
      std::string v;
      if (Error err = QueryRow(Context(), r, q).Scan(v)) return err;
    }
    EXPECT_EQ(pc.cached(), 2u);
    EXPECT_TRUE(pc.Cached("select 'a'"));
    EXPECT_FALSE(pc.Cached("select 'b'"));
    EXPECT_TRUE(pc.Cached("select 'c'"));
    return {};
  }));
  // Warm: the same texts prepare nothing new.
  const auto before = CachePrepares();
  // There is only one reader, so this Lookup gets the same connection and both texts hit its
  // cache; the global prepare count stays the same.
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) -> Error {
    std::string v;
    Error err = QueryRow(Context(), r, "select 'a'").Scan(v);
    return err ? err : QueryRow(Context(), r, "select 'c'").Scan(v);
  }));
  EXPECT_EQ(CachePrepares(), before);
}

// A statement retired from a full cache while a cursor still steps it is
// finalized only once that cursor closes.
TEST(StatementCache, RetiresAStatementWithAnOpenCursorWhenItCloses) {
  // The recursive CTE yields 1, 2 and 3. Each step prepares two new texts, which pushes the CTE
  // statement out of the two-slot cache while its cursor is still open.
  testutil::TempDir dir;
  Config c;
  c.Readers = 1;
  c.Statements = 2;
  auto f = MustOpen(dir.Join("busy.db"), c);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) -> Error {
    auto& pc = dynamic_cast<PreparedConn&>(r);
    auto rows = r.QueryContext(Context(), "with recursive s(v) as (select 1 union all select v + 1 from s where v < 3) select v from s");
    if (!rows) return rows.error();
    std::vector<std::int64_t> got;
    while (rows->Next()) {
      std::int64_t v = 0;
      if (Error err = rows->Scan(v)) return err;
      got.push_back(v);
      // Two other texts fill the cache and retire the open cursor's one.
      std::string s;
      if (Error err = QueryRow(Context(), r, Sprintf("select '%d'", v)).Scan(s)) return err;
      if (Error err = QueryRow(Context(), r, Sprintf("select 'x%d'", v)).Scan(s)) return err;
      // The retired statement is still being stepped but does not count against the cache, which
      // stays at most 2.
      EXPECT_LE(pc.cached(), 2u);
    }
    // Reading all three rows without error shows the statement was not finalized under the open
    // cursor.
    EXPECT_FALSE(rows->Err()) << rows->Err().Text();
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3}));
    return {};
  }));
}

// The nested Lookup runs while the outer one holds a reader, so it must get a second connection.
TEST(Readers, LastReturnedIsReusedFirst) {
  testutil::TempDir dir;
  std::atomic<int> counter{0};
  auto f = MustOpen(dir.Join("r.db"), Numbered(3, &counter));
  ASSERT_TRUE(f);
  int outer = 0, inner = 0;
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& a) -> Error {
    outer = ConnId(a);
    return f->Lookup(Context(), [&](Reader& b) -> Error {
      inner = ConnId(b);
      return {};
    });
  }));
  EXPECT_NE(outer, inner);
  // inner went back first, then outer: outer is on top of the stack.
  int next = 0;
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) -> Error {
    next = ConnId(r);
    return {};
  }));
  EXPECT_EQ(next, outer);
  // View's transactions draw from the same reader stack, so it also gets the connection on top.
  ASSERT_FALSE(f->View(Context(), [&](Tx& tx) -> Error {
    EXPECT_EQ(ConnId(tx), outer);
    return {};
  }));
  // Readers is 3, yet only two connections exist, since no more than two reads ever ran at once.
  EXPECT_EQ(f->reader_connections(), 2u);
}

// A read takes an idle reader with the functions it asks for when one is
// idle: reads of the two kinds, one after the other, keep to a reader each
// and prepare nothing anew. With one reader, each read changes it: it takes
// the bounded functions on where it is, and gets SQLite's own back as a new
// connection. Every statement runs with the functions its read asked for:
// a prefix GLOB is an index range with SQLite's own.
TEST(Readers, EachKindOfReadKeepsToAReaderWithItsFunctions) {
  // A single bounded Authorizer is shared by every Bounded read across both pool sizes.
  const auto bounded = std::make_shared<const Authorizer>(Authorizer{.bounded = true});
  // Each pool size gets a fresh directory and file, so connection numbers start again from 1.
  for (int readers : {2, 1}) {
    testutil::TempDir dir;
    std::atomic<int> counter{0};
    auto f = MustOpen(dir.Join("r.db"), Numbered(readers, &counter));
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->Update(Context(), [](Tx& tx) -> Error {
      auto r = tx.ExecContext(Context(), "create table big(s text); create index big_s on big(s)");
      return r ? Error() : r.error();
    }));
    // The read's connection and its plan's first word.
    auto read = [&](Functions want) -> std::pair<int, std::string> {
      int conn = 0;
      std::string plan;
      Error err = f->Lookup(
          Context(),
          [&](Reader& r) -> Error {
            conn = ConnId(r);
            Checks checks;
            if (want == Functions::Bounded) checks.authorizer = bounded;
            auto rows =
                r.QueryChecked(Context(), checks, "explain query plan select count(*) from big where s glob 'A*'", {});
            if (!rows) return rows.error();
            // EXPLAIN QUERY PLAN rows have four columns, the last being the plan text. The loop
            // keeps the text of the last row.
            while (rows->Next()) {
              std::int64_t id = 0, parent = 0, unused = 0;
              if (Error e = rows->Scan(id, parent, unused, plan)) return e;
            }
            return Join({rows->Err(), rows->Close()});
          },
          want);
      EXPECT_FALSE(err) << err.Text();
      return {conn, plan.substr(0, plan.find(' '))};
    };
    std::set<int> own, bound;
    std::uint64_t prepares = 0;
    for (int i = 0; i < 8; i++) {
      auto [o, own_plan] = read(Functions::Own);
      auto [b, bounded_plan] = read(Functions::Bounded);
      EXPECT_EQ(own_plan, "SEARCH") << readers << " readers, read " << i;
      EXPECT_EQ(bounded_plan, "SCAN") << readers << " readers, read " << i;
      // The first bounded read takes the own one on top: both kinds find
      // their own reader from the second round on.
      if (i == 0) continue;
      // The snapshot is taken after round 1's reads. Once it is taken, later rounds must prepare
      // nothing more.
      if (i == 1) prepares = CachePrepares();
      own.insert(o);
      bound.insert(b);
    }
    // With two readers each kind settles on its own distinct connection. With one reader, each own
    // read opens a new connection and the bounded read that follows converts that same one. Rounds
    // 1 through 7 therefore give 7 different ids, and both sets are equal.
    if (readers == 2) {
      EXPECT_EQ(own.size(), 1u);
      EXPECT_EQ(bound.size(), 1u);
      EXPECT_NE(*own.begin(), *bound.begin());
      EXPECT_EQ(CachePrepares(), prepares) << "a reader changed its functions";
    } else {
      EXPECT_EQ(own.size(), 7u) << "SQLite's own functions come back with a new connection";
      EXPECT_EQ(bound, own) << "the bounded ones are taken on where the connection is";
    }
    EXPECT_FALSE(f->Close());
  }
}

TEST(Readers, CancelledReadDropsItsConnection) {
  testutil::TempDir dir;
  std::atomic<int> counter{0};
  auto f = MustOpen(dir.Join("c.db"), Numbered(1, &counter));
  ASSERT_TRUE(f);
  int first = 0;
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) -> Error {
    first = ConnId(r);
    return {};
  }));
  // The canceller thread is a jthread, so it is joined when the test ends. It cancels about 30 ms
  // in, during the 100000000-step count.
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  Error err = f->Lookup(ctx, [&](Reader& r) -> Error {
    std::int64_t n = 0;
    return QueryRow(ctx, r,
                    "with recursive r(i) as (select 1 union all select i + 1 from r where i < 100000000) "
                    "select count(*) from r")
        .Scan(n);
  });
  // The error is both the context's cancellation and an SQLite interrupt.
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_TRUE(IsInterrupt(err));
  // The reader was dropped with its statements: the next read pins a
  // connection again and prepares its statement anew.
  const auto before = CachePrepares();
  int again = 0;
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) -> Error {
    EXPECT_EQ(dynamic_cast<PreparedConn&>(r).cached(), 0u);
    again = ConnId(r);
    return {};
  }));
  // The only statement prepared is "select conn_id()", prepared once into the emptied cache.
  EXPECT_EQ(CachePrepares(), before + 1);
  EXPECT_EQ(again, first);  // the pool kept the SQLite connection itself
  EXPECT_EQ(f->reader_connections(), 1u);
  // A read whose context ended before it started takes no slot.
  EXPECT_TRUE(Is(f->Lookup(ctx, [](Reader&) { return Error(); }), ErrCanceled));
}

TEST(Reads, PointReadsAndRowLoops) {
  testutil::TempDir dir;
  Config c;
  c.Readers = 2;
  auto f = MustOpen(dir.Join("p.db"), c);
  ASSERT_TRUE(f);
  // Creates a strict table with keys k1 to k3 holding values 1 to 3, written through the writer's
  // prepared statements.
  ASSERT_FALSE(f->UpdatePrepared(Context(), [](Writer& w) -> Error {
    if (auto r = w.ExecContext(Context(), "create table t(k text primary key, v integer) strict"); !r) return r.error();
    for (int i = 1; i <= 3; ++i)
      if (auto r = w.ExecContext(Context(), "insert into t values(?, ?)", {Arg("k" + std::to_string(i)), Arg(i)}); !r)
        return r.error();
    return {};
  }));
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) -> Error {
    std::int64_t v = 0;
    // A key with no row gives ErrNoRows from Scan.
    EXPECT_TRUE(Is(QueryRowByKey(Context(), r, "select v from t where k = ?", {Arg("none")}).Scan(v), ErrNoRows));

    // Ended before: nothing runs, the context's own error.
    auto [ended, cancel_now] = WithCancel(Context());
    cancel_now();
    Error err = QueryRowByKey(ended, r, "select v from t where k = ?", {Arg("k1")}).Scan(v);
    // SameAs expects the context's own error itself, not a wrapped one.
    EXPECT_TRUE(err.SameAs(ErrCanceled)) << err.Text();

    // Started, then cancelled: the point read still ends with its row.
    auto [ctx, cancel] = WithCancel(Context());
    // The cross join of 300000 generated numbers with the single k2 row counts to 300000.
    // Cancelling after QueryRowByKey returns does not stop Scan from delivering it.
    Row row = QueryRowByKey(ctx, r,
                            "select count(*) from (with recursive s(i) as (select 1 union all select i + 1 from s "
                            "where i < 300000) select i from s), t where k = ?",
                            {Arg("k2")});
    cancel();
    EXPECT_FALSE(row.Scan(v));
    EXPECT_EQ(v, 300000);

    // A loop whose function fails on the second row.
    const Error boom = Error::New("boom");
    auto rows = r.QueryContext(Context(), "select k from t order by k");
    EXPECT_TRUE(rows.has_value());
    int seen = 0;
    // EachRow prefixes the callback's error with "read " and the given name, and keeps it
    // reachable through Is.
    err = EachRow(*rows, "things", [&](Rows&) { return ++seen == 2 ? boom : Error(); });
    EXPECT_EQ(err.Text(), "read things: boom");
    EXPECT_TRUE(Is(err, boom));
    // After the failing callback, the rows are already closed, so Next returns false.
    EXPECT_FALSE(rows->Next());  // closed
    std::vector<std::string> keys;
    rows = r.QueryContext(Context(), "select k from t order by k");
    EXPECT_FALSE(EachRow(*rows, "keys", [&](Rows& rr) {
      std::string k;
      Error e = rr.Scan(k);
      keys.push_back(k);
      return e;
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"}));

    // A nested query of the same text while its cursor is open.
    rows = r.QueryContext(Context(), "select k from t order by k");
    EXPECT_TRUE(rows->Next());
    std::string k;
    EXPECT_FALSE(QueryRow(Context(), r, "select k from t order by k").Scan(k));
    EXPECT_EQ(k, "k1");
    EXPECT_TRUE(rows->Next());
    EXPECT_FALSE(rows->Scan(k));
    EXPECT_EQ(k, "k2");
    return rows->Close();
  }));

  // Readers refuse writes.
  Error err = f->View(Context(), [](Tx& tx) -> Error {
    auto r = tx.ExecContext(Context(), "insert into t values('x', ?)", {Arg(1)});
    return r ? Error() : r.error();
  });
  EXPECT_EQ(Code(err) & 0xff, SQLITE_READONLY) << err.Text();
  err = f->Lookup(Context(), [](Reader& r) -> Error {
    std::int64_t n;
    return QueryRow(Context(), r, "insert into t values('y', 2) returning v").Scan(n);
  });
  EXPECT_EQ(Code(err) & 0xff, SQLITE_READONLY) << err.Text();
  EXPECT_FALSE(f->Close());
}

TEST(Writes, FailedUpdateKeepsTheWriter) {
  testutil::TempDir dir;
  Config c;
  c.Readers = 1;
  auto f = MustOpen(dir.Join("w.db"), c);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Update(Context(), [](Tx& tx) -> Error {
    auto r = tx.ExecContext(Context(), "create table t(x integer) strict");
    return r ? Error() : r.error();
  }));
  auto insert = [](Writer& w) -> Error {
    auto r = w.ExecContext(Context(), "insert into t values(?)", {Arg(1)});
    return r ? Error() : r.error();
  };
  // The first insert succeeds and prepares the writer's insert statement, so the later inserts
  // reuse it.
  ASSERT_FALSE(f->UpdatePrepared(Context(), insert));
  const Error failed = Error::New("failed");
  const auto before = CachePrepares();
  Error err = f->UpdatePrepared(Context(), [&](Writer& w) -> Error {
    if (Error e = insert(w)) return e;
    return failed;
  });
  // The callback's error comes back unwrapped, and the transaction is rolled back.
  EXPECT_TRUE(err.SameAs(failed)) << err.Text();
  EXPECT_TRUE(f->writer_pinned());
  ASSERT_FALSE(f->UpdatePrepared(Context(), insert));
  EXPECT_EQ(CachePrepares(), before);  // the writer kept its cache
  std::int64_t n = 0;
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) { return QueryRow(Context(), r, "select count(*) from t").Scan(n); }));
  // The count is 2: the first insert plus the one after the failure. The failed call's own insert
  // was rolled back.
  EXPECT_EQ(n, 2);  // the failed write left nothing

  // A write whose context ends mid-statement drops the writer; the next
  // write pins it again.
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  // Cancelled mid-statement, the write returns an error prefixed "execute SQLite write: context
  // canceled: " and the writer is unpinned.
  err = f->UpdatePrepared(ctx, [&](Writer& w) -> Error {
    auto r = w.ExecContext(ctx,
                           "insert into t select i from (with recursive s(i) as (select 1 union all select i + 1 from "
                           "s where i < 100000000) select i from s)");
    return r ? Error() : r.error();
  });
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("execute SQLite write: context canceled: "));
  EXPECT_FALSE(f->writer_pinned());
  ASSERT_FALSE(f->UpdatePrepared(Context(), insert));
  EXPECT_TRUE(f->writer_pinned());
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) { return QueryRow(Context(), r, "select count(*) from t").Scan(n); }));
  EXPECT_EQ(n, 3);

  // A commit whose context ended fails and rolls back.
  auto [ctx2, cancel2] = WithCancel(Context());
  err = f->Update(ctx2, [&](Tx& tx) -> Error {
    // The insert runs under Context(), so it succeeds. ctx2 ends only before the callback returns,
    // so the commit itself sees the ended context and rolls back, leaving the count at 3.
    auto r = tx.ExecContext(Context(), "insert into t values(9)");
    cancel2();
    return r ? Error() : r.error();
  });
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("commit SQLite transaction: "));
  ASSERT_FALSE(f->Lookup(Context(), [&](Reader& r) { return QueryRow(Context(), r, "select count(*) from t").Scan(n); }));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(f->Close());
}

// The writer a thread holds is marked per file: inside A's transaction and
// then B's, the thread holds both, every further write of either (and a
// Close) fails at once instead of waiting for itself, and other threads are
// not concerned.
TEST(Writes, HeldWritersAreGuardedPerFile) {
  testutil::TempDir dir;
  Config c;
  c.Readers = 1;
  auto a = MustOpen(dir.Join("a.db"), c);
  auto b = MustOpen(dir.Join("b.db"), c);
  ASSERT_TRUE(a && b);
  auto noop = [](Writer&) -> Error { return {}; };
  auto tx_noop = [](Tx&) -> Error { return {}; };
  // Every write entry of a file whose writer this thread holds.
  auto refused = [&](File& f) {
    std::vector<Error> errs{f.UpdatePrepared(Context(), noop), f.Update(Context(), tx_noop),
                            f.UpdateGrouped(Context(), 0, noop), f.Close()};
    for (const Error& e : errs) EXPECT_TRUE(Is(e, ErrWriterHeld)) << e.Text();
  };
  bool ran = false;
  Error err = a->UpdatePrepared(Context(), [&](Writer&) -> Error {
    EXPECT_TRUE(a->WriterHeldByThisThread());
    EXPECT_FALSE(b->WriterHeldByThisThread());
    Error inner = b->UpdatePrepared(Context(), [&](Writer&) -> Error {
      EXPECT_TRUE(a->WriterHeldByThisThread());
      EXPECT_TRUE(b->WriterHeldByThisThread());
      refused(*a);
      refused(*b);
      // A new thread sees neither mark, so the mark belongs to the thread that took the writer.
      std::jthread([&] {
        EXPECT_FALSE(a->WriterHeldByThisThread());
        EXPECT_FALSE(b->WriterHeldByThisThread());
      }).join();
      ran = true;
      return {};
    });
    EXPECT_FALSE(inner) << inner.Text();
    EXPECT_TRUE(a->WriterHeldByThisThread());  // B's end keeps A's mark
    EXPECT_FALSE(b->WriterHeldByThisThread());
    // Once B's write has ended, B can be written again while A is still held.
    EXPECT_FALSE(b->UpdatePrepared(Context(), noop));
    refused(*a);
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(a->WriterHeldByThisThread());

  // The leader of a group commit holds the writer while it runs the group.
  err = a->UpdateGrouped(Context(), 0, [&](Writer&) -> Error {
    EXPECT_TRUE(a->WriterHeldByThisThread());
    return a->UpdatePrepared(Context(), noop);
  });
  EXPECT_TRUE(Is(err, ErrWriterHeld)) << err.Text();
  EXPECT_FALSE(a->UpdatePrepared(Context(), noop));
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

TEST(Concurrency, ReadersAndAWriterAtOnce) {
  testutil::TempDir dir;
  Config c;
  c.Readers = 4;
  auto f = MustOpen(dir.Join("cc.db"), c);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->UpdatePrepared(Context(), [](Writer& w) -> Error {
    auto r = w.ExecContext(Context(), "create table t(k integer primary key, v integer not null) strict");
    return r ? Error() : r.error();
  }));
  std::atomic<bool> failed{false};
  std::vector<std::jthread> threads;
  // One thread writes keys 0 to 199, each with twice the key as its value, while six threads read
  // the same keys.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      Error err = f->UpdatePrepared(Context(), [&](Writer& w) -> Error {
        auto r = w.ExecContext(Context(), "insert into t values(?, ?)", {Arg(i), Arg(i * 2)});
        return r ? Error() : r.error();
      });
      if (err) failed = true;
    }
  });
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Error err = f->Lookup(Context(), [&](Reader& r) -> Error {
          std::int64_t v = 0;
          Error e = QueryRowByKey(Context(), r, "select v from t where k = ?", {Arg(i)}).Scan(v);
          // A key not yet written is allowed. A key found must hold twice the key, or the read saw
          // a partial or wrong write.
          if (Is(e, ErrNoRows)) return Error();
          if (!e && v != i * 2) return Error::New("wrong value");
          return e;
        });
        if (err) failed = true;
      }
    });
  // Clearing the jthreads joins them all, so every thread has finished before the flag and the
  // pool are checked.
  threads.clear();
  EXPECT_FALSE(failed.load());
  // Six reading threads share the pool, which never opens more than the configured four
  // connections.
  EXPECT_LE(f->reader_connections(), 4u);
  EXPECT_FALSE(f->Close());
}

}  // namespace
}  // namespace quernhold::internal::sqlite
