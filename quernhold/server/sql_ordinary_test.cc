// Ordinary use of an SQL database, as SQLite's documentation shows it: a
// schema that migrations set up (FTS5 kept by triggers, a view over FTS5,
// an R*Tree kept by a trigger, JSON in generated columns, indexes and
// views, a strict table, a partial index), then writes and reads through
// the application's own calls, the admin token and the data token. Every
// answer is compared with bare SQLite's on the same statements; where a
// data connection's walls refuse a statement, its row says so.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/wire/sql_messages.h"
#include "quernhold/sqldb/sqldb.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;
using namespace std::chrono_literals;

constexpr std::string_view kSchema = R"sql(
create table docs(id integer primary key, title text not null, body text not null);
create virtual table docs_fts using fts5(title, body, content='docs', content_rowid='id');
create trigger docs_ai after insert on docs begin
  insert into docs_fts(rowid, title, body) values (new.id, new.title, new.body);
end;
create trigger docs_ad after delete on docs begin
  insert into docs_fts(docs_fts, rowid, title, body) values ('delete', old.id, old.title, old.body);
end;
create trigger docs_au after update on docs begin
  insert into docs_fts(docs_fts, rowid, title, body) values ('delete', old.id, old.title, old.body);
  insert into docs_fts(rowid, title, body) values (new.id, new.title, new.body);
end;
create view docs_hits as select rowid as id, title from docs_fts where docs_fts match 'sqlite';
create table tags(id integer primary key, tag text not null);
create virtual table tags_fts using fts5(tag, content='', tokenize='porter ascii');
create trigger tags_ai after insert on tags begin
  insert into tags_fts(rowid, tag) values (new.id, new.tag);
end;
create table places(id integer primary key, name text not null, minx real, maxx real, miny real, maxy real);
create virtual table places_rt using rtree(id, minx, maxx, miny, maxy);
create trigger places_ai after insert on places begin
  insert into places_rt values (new.id, new.minx, new.maxx, new.miny, new.maxy);
end;
create table events(id integer primary key, doc text not null check (json_valid(doc)),
                    kind text generated always as (json_extract(doc, '$.kind')) virtual);
create index events_kind on events(kind);
create index events_user on events(json_extract(doc, '$.user'));
create view event_tags as select e.id, j.value as tag from events e, json_each(e.doc, '$.tags') j;
create table accounts(id integer primary key, name text not null unique,
                      balance integer not null default 0) strict;
create index accounts_rich on accounts(balance) where balance > 1000;
)sql";

// One statement of the sequence every caller runs in order on a database of
// its own. `rows`: it answers rows (a query; with `write`, a write with
// RETURNING). `data`: empty when a data connection answers as bare SQLite,
// else how its refusal begins.
struct Step {
  std::string sql;
  bool rows = false;
  bool write = false;
  std::string data;
};

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      // Writes that triggers carry into FTS5 and the R*Tree.
      {"insert into docs(title, body) values ('SQLite', 'SQLite is a small fast database'), "
       "('FTS5', 'Full-text search in SQLite with FTS5'), ('R*Tree', 'Spatial index for ranges of values')"},
      {"update docs set body = 'SQLite is a small, fast and reliable database engine' where id = 1"},
      {"delete from docs where id = 3"},
      {"insert into tags(tag) values ('databases'), ('searching'), ('spatial')"},
      {"insert into places(name, minx, maxx, miny, maxy) values ('park', 0, 10, 0, 10), "
       "('lake', 5, 15, 5, 15), ('hill', 20, 30, 20, 30)"},
      {R"(insert into events(doc) values ('{"kind":"click","user":"ann","tags":["a","b"]}'), )"
       R"(('{"kind":"view","user":"bob","tags":["b"]}'), ('{"kind":"click","user":"bob","tags":[]}'))"},
      {"insert into events(doc) values ('not json')"},
      {"insert into accounts(name, balance) values ('ann', 500), ('bob', 2000), ('cy', 1500)"},
      // Upserts, RETURNING, a strict table's refusal.
      {"insert into accounts(name, balance) values ('ann', 100) "
       "on conflict(name) do update set balance = balance + excluded.balance"},
      {"update accounts set balance = balance - 100 where name = 'bob' returning name, balance", true, true},
      {"insert into accounts(name, balance) values ('dee', 'many')"},
      {"insert into docs_fts(docs_fts) values ('optimize')"},
      {"insert into docs_fts(docs_fts) values ('rebuild')"},
      {"insert into docs_fts(docs_fts, rank) values ('integrity-check', 1)"},
      // Reads: FTS5 through a view, highlight, snippet, bm25 and rank.
      {"select id, title from docs_hits order by id", true},
      {"select rowid, highlight(docs_fts, 1, '[', ']') from docs_fts where docs_fts match 'sqlite' order by rank",
       true},
      {"select rowid, snippet(docs_fts, 1, '<', '>', '...', 4) from docs_fts where docs_fts match 'search'", true},
      {"select rowid, bm25(docs_fts) from docs_fts where docs_fts match 'sqlite OR search' order by bm25(docs_fts)",
       true},
      {"select count(*) from docs_fts", true},
      {"select rowid from tags_fts where tags_fts match 'search' order by rowid", true},
      // The R*Tree the trigger kept.
      {"select p.name from places_rt r join places p on p.id = r.id "
       "where r.minx <= 12 and r.maxx >= 8 and r.miny <= 12 and r.maxy >= 8 order by p.name",
       true},
      // JSON: the generated column, the expression index, json_each in a
      // view, json_set.
      {"select kind, count(*) from events group by kind order by kind", true},
      {"select id from events where json_extract(doc, '$.user') = 'bob' order by id", true},
      {"select id, tag from event_tags order by id, tag", true},
      {"select json_set(doc, '$.seen', 1, '$.tags[#]', 'c') from events where id = 1", true},
      {"select json_insert('{}', '$.a.b[0]', json('[1,2]'))", true},
      // Window functions, recursive CTEs, the partial index.
      {"select name, balance, rank() over (order by balance desc) from accounts order by name", true},
      {"with recursive n(i) as (select 1 union all select i + 1 from n where i < 5) select group_concat(i) from n",
       true},
      {"select name from accounts indexed by accounts_rich where balance > 1000 order by name", true},
      // Past the rows: what a data connection's walls refuse.
      {"create index accounts_balance on accounts(balance, name)", false, false,
       "a data connection reads and changes rows: a statement that begins \"create\""},
  };
  return steps;
}

// An answer as the test compares it: each row's values typed and printed,
// or the error, by SQLite's own message.
struct Answer {
  std::vector<std::string> rows;
  std::string error;  // empty: answered
};

std::string Typed(const wire::SQLValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, wire::SQLNull>) return "null";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "int " + std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "float %.17g", x);
          return buf;
        } else if constexpr (std::is_same_v<T, bool>) return x ? "int 1" : "int 0";
        else if constexpr (std::is_same_v<T, std::string>) return "text " + x;
        else return "blob " + x.Bytes;
      },
      v);
}

std::string Row(const std::vector<wire::SQLValue>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : " | ") + Typed(v);
  return out;
}

wire::SQLValue FromSQLite(const sqldb::Value& v) {
  switch (v.kind) {
    case sqldb::Value::Kind::Null: return wire::SQLNull{};
    case sqldb::Value::Kind::Integer: return v.integer;
    case sqldb::Value::Kind::Float: return v.real;
    case sqldb::Value::Kind::Text: return v.bytes;
    case sqldb::Value::Kind::Blob: return wire::SQLBytes{v.bytes};
  }
  return wire::SQLNull{};
}

// Bare SQLite on a file of its own, with its defaults.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, std::string(kSchema).c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
  }
  ~Bare() { sqlite3_close(db_); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  Answer Run(const std::string& sql) {
    Answer a;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      a.error = sqlite3_errmsg(db_);
      return a;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<wire::SQLValue> row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(st, i)}); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, i)); break;
          case SQLITE_TEXT:
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
            break;
          case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            row.emplace_back(wire::SQLBytes{std::string(p, p + sqlite3_column_bytes(st, i))});
            break;
          }
          default: row.emplace_back(wire::SQLNull{});
        }
      }
      a.rows.push_back(Row(row));
    }
    if (rc != SQLITE_DONE) a.error = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return a;
  }

 private:
  sqlite3* db_ = nullptr;
};

class SQLOrdinaryUse : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    limits_.statement = 30s;
    Start();
  }

  static wire::SQLDatabase Database(const std::string& name) {
    return wire::SQLDatabase{.Name = name, .Migrations = {{"0001_schema.sql", std::string(kSchema)}}};
  }

  Answer Wire(client::Conn& c, std::uint64_t h, const Step& s) {
    Answer a;
    if (!s.rows) {
      auto done = Ask<wire::SQLDone>(c, m::kSQLExec, wire::SQLStatement{.Handle = h, .SQL = s.sql});
      if (!done) a.error = WireError(done.error()).Message;
      return a;
    }
    Streamed got = Stream(c, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = s.sql, .Write = s.write});
    if (got.err) {
      a.error = WireError(got.err).Message;
      return a;
    }
    for (const std::string& item : got.items) {
      wire::SQLRow row;
      EXPECT_FALSE(row.Decode(item));
      a.rows.push_back(Row(row.Values));
    }
    return a;
  }

  static Answer Library(sqldb::DB& db, const Step& s) {
    Answer a;
    if (!s.rows) {
      auto done = db.Exec(Context(), s.sql);
      if (!done) a.error = done.error().Text();
      return a;
    }
    auto rows = s.write ? sqldb::ExecQuery(Context(), db, s.sql) : sqldb::Query(Context(), db, s.sql);
    if (!rows) {
      a.error = rows.error().Text();
      return a;
    }
    for (const auto& values : rows->Values) {
      std::vector<wire::SQLValue> row;
      for (const auto& v : values) row.push_back(FromSQLite(v));
      a.rows.push_back(Row(row));
    }
    return a;
  }
};

// Each answer equals bare SQLite's: the same rows, or a failure that
// carries SQLite's own message.
void ExpectSame(const Answer& got, const Answer& bare, const std::string& who, const Step& s) {
  if (!bare.error.empty()) {
    EXPECT_NE(got.error.find(bare.error), std::string::npos)
        << who << ": " << s.sql << "\nwants SQLite's failure: " << bare.error << "\ngot: " << got.error;
    return;
  }
  ASSERT_EQ(got.error, "") << who << ": " << s.sql;
  EXPECT_EQ(got.rows, bare.rows) << who << ": " << s.sql;
}

TEST_F(SQLOrdinaryUse, DocumentedPatternsAnswerAsBareSQLiteThroughEveryCaller) {
  Bare bare(dir_.Join("bare.db"));

  sqldb::MemoryScripts scripts({{"0001_schema.sql", std::string(kSchema)}});
  auto lib = sqldb::Open(Context(), *store_, "library", &scripts, nullptr);
  ASSERT_TRUE(lib.has_value()) << lib.error().Text();

  client::Conn admin = Dial();
  const std::uint64_t admin_db = OpenHandle(admin, m::kSQLOpen, Database("admin"));
  // The admin applies the migrations of the database a data connection
  // then opens.
  OpenHandle(admin, m::kSQLOpen, Database("data"));
  client::Conn data = DialData();
  const std::uint64_t data_db = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "data"});
  ASSERT_NE(admin_db, 0u);
  ASSERT_NE(data_db, 0u);

  for (const Step& s : Steps()) {
    SCOPED_TRACE(s.sql);
    const Answer want = bare.Run(s.sql);
    ExpectSame(Library(**lib, s), want, "the application", s);
    ExpectSame(Wire(admin, admin_db, s), want, "the admin", s);
    const Answer by_data = Wire(data, data_db, s);
    if (s.data.empty()) {
      ExpectSame(by_data, want, "a data connection", s);
    } else {
      EXPECT_TRUE(by_data.error.starts_with(s.data)) << "a data connection: " << s.sql << "\ngot: " << by_data.error;
    }
  }
}

}  // namespace
}  // namespace quernhold::server::testing
