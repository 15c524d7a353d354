// Statements that SQLite would recurse on past the stack of the thread that
// runs them, from the application's own calls: each fails with a clear
// error (an invalid request, as SQLite's own limits are) and the database
// answers on.
#include <pthread.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/fts5_guard.h"
#include "quernhold/internal/testutil/sql_texts.h"
#include "quernhold/sqldb/test_util.h"

namespace quernhold::sqldb::testing {
namespace {

namespace sqlite = ::quernhold::internal::sqlite;
using ::quernhold::internal::testutil::Numbered;
using ::quernhold::internal::testutil::Repeated;

// Runs fn on a thread of a stack of `bytes` of its own (no stack the C
// library kept from an earlier thread), on top of what the stack holds
// before fn runs (the thread's own storage, hundreds of KiB in a build with
// ThreadSanitizer).
void OnStackOf(std::size_t bytes, const std::function<void()>& fn) {
  auto run = [](std::size_t size, const std::function<void()>& f) {
    size = (size + 0xFFFF) & ~std::size_t{0xFFFF};
    void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, size), 0);
    pthread_t t;
    auto start = [](void* arg) -> void* {
      (*static_cast<const std::function<void()>*>(arg))();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, start, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    ::munmap(stack, size);
  };
  static const std::size_t held = [&] {
    std::size_t before = 0;
    run(std::size_t{4} << 20, [&] {
      pthread_attr_t attr;
      void* low = nullptr;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
      before = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(low) + size -
                                        reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    });
    return before;
  }();
  run(bytes + held, fn);
}

void ExpectRefused(const Error& err, std::string_view says, const std::string& what) {
  ASSERT_TRUE(err) << what;
  EXPECT_TRUE(Is(err, ErrInvalidRequest)) << what << ": " << err.Text();
  EXPECT_NE(err.Text().find(says), std::string::npos) << what << ": " << err.Text();
}

class DeepStatements : public SqlFixture {
 protected:
  // A database whose migration runs `script` after making "items".
  std::shared_ptr<DB> OpenWith(const std::string& name, const std::string& script) {
    auto scripts = ScriptsOf({{"0001.sql", "create table items(id integer primary key, name text);" + script}});
    auto db = Open(kBg, *store_, name, scripts.get(), nullptr);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }
  // The database answers a read and takes a write.
  static void ExpectServing(DB& db) {
    auto w = db.Exec(kBg, "insert into items(name) values ('after')");
    EXPECT_TRUE(w) << w.error().Text();
    auto r = Query(kBg, db, "select count(*) from items where name = 'after'");
    ASSERT_TRUE(r) << r.error().Text();
  }
};

// SQLite's own json_set and json_insert recurse once per step of a path the
// JSON lacks: 70,000 ended the caller's thread.
TEST_F(DeepStatements, JsonPathsPastTheBoundAreRefused) {
  auto db = OpenWith("json", "");
  ASSERT_TRUE(db);
  const std::string dots = "$" + Repeated(".a", 70000, ""), zeros = "$" + Repeated("[0]", 70000, "");
  const struct {
    std::string sql;
    std::string path;
  } cases[] = {
      {"select length(json_set('{}', ?, 1))", dots},
      {"select length(json_insert('{}', ?, 1))", dots},
      {"select length(json_insert('[]', ?, 1))", zeros},
      {"select length(json_set(json_set('{}', '$.a', 1), '$.b', 2, ?, 3))", dots},
  };
  for (const auto& c : cases) {
    auto r = Query(kBg, *db, c.sql, {c.path});
    ExpectRefused(r ? Error() : r.error(), "a JSON path of more than 2000 steps", c.sql);
    auto w = db->Exec(kBg, "insert into items(name) " + c.sql, {c.path});
    ExpectRefused(w ? Error() : w.error(), "a JSON path of more than 2000 steps", c.sql);
  }
  // Within the bound, SQLite's own answer.
  auto r = Query(kBg, *db, "select length(json_set('{}', ?, 1))", {"$" + Repeated(".a", 2000, "")});
  ASSERT_TRUE(r) << r.error().Text();
  ExpectServing(*db);
}

// FTS5 creates a porter tokenizer inside another for each "porter" of the
// chain: 100,000 ended the thread.
TEST_F(DeepStatements, TokenizerChainsPastTheBoundAreRefused) {
  const std::string chain =
      "create virtual table p using fts5(x, tokenize = '" + Repeated("porter", 140000, " ") + " ascii');";
  auto scripts = ScriptsOf({{"0001.sql", "create table items(id integer primary key, name text);" + chain}});
  auto failed = Open(kBg, *store_, "migrated", scripts.get(), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find(sqlite::kFts5TokenizersTooDeep), std::string::npos) << failed.error().Text();

  auto db = OpenWith("exec", "");
  ASSERT_TRUE(db);
  auto w = db->Exec(kBg, chain.substr(0, chain.size() - 1));
  ExpectRefused(w ? Error() : w.error(), sqlite::kFts5TokenizersTooDeep, "a chain of 140,000 porters");
  auto ok = db->Exec(kBg, "create virtual table q using fts5(x, tokenize = 'porter porter unicode61')");
  ASSERT_TRUE(ok) << ok.error().Text();
  ExpectServing(*db);
}

// The code generator recurses once for each trigger that fires another
// and each foreign-key action that cascades to another table, about a
// kilobyte of stack each, with no bound: a chain of 10,000 ends a thread of
// 8 MiB on the first write that fires it, as 2,000 end the thread of a
// stack of 1 MiB here.
TEST_F(DeepStatements, ChainsOfTriggersAndCascadesPastTheStackAreRefused) {
  constexpr int kChain = 2000;
  constexpr std::size_t kStack = 1024 * 1024;
  auto triggers = OpenWith("triggers", Numbered("create table t#(a);", 0, kChain) +
                                           Numbered("create trigger g# after insert on t@ begin "
                                                    "insert into t# values (new.a); end;",
                                                    1, kChain));
  ASSERT_TRUE(triggers);
  auto cascades = OpenWith("cascades", "create table f0(id integer primary key);" +
                                           Numbered("create table f#(id integer primary key references f@(id) "
                                                    "on delete cascade);",
                                                    1, kChain));
  ASSERT_TRUE(cascades);
  Error fire, cascade;
  OnStackOf(kStack, [&] {
    auto w = triggers->Exec(kBg, "insert into t0 values (1)");
    fire = w ? Error() : w.error();
    auto d = cascades->Exec(kBg, "delete from f0");
    cascade = d ? Error() : d.error();
  });
  ExpectRefused(fire, sqlite::ErrNestedTooDeep.Text(), "a chain of 2,000 triggers");
  EXPECT_TRUE(Is(fire, sqlite::ErrNestedTooDeep)) << fire.Text();
  ExpectRefused(cascade, sqlite::ErrNestedTooDeep.Text(), "a chain of 2,000 cascades");
  // Chains SQLite takes run as before: on a statement's stack, the 2,000
  // stop at SQLite's own bound as they fire, and on the small one 100
  // triggers fire.
  auto all = triggers->Exec(kBg, "insert into t0 values (2)");
  ExpectRefused(all ? Error() : all.error(), "too many levels of trigger recursion", "2,000 triggers firing");
  Error short_chain;
  OnStackOf(kStack, [&] {
    auto w = triggers->Exec(kBg, "insert into t" + std::to_string(kChain - 101) + " values (3)");
    short_chain = w ? Error() : w.error();
  });
  EXPECT_FALSE(short_chain) << short_chain.Text();
  auto fired = Query(kBg, *triggers, "select count(*) from t" + std::to_string(kChain - 1));
  ASSERT_TRUE(fired) << fired.error().Text();
  EXPECT_EQ(fired->Values.at(0).at(0), Value::Int(1));
  ExpectServing(*triggers);
  ExpectServing(*cascades);
}

// A view read through another nests one level each, a few hundred bytes of
// stack: 1,000 end a thread of a stack of 128 KiB.
TEST_F(DeepStatements, ViewsNestedPastTheStackAreRefused) {
  auto db = OpenWith("views", "create view v0 as select id from items;" +
                                  Numbered("create view v# as select id from v@;", 1, 1000));
  ASSERT_TRUE(db);
  Error err;
  OnStackOf(128 * 1024, [&] {
    auto r = Query(kBg, *db, "select * from v999");
    err = r ? Error() : r.error();
  });
  ExpectRefused(err, sqlite::ErrNestedTooDeep.Text(), "1,000 views on a stack of 128 KiB");
  // The same on a statement's stack.
  auto r = Query(kBg, *db, "select * from v999");
  EXPECT_TRUE(r) << r.error().Text();
  ExpectServing(*db);
}

}  // namespace
}  // namespace quernhold::sqldb::testing
