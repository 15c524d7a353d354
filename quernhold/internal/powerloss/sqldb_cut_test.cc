// SQL databases under power cuts: inserts, updates and deletes in group
// commit, and transactions of two inserts that must never be half there.
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/powerloss/cut_test_util.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {
namespace {

using Table = std::map<std::int64_t, std::string>;

class SqlWork final : public EngineWork<sqldb::DB> {
 public:
  int ops() const override { return 32; }

  Error Open(const std::string& dir) override {
    return OpenStore(dir, {.Manual = true}, [&](auto& ctx, auto& s) { return sqldb::Open(ctx, s, "orders", &migrations_); });
  }

  // An update and a delete; an insert would find its row there.
  bool Repeats(int i) const override { return i % 4 >= 2; }

  Error Do(int i) override {
    const std::string v = Value(i);
    switch (i % 4) {
      case 0: {
        auto r = engine_->Exec(ctx_, "insert into t(k, v) values (?, ?)", {Key(i), v});
        return r ? Error() : r.error();
      }
      case 1:
        return engine_->Tx(ctx_, [&](sqldb::Tx& tx) -> Error {
          for (std::int64_t k : {Key(i), Key(i) + 1}) {
            if (auto r = tx.Exec(ctx_, "insert into t(k, v) values (?, ?)", {k, v}); !r) return r.error();
          }
          return {};
        });
      case 2: {
        auto r = engine_->Exec(ctx_, "update t set v = ? where k = ?", {v, Key(i - 2)});
        return r ? Error() : r.error();
      }
      default: {
        auto r = engine_->Exec(ctx_, "delete from t where k = ?", {Key(i - 2) + 1});
        return r ? Error() : r.error();
      }
    }
  }

  void Check(int acked, bool in_flight, Tally& t) override {
    t.checked += acked;
    CheckIntegrity("sql/orders.db", t);
    const Table got = Rows(dir_ + "/sql/orders.db"), done = State(acked), maybe = in_flight ? State(acked + 1) : done;
    if (got == done || got == maybe) return;
    t.Fault(Sprintf("got %d rows, want %d", got.size(), done.size()));
    for (const auto& [k, v] : done) {
      auto it = got.find(k);
      if (it == got.end()) {
        t.lost++;
      } else if (it->second != v && maybe.contains(k) && it->second != maybe.at(k)) {
        t.torn++;
      }
    }
    // Rows that neither state has: half of a transaction, or a row back.
    for (const auto& [k, v] : got) {
      if (!done.contains(k) && !maybe.contains(k)) t.torn++;
    }
    if (done.size() <= got.size() && got.size() <= std::max(done.size(), maybe.size())) t.torn++;
  }

 private:
  static std::int64_t Key(int i) { return 10 * i; }
  static std::string Value(int i) { return std::string(1 + (i * 1931) % 7000, static_cast<char>('a' + i % 26)); }
  // The table after operations [0, n).
  Table State(int n) const {
    Table out;
    for (int i = 0; i < n && i < ops(); ++i) {
      switch (i % 4) {
        case 0:
          out[Key(i)] = Value(i);
          break;
        case 1:
          out[Key(i)] = out[Key(i) + 1] = Value(i);
          break;
        case 2:
          if (out.contains(Key(i - 2))) out[Key(i - 2)] = Value(i);
          break;
        default:
          out.erase(Key(i - 2) + 1);
      }
    }
    return out;
  }

  static Table Rows(const std::string& path) {
    Table out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "select k, v from t", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
          out[sqlite3_column_int64(st, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        sqlite3_finalize(st);
      }
    }
    sqlite3_close(db);
    return out;
  }

  sqldb::MemoryScripts migrations_{{"0001_t.sql", "create table t(k integer primary key, v text not null);"}};
};

TEST(PowerCut, SqlDatabases) {
  DriveAndReport("sql", [] { return std::make_unique<SqlWork>(); }, 40);
}

// The folder "sql" was made when the database was first claimed but never
// synced into the store's directory: a cut after acknowledged writes lost
// the folder, the database in it, and every write.
TEST(PowerCut, SqlDatabaseFolderOutlivesTheCut) {
  testutil::TempDir tmp;
  Tally t;
  SqlWork w;
  RunAt(tmp.Join("store"), w, {.kind = Point::Between, .at = 5, .tear = Tear::Drop}, t);
  EXPECT_EQ(t.checked, 4);
  EXPECT_EQ(t.lost, 0);
  for (const std::string& f : t.faults) ADD_FAILURE() << f;
}

}  // namespace

std::unique_ptr<Workload> MakeSqlWork() { return std::make_unique<SqlWork>(); }

}  // namespace quernhold::internal::powerloss
