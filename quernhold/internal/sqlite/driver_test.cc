// The driver: names and their arguments, one-statement prepare, binding,
// scanning, transactions and interruption.
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/pool.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/statement.h"
#include "quernhold/internal/sqlite/tx.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::sqlite {
namespace {

using ::testing::HasSubstr;

// Opens a connection under the begin statement BeginOf gives for name. max_length 0 keeps SQLite's
// own length limit. A failure is recorded through EXPECT rather than ending the test, and callers
// use the result at once.
std::unique_ptr<Conn> OpenMemory(std::string name = ":memory:", std::int64_t max_length = 0) {
  auto begin = BeginOf(name);
  EXPECT_TRUE(begin.has_value());
  auto c = Conn::Open(Context(), Connector{name, *begin, max_length, nullptr});
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

// Runs one query on conn and scans its single row.
template <class... D>
Error One(Conn& c, std::string_view q, std::initializer_list<Arg> args, D&... d) {
  // A failed prepare is returned as it is. Otherwise Row takes the statement through QueryOwned
  // and reports the query's error or the scan's. The initializer list is viewed as a span, which
  // lives as long as this call.
  auto st = c.Prepare(Context(), q);
  if (!st) return st.error();
  return Row(Context(), Stmt::QueryOwned(std::move(*st), Context(), std::span<const Arg>(args.begin(), args.size()))).Scan(d...);
}

// BeginOf reads `_txlock` only from a "file:" name, and only in lowercase. immediate, exclusive
// and deferred give their BEGIN forms, and an empty or absent value gives BEGIN DEFERRED. A plain
// path keeps BEGIN DEFERRED whatever its query says. An uppercase value is refused. A bad percent
// escape fails the parsing of the arguments, and the whole name is quoted in the message.
TEST(BeginOf, TxlockArgument) {
  struct Case {
    std::string name, begin, error;
  };
  const Case cases[] = {
      {"file:/tmp/x.db?_txlock=immediate", "BEGIN IMMEDIATE", ""},
      {"file:/tmp/x.db?_txlock=exclusive&mode=rwc", "BEGIN EXCLUSIVE", ""},
      {"file:/tmp/x.db?_txlock=deferred", "BEGIN DEFERRED", ""},
      {"file:/tmp/x.db?_txlock=", "BEGIN DEFERRED", ""},
      {"file:/tmp/x.db", "BEGIN DEFERRED", ""},
      {"/tmp/x.db?_txlock=exclusive", "BEGIN DEFERRED", ""},
      {"file:/tmp/x.db?_txlock=IMMEDIATE", "", "sqlite: the transaction lock \"IMMEDIATE\""},
      {"file:/tmp/x.db?_txlock=%zz", "", "sqlite: the arguments of file:/tmp/x.db?_txlock=%zz: invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto b = BeginOf(c.name);
    // An empty error field marks a name that must parse, and then the begin text is compared.
    if (c.error.empty()) {
      ASSERT_TRUE(b.has_value()) << c.name;
      EXPECT_EQ(*b, c.begin) << c.name;
    } else {
      ASSERT_FALSE(b.has_value()) << c.name;
      EXPECT_EQ(b.error().Text(), c.error);
    }
  }
}

TEST(Prepare, OneStatementOnly) {
  auto c = OpenMemory();
  struct Case {
    std::string text, error;
  };
  // One statement may be followed only by semicolons, whitespace and comments, even a block
  // comment left open. A second statement counts as multiple statements, and so does a vertical
  // tab after the semicolon, since it is not taken as space. Text holding only comments or spaces
  // holds no statement.
  const Case cases[] = {
      {"select 1; -- trailing comment", ""},
      {"select 1;; \t/* block */ \n", ""},
      {"select 1; /* unterminated", ""},
      {"select 1; select 2", "sqlite: multiple statements in one call"},
      {"select 1;\v", "sqlite: multiple statements in one call"},
      {"-- only a comment", "sqlite: the SQL holds no statement"},
      {"   ", "sqlite: the SQL holds no statement"},
  };
  for (const Case& k : cases) {
    auto st = c->Prepare(Context(), k.text);
    if (k.error.empty()) {
      EXPECT_TRUE(st.has_value()) << k.text;
    } else {
      ASSERT_FALSE(st.has_value()) << k.text;
      EXPECT_EQ(st.error().Text(), k.error) << k.text;
    }
  }
  // A text without arguments run as a script runs every statement.
  ASSERT_TRUE(c->ExecScript(Context(), "create table t(x); insert into t values(1); insert into t values(2)"));
  std::int64_t n = 0;
  ASSERT_FALSE(One(*c, "select count(*) from t", {}, n));
  EXPECT_EQ(n, 2);
}

TEST(Bind, ParametersAndArguments) {
  auto c = OpenMemory();
  struct Case {
    std::string query;
    std::vector<Arg> args;
    std::string want;  // the row as text, or the error
    // What Inputs() reports: the count of parameters when all are plain "?", and -1 when any is
    // numbered or named. In the -1 case the number of arguments is not checked before binding.
    int inputs;
  };
  // Named arguments match `:a`, `@a` and `$a` by the bare name. An unnamed argument binds at its
  // position in the whole argument list, named ones included. So in "? || :a" with (Named a, Arg
  // p), p lands at index 2 and index 1 is missing. Plain-"?" queries need exactly as many
  // arguments as parameters, for example 2 expected and 3 given. A time value and a uint64 with
  // its high bit set are refused.
  const std::vector<Case> cases = {
      {"select ? || ?", {Arg("a"), Arg("b")}, "ab", 2},
      {"select ?2 || ?1", {Arg("a"), Arg("b")}, "ba", -1},
      {"select $1 || $2", {Arg("a"), Arg("b")}, "ab", -1},
      {"select $2 || $1", {Named("2", "x"), Named("1", "y")}, "xy", -1},
      {"select :a || @a || $a", {Named("a", "z")}, "zzz", -1},
      {"select :a || @a || $a", {Named("b", "z")}, "missing named argument \":a\"", -1},
      {"select :a || ?", {Named("a", "n"), Arg("p")}, "np", -1},
      {"select :a || ?", {Named("a", "n")}, "missing argument with index 2", -1},
      {"select ? || :a", {Named("a", "n"), Arg("p")}, "missing argument with index 1", -1},
      // An unnamed argument past the last parameter is bound at its
      // ordinal all the same, which SQLite refuses.
      {"select ? || :a", {Arg("p"), Named("a", "n"), Arg("stray")}, "column index out of range (25)", -1},
      {"select ?", {}, "sql: expected 1 arguments, got 0", 1},
      {"select ? + ?", {Arg(1), Arg(2), Arg(3)}, "sql: expected 2 arguments, got 3", 2},
      {"select ?", {Arg(Time::UnixMilli(1))}, "sqlite: an argument of type time.Time", 1},
      {"select ?", {Arg(std::uint64_t{1} << 63)},
       "sql: converting argument $1 type: uint64 values with high bit set are not supported", 1},
  };
  for (const Case& k : cases) {
    auto st = c->Prepare(Context(), k.query);
    ASSERT_TRUE(st.has_value()) << k.query;
    EXPECT_EQ((*st)->Inputs(), k.inputs) << k.query;
    std::string got;
    auto rows = Stmt::QueryOwned(std::move(*st), Context(), k.args);
    Error err = Row(Context(), std::move(rows)).Scan(got);
    // Either the error text or the scanned text must equal want, so one column serves both kinds
    // of case.
    EXPECT_EQ(err ? err.Text() : got, k.want) << k.query;
  }
}

TEST(Bind, StorageClasses) {
  auto c = OpenMemory();
  struct Case {
    Arg arg;
    std::string type;
  };
  const std::string empty;
  const std::optional<std::int64_t> none;
  // typeof shows the storage class each argument binds as. bool and small integers bind as
  // integer, and float as real. nullptr and an empty optional bind as null. An empty string stays
  // text and an empty Blob stays blob; neither turns into null.
  const Case cases[] = {
      {Arg(true), "integer"},          {Arg(nullptr), "null"},           {Arg(none), "null"},
      {Arg(std::int8_t{-3}), "integer"}, {Arg(2.5f), "real"},           {Arg(""), "text"},
      {Arg(empty), "text"},            {Arg(Blob{}), "blob"},            {Arg(Blob{"ab"}), "blob"},
  };
  for (const Case& k : cases) {
    std::string type;
    ASSERT_FALSE(One(*c, "select typeof(?)", {k.arg}, type));
    EXPECT_EQ(type, k.type);
  }
  std::int64_t one = 0;
  std::string bytes = "x";
  // true scans back as the integer 1. The empty blob replaces the string's preset "x" with "", so
  // an empty value still overwrites the destination.
  ASSERT_FALSE(One(*c, "select ?, ?", {Arg(true), Arg(Blob{})}, one, bytes));
  EXPECT_EQ(one, 1);
  EXPECT_EQ(bytes, "");
}

TEST(Scan, Destinations) {
  auto c = OpenMemory();
  Value v;
  std::optional<std::int64_t> maybe = 5;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  bool b = false;
  // One row fills six destinations in column order. Value takes the blob as bytes, and the
  // optional preset to 5 is cleared by NULL. The bool reads 1 as true.
  ASSERT_FALSE(One(*c, "select x'0001', null, 7, 1.5, 'text', 1", {}, v, maybe, i, f, s, b));
  EXPECT_EQ(v, Value::Bytes(std::string("\0\1", 2)));
  EXPECT_FALSE(maybe.has_value());
  EXPECT_EQ(i, 7);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);

  // NULL into a plain int64 fails, and the message names the column's index and its alias.
  Error err = One(*c, "select null as n", {}, i);
  EXPECT_EQ(err.Text(), "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is unsupported");
  std::int8_t small = 0;
  // 300 does not fit an int8, so the scan fails instead of truncating.
  err = One(*c, "select 300 as n", {}, small);
  EXPECT_THAT(err.Text(), HasSubstr("value out of range"));
  // The count of destinations must equal the count of columns: two columns and one destination
  // fail.
  err = One(*c, "select 1, 2", {}, i);
  EXPECT_EQ(err.Text(), "sql: expected 2 destination arguments in Scan, not 1");
}

// NULL by destination: a holder of none, the any-value holder and a raw
// bytes view take it as none or empty; a plain number or text is an error.
TEST(Scan, NullByDestination) {
  auto c = OpenMemory();
  std::optional<std::string> maybe = "x";
  RawBytes raw{"x"};
  Value v = Value::Int(1);
  // Each destination is preset to something non-empty so the test shows NULL resets it.
  ASSERT_FALSE(One(*c, "select null, null, null", {}, maybe, raw, v));
  EXPECT_FALSE(maybe.has_value());
  EXPECT_TRUE(raw.data.empty());
  EXPECT_EQ(v, Value());
  std::string s = "x";
  EXPECT_EQ(One(*c, "select null as n", {}, s).Text(),
            "sql: Scan error on column index 0, name \"n\": converting NULL to string is unsupported");
}

// Closing a statement reports what finalize reports: a step that failed
// and was never reset is its failure.
TEST(Stmt, CloseReportsFinalize) {
  auto c = OpenMemory();
  ASSERT_TRUE(c->ExecScript(Context::Background(), "create table t(id integer primary key)"));
  auto ins = c->Prepare(Context::Background(), "insert into t values (1)");
  ASSERT_TRUE(ins) << ins.error().Text();
  ASSERT_TRUE((*ins)->Exec(Context::Background(), {}));
  // Stepping the insert a second time repeats id 1, which the primary key refuses. The mask keeps
  // the primary result code out of the extended one. The statement is left failed and not reset,
  // so finalize, and with it Close, reports that failure.
  ASSERT_EQ(sqlite3_step((*ins)->raw()) & 0xff, SQLITE_CONSTRAINT);  // extended codes are on
  Error err = (*ins)->Close();
  EXPECT_THAT(err.Text(), HasSubstr("UNIQUE constraint failed")) << err.Text();
  // A second Close reports nothing, and a statement that never failed closes cleanly.
  EXPECT_FALSE((*ins)->Close());  // once
  auto ok = c->Prepare(Context::Background(), "select 1");
  ASSERT_TRUE(ok);
  EXPECT_FALSE((*ok)->Close());
}

TEST(Exec, ResultOfAStatementThatChangesNothing) {
  auto c = OpenMemory();
  ASSERT_TRUE(c->ExecScript(Context(), "create table t(id integer primary key, x)"));
  auto ins = c->Prepare(Context(), "insert into t(x) values(?)");
  ASSERT_TRUE(ins);
  const Arg one[] = {Arg(1)};
  auto r = (*ins)->Exec(Context(), one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_insert_id, 1);
  EXPECT_EQ(r->rows_affected, 1);
  auto upd = c->Prepare(Context(), "update t set x = 2 where id = 99");
  ASSERT_TRUE(upd);
  // An update matching no row reports 0 rows affected and a last insert id of 0. It does not
  // report the id 1 from the earlier insert on this connection.
  r = (*upd)->Exec(Context(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_insert_id, 0);
  EXPECT_EQ(r->rows_affected, 0);
}

TEST(Limits, LengthLimit) {
  // A length limit of 10 is inclusive here: an 11-character text fails with SQLITE_TOOBIG and a
  // 10-character one passes.
  auto c = OpenMemory(":memory:", 10);
  std::string got;
  Error err = One(*c, "select ?", {Arg("01234567890")}, got);
  EXPECT_EQ(Code(err), SQLITE_TOOBIG) << err.Text();
  EXPECT_FALSE(One(*c, "select ?", {Arg("0123456789")}, got));
  // A limit of 2^40 does not fit an int. The bounds checked below show it lands somewhere from
  // above 10 up to INT_MAX. Passing -1 to sqlite3_limit reads the limit without changing it.
  auto big = OpenMemory(":memory:", std::int64_t{1} << 40);
  // Applied as 2^31-1, which SQLite lowers to its compile-time maximum.
  EXPECT_LE(sqlite3_limit(big->raw(), SQLITE_LIMIT_LENGTH, -1), INT_MAX);
  EXPECT_GT(sqlite3_limit(big->raw(), SQLITE_LIMIT_LENGTH, -1), 10);
}

TEST(Connect, PragmasAndHook) {
  testutil::TempDir dir;
  std::string name = "file:" + dir.Join("p.db") + "?_pragma=bogus%28";
  auto c = Conn::Open(Context(), Connector{name, "BEGIN DEFERRED", 0, nullptr});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("sqlite3: invalid _pragma: "));

  name = "file:" + dir.Join("p.db") + "?_pragma=user_version%287%29&mode=rwc";
  const Error hook_failed = Error::New("hook failed");
  // The hook's own error comes back so that Is still matches it. A later open of the same name
  // without the hook succeeds.
  c = Conn::Open(Context(), Connector{name, "BEGIN DEFERRED", 0, [&](sqlite3*) { return hook_failed; }});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), hook_failed));
  c = Conn::Open(Context(), Connector{name, "BEGIN DEFERRED", 0, nullptr});
  ASSERT_TRUE(c);
  std::int64_t v = 0;
  // The `_pragma` from the name was applied at open, so user_version reads back 7.
  ASSERT_FALSE(One(**c, "pragma user_version", {}, v));
  EXPECT_EQ(v, 7);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // A context cancelled before Open makes Open fail with ErrCanceled.
  c = Conn::Open(ctx, Connector{name, "BEGIN DEFERRED", 0, nullptr});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

// No statement hands FTS3 a tokenizer at an address of its own choosing:
// every connection opens with that switch off.
TEST(Connect, NoTokenizerByAddress) {
  auto c = OpenMemory();
  int on = -1;
  // -1 asks for the setting without changing it, and on comes back 0.
  ASSERT_EQ(sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, -1, &on), SQLITE_OK);
  EXPECT_EQ(on, 0);
  // With that switch off, the call fails, and the message names the disabled feature.
  auto r = c->ExecScript(Context(), "select fts3_tokenizer('mine', x'4141414141414141')");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("fts3tokenize disabled"));
}

TEST(Tx, FailedCommitRollsBack) {
  auto c = OpenMemory();
  // The foreign key is deferred, so inserting a row whose parent is missing passes at the
  // statement and fails only at commit.
  ASSERT_TRUE(c->ExecScript(Context(), "pragma foreign_keys=on; create table p(id integer primary key);"
                                       "create table k(p integer references p(id) deferrable initially deferred)"));
  auto tx = Tx::Begin(Context(), *c);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecContext(Context(), "insert into k values(?)", {Arg(42)}));
  EXPECT_TRUE(c->InTransaction());
  // The failed commit reports the extended foreign-key code and leaves the connection outside any
  // transaction. After that, both Commit and Rollback answer ErrTxDone.
  Error err = tx->Commit();
  EXPECT_EQ(Code(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Text();
  EXPECT_FALSE(c->InTransaction());
  EXPECT_TRUE(Is(tx->Commit(), ErrTxDone));
  EXPECT_TRUE(Is(tx->Rollback(), ErrTxDone));
}

TEST(Tx, CommitAfterContextEndedRollsBack) {
  auto c = OpenMemory();
  ASSERT_TRUE(c->ExecScript(Context(), "create table t(x)"));
  auto [ctx, cancel] = WithCancel(Context());
  auto tx = Tx::Begin(ctx, *c);
  ASSERT_TRUE(tx);
  // The statement runs under a live context, but the transaction was begun under ctx. Once ctx is
  // cancelled, Commit rolls back and reports ErrCanceled, and the count of 0 confirms the
  // rollback.
  ASSERT_TRUE(tx->ExecContext(Context(), "insert into t values(1)"));
  cancel();
  EXPECT_TRUE(Is(tx->Commit(), ErrCanceled));
  EXPECT_FALSE(c->InTransaction());
  std::int64_t n = -1;
  ASSERT_FALSE(One(*c, "select count(*) from t", {}, n));
  EXPECT_EQ(n, 0);
}

// A transaction begun under a context that has ended says why it did not
// begin: the context's error, as any statement's interruption does.
TEST(Tx, BeginAfterContextEndedSaysWhy) {
  auto c = OpenMemory();
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  // A one-nanosecond timeout, spun on until Done, so that it has surely ended before Begin.
  auto [late, done] = WithTimeout(Context(), std::chrono::nanoseconds(1));
  while (!late.Done()) std::this_thread::yield();
  // Each ended context must surface as its own error, and also as an interrupt, with no
  // transaction left open.
  for (const auto& [ctx, want] : {std::pair{cancelled, ErrCanceled}, std::pair{late, ErrDeadlineExceeded}}) {
    auto tx = Tx::Begin(ctx, *c);
    ASSERT_FALSE(tx);
    EXPECT_TRUE(Is(tx.error(), want)) << tx.error().Text();
    EXPECT_TRUE(IsInterrupt(tx.error())) << tx.error().Text();
    EXPECT_FALSE(c->InTransaction());
  }
  done();
}

// A recursive count up to 100000000, long enough that a cancel after 30 ms lands while it is still
// running.
constexpr std::string_view kSlow =
    "with recursive r(i) as (select 1 union all select i + 1 from r where i < 100000000) select count(*) from r";

TEST(Interrupt, ContextEndStopsAStatement) {
  auto c = OpenMemory();
  auto [ctx, cancel] = WithCancel(Context());
  auto st = c->Prepare(ctx, kSlow);
  ASSERT_TRUE(st);
  // A jthread joins when it goes out of scope, so the canceller has finished before the test
  // returns.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  std::int64_t n = 0;
  Error err = Row(ctx, Stmt::QueryOwned(std::move(*st), ctx, {})).Scan(n);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_TRUE(IsInterrupt(err)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("context canceled: "));

  // A context that ended before the statement starts runs nothing.
  auto ins = c->ExecScript(Context(), "create table t(x)");
  ASSERT_TRUE(ins);
  auto st2 = c->Prepare(Context(), "insert into t values(1)");
  ASSERT_TRUE(st2);
  // The insert under the already cancelled ctx fails as an interrupt, and Ended maps that to ctx's
  // error. The count of 0 shows the insert never ran.
  auto r = (*st2)->Exec(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInterrupt(r.error()));
  EXPECT_TRUE(Is(Ended(ctx, r.error()), ErrCanceled));
  std::int64_t count = -1;
  ASSERT_FALSE(One(*c, "select count(*) from t", {}, count));
  EXPECT_EQ(count, 0);
}

// A row loop whose context ends between two rows stops with an error that
// matches both the context's end and SQLite's interrupt, reported once.
TEST(Interrupt, RowLoopStoppedByItsContext) {
  auto c = OpenMemory();
  auto [ctx, cancel] = WithCancel(Context());
  auto st = c->Prepare(ctx, "with recursive r(i) as (select 1 union all select i + 1 from r where i < 10) select i from r");
  ASSERT_TRUE(st);
  auto rows = Stmt::QueryOwned(std::move(*st), ctx, {});
  ASSERT_TRUE(rows);
  int seen = 0;
  // EachRow calls the function once per row. Cancelling during the second call stops the loop
  // before a third. The error carries the "read " + label prefix.
  Error err = EachRow(*rows, "numbers", [&](Rows&) -> Error {
    if (++seen == 2) cancel();
    return {};
  });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_TRUE(IsInterrupt(err)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("read numbers: context canceled: "));
  // A single-row read adds nothing more to it.
  auto one = c->Prepare(Context(), "select 1");
  ASSERT_TRUE(one);
  std::int64_t n = 0;
  // ctx is already cancelled, and Row reports its error with the "context canceled: " text only
  // once, not twice.
  err = Row(ctx, Stmt::QueryOwned(std::move(*one), ctx, {})).Scan(n);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::Not(HasSubstr("context canceled: context canceled")));
}

TEST(Pool, DiscardsAConnectionLeftInATransaction) {
  testutil::TempDir dir;
  auto pool = Pool::Open("file:" + dir.Join("pool.db") + "?mode=rwc", 0, nullptr, 1, 1);
  ASSERT_TRUE(pool);
  auto c = (*pool)->Pin(Context());
  ASSERT_TRUE(c);
  // The address is kept to check that the next pin hands back this same idle connection.
  Conn* first = c->get();
  (*pool)->Put(std::move(*c));
  c = (*pool)->Pin(Context());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), first);  // kept idle and reused
  // Begin succeeds and leaves the connection inside a transaction. Put then closes it instead of
  // keeping it, and open_count drops to 0.
  ASSERT_FALSE((*c)->Begin(Context()));
  (*pool)->Put(std::move(*c));
  EXPECT_EQ((*pool)->open_count(), 0);

  // With every connection pinned, a pin waits until its context ends.
  c = (*pool)->Pin(Context());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  // The only connection is pinned, so this pin waits until its 20 ms deadline ends and fails with
  // ErrDeadlineExceeded.
  auto waited = (*pool)->Pin(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));
  (*pool)->Put(std::move(*c));
  // Once the pinned connection is back in the pool, Close reports no error.
  EXPECT_FALSE((*pool)->Close());
}

}  // namespace
}  // namespace quernhold::internal::sqlite
