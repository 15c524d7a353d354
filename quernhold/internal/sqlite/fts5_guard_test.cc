// FTS5 with its query texts read first: the height read of each text, a
// guarded connection's answers beside the built-in FTS5's on the same file,
// the refusal of every way a statement can give a text too deep, and FTS5's
// other features on a guarded connection; tokenizer settings as the
// built-in takes them, and chains of wrapped tokenizers held to a bound.
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quernhold/internal/sqlite/fts5_guard.h"
#include "quernhold/internal/sqlite/fts5_query.h"

namespace quernhold::internal::sqlite {
namespace {

// "a NOT b NOT b ..." with n NOTs: a left-deep tree n high.
std::string Nots(int n) {
  std::string s = "a";
  for (int i = 0; i < n; i++) s += " NOT b";
  return s;
}

TEST(Fts5Query, ReadsTheTreeFts5Builds) {
  struct Case {
    std::string query;
    int height;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"a", 0, true},
      {"\"a NOT b NOT c\"", 0, true},
      {"a b c", 1, true},  // an implicit AND
      {"a AND b AND c", 1, true},
      {"a b AND c d", 1, true},  // ANDs take their AND children's children
      {"a OR b OR c", 1, true},
      {"a OR b AND c", 2, true},
      {"a AND b OR c AND d OR e", 2, true},
      {"a NOT b", 1, true},
      {"a NOT b NOT c", 2, true},
      {"a NOT b AND c NOT d", 2, true},
      {"a NOT (b NOT c)", 2, true},
      {"a NOT b c", 2, true},  // NOT(a, AND(b, c))
      {"(a OR b) AND (c OR d)", 2, true},
      {"((a OR b) AND c) OR d", 3, true},
      {"(((a)))", 0, true},
      {"x : (a NOT b NOT c)", 2, true},
      {"{x y} : a NOT b", 1, true},
      {"-x : a b", 1, true},
      {"-{x y}: a", 0, true},
      {"^a + b* NOT NEAR(c d+e f*, 5)", 1, true},
      {"NEAR(a b) NEAR(c d, 2) e", 1, true},
      {"a\tNOT\rb\nNOT\"c\"", 2, true},
      {"a NOT b\0 NOT c NOT d", 1, true},  // FTS5 reads up to the first NUL
      // Texts FTS5 refuses count what it built before: it frees that as
      // deep as it walks.
      {"", 0, false},
      {"a NOT b NOT c )", 2, false},
      {"a NOT b NOT c (", 1, false},
      {"a NOT b NOT", 1, false},
      {"(a NOT b NOT c", 2, false},
      {"a NOT b NOT c \"unterminated", 2, false},
      {"a NOT b NOT c NOT $", 2, false},
      {"a NOT b NOT c foo(d)", 2, false},  // only NEAR takes a group
      {"a NOT b NOT c NEAR(d, ) ", 2, false},
      {"a NOT b NOT c x + : d", 2, false},
      {"a b : (c)", 0, false},  // a parenthesised filter is no phrase of a run
      {"(a) b", 0, false},
      {"AND a", 0, false},
      {"a NOT NOT b", 0, false},
  };
  for (const Case& c : cases) {
    const Fts5Shape shape = ReadFts5Query(c.query);
    EXPECT_EQ(shape.height, c.height) << c.query;
    EXPECT_EQ(shape.parsed, c.parsed) << c.query;
  }
  EXPECT_EQ(ReadFts5Query(std::string("a NOT b\0 NOT c NOT d", 20)).height, 1);
}

TEST(Fts5Query, ChainsAreReadAtTheirHeightAndDeepNestingPastTheBound) {
  for (int n : {255, 256, 257, 30000}) EXPECT_EQ(ReadFts5Query(Nots(n)).height, n) << n;
  // A chain inside parentheses inside a chain.
  EXPECT_EQ(ReadFts5Query("x NOT (" + Nots(200) + ") NOT y").height, 202);
  // More parentheses than FTS5's parser holds: past the bound, whatever
  // they hold.
  EXPECT_EQ(ReadFts5Query(std::string(100000, '(') + "a" + std::string(100000, ')')).height, kFts5MaxDepth + 1);
  EXPECT_EQ(ReadFts5Query(std::string(90, '(') + "a" + std::string(90, ')')).height, 0);
}

// A database file with an FTS5 table, opened by the built-in FTS5 and by
// guarded connections.
class Fts5Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qh_fts5_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    plain_ = OpenDb(false);
    Exec(plain_,
         "create virtual table notes using fts5(title, body);"
         "create table asked(q text);"
         "create table seen(n integer);");
    const char* bodies[] = {"a b", "a c", "b c", "a b c", "c", "alpha beta", "a NOT b"};
    for (int i = 0; i < 40; i++)
      Exec(plain_, "insert into notes(title, body) values ('t" + std::to_string(i % 3) + "', '" +
                       bodies[i % std::size(bodies)] + "')");
    guarded_ = OpenDb(true);
  }
  void TearDown() override {
    EXPECT_EQ(sqlite3_close(guarded_), SQLITE_OK);
    EXPECT_EQ(sqlite3_close(plain_), SQLITE_OK);
    std::filesystem::remove_all(dir_);
  }

  sqlite3* OpenDb(bool guard) {
    sqlite3* db = nullptr;
    const std::string path = (dir_ / "fts.db").string();
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    if (guard) {
      Error err = GuardFts5(db);
      EXPECT_FALSE(err) << err.Text();
    }
    return db;
  }

  static void Exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
  }

  // The rows of a statement, one text a row with its columns joined by
  // "|", or its error's message.
  static std::string Run(sqlite3* db, const std::string& sql, const std::vector<std::string>& args = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error: " + std::string(sqlite3_errmsg(db));
    for (std::size_t i = 0; i < args.size(); i++)
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
    std::string out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        out += (c ? "|" : "") + std::string(t ? t : "NULL");
      }
      out += "\n";
    }
    if (rc != SQLITE_DONE) out = "error: " + std::string(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return out;
  }

  std::filesystem::path dir_;
  sqlite3* plain_ = nullptr;
  sqlite3* guarded_ = nullptr;
};

const std::string kRefused = std::string("error: ") + kFts5TooDeep;

TEST_F(Fts5Guard, AnswersAsTheBuiltInUpToTheBoundAndRefusesPastIt) {
  // Queries FTS5 answers or refuses by its own rules: the guarded
  // connection gives the same rows and the same errors.
  const std::vector<std::string> queries = {
      "a", "a b", "a OR c", "a NOT b", "a NOT b NOT c", "(a OR b) NOT c", "title : t1 NOT c", "{title body}: a",
      "- title : a", "NEAR(a c, 1)", "^a", "alph*", "\"a NOT\"", "a +", "a NOT", "nosuchcolumn : a", "",
      "NEAR(a)", "foo(a)", "a NOT b NOT c )", Nots(200), Nots(256), "x NOT (" + Nots(250) + ") NOT y"};
  const std::vector<std::string> statements = {
      "select count(*) from notes where notes match ?1",
      "select rowid from notes where notes match ?1 order by rank",
      "select count(*) from notes(?1)",
      "select count(*) from notes where body match ?1",
      "select highlight(notes, 1, '[', ']') from notes where notes match ?1 order by rowid",
      "select snippet(notes, 1, '[', ']', '…', 4), bm25(notes) from notes where notes match ?1 order by rowid",
  };
  for (const std::string& sql : statements)
    for (const std::string& q : queries) {
      const std::string want = Run(plain_, sql, {q});
      EXPECT_EQ(Run(guarded_, sql, {q}), want) << sql << " with " << q.substr(0, 60);
    }
  for (int n : {257, 300, 30000})
    for (const std::string& sql : statements) EXPECT_EQ(Run(guarded_, sql, {Nots(n)}), kRefused) << sql << " " << n;
  // What FTS5 takes is read as parsed; what is read as refused FTS5
  // refuses.
  for (const std::string& q : queries) {
    const bool refused = Run(plain_, statements[0], {q}).starts_with("error: ");
    if (!refused) {
      EXPECT_TRUE(ReadFts5Query(q).parsed) << q.substr(0, 60);
    }
    if (!ReadFts5Query(q).parsed) {
      EXPECT_TRUE(refused) << q.substr(0, 60);
    }
  }
}

TEST_F(Fts5Guard, EveryWayAStatementGivesAQueryIsRead) {
  // Each statement gives FTS5 30,000 NOTs, which the built-in FTS5 would
  // walk some 3 MB deep: a literal, an argument, a value of a table, a text
  // built as the statement runs, a column filter, the table as a function,
  // a trigger's query of a new row's value, a view.
  const std::string deep = Nots(30000);
  Exec(guarded_, "insert into asked(q) values ('" + deep + "')");
  Exec(guarded_, "create view hits as select count(*) from notes where notes match '" + deep + "'");
  Exec(guarded_,
       "create trigger count_asked after insert on asked begin "
       "insert into seen select count(*) from notes where notes match new.q; end");
  const std::vector<std::pair<std::string, std::vector<std::string>>> ways = {
      {"select count(*) from notes where notes match '" + deep + "'", {}},
      {"select count(*) from notes where notes match ?", {deep}},
      {"select count(*) from notes where notes match (select q from asked)", {}},
      {"select count(*) from asked, notes where notes match asked.q", {}},
      {"select count(*) from notes where notes match replace(printf('%.*c', 30000, 'x'), 'x', 'a NOT ') || 'a'", {}},
      {"select count(*) from notes where body match ?", {deep}},
      {"select count(*) from notes(?)", {deep}},
      {"select count(*) from notes where notes match 'a' and notes match ?", {deep}},
      {"insert into asked(q) values (?)", {deep}},
      {"select * from hits", {}},
  };
  for (const auto& [sql, args] : ways) EXPECT_EQ(Run(guarded_, sql, args), kRefused) << sql.substr(0, 80);
  // Nothing the trigger began stays, and the connection answers on.
  EXPECT_EQ(Run(guarded_, "select count(*) from seen"), "0\n");
  EXPECT_EQ(Run(guarded_, "insert into asked(q) values ('a NOT b')"), "");
  EXPECT_EQ(Run(guarded_, "select n from seen"), Run(plain_, "select count(*) from notes where notes match 'a NOT b'"));
}

TEST_F(Fts5Guard, KeepsVocabularyTheInterfaceAndFts5sOwnQueries) {
  // fts5vocab reads through the guarded module's state.
  Exec(guarded_, "create virtual table words using fts5vocab(notes, 'row')");
  EXPECT_EQ(Run(guarded_, "select term, doc from words order by term"),
            Run(plain_, "select term, doc from words order by term"));
  EXPECT_NE(Run(guarded_, "select count(*) from words"), "0\n");
  // FTS5's programming interface is the guarded state's: a tokenizer it
  // finds can be registered again under a name of its own and used.
  fts5_api* api = Fts5ApiOf(guarded_);
  ASSERT_NE(api, nullptr);
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  ASSERT_EQ(api->xFindTokenizer(api, "porter", &user, &tokenizer), SQLITE_OK);
  ASSERT_EQ(api->xCreateTokenizer(api, "stems", user, &tokenizer, nullptr), SQLITE_OK);
  Exec(guarded_, "create virtual table stemmed using fts5(body, tokenize = 'stems')");
  Exec(guarded_, "insert into stemmed(body) values ('running runners')");
  EXPECT_EQ(Run(guarded_, "select count(*) from stemmed where stemmed match 'run'"), "1\n");
  // Queries of FTS5's own figures ('*...') pass unread.
  EXPECT_EQ(Run(guarded_, "select count(*) from notes where notes match '*reads'"),
            Run(plain_, "select count(*) from notes where notes match '*reads'"));
  // A guarded connection closes with a statement still open, as SQLite lets
  // a connection close (its state goes with the last statement).
  sqlite3* other = OpenDb(true);
  sqlite3_stmt* open = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "select rowid from notes where notes match 'a'", -1, &open, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(open), SQLITE_ROW);
  EXPECT_EQ(sqlite3_close_v2(other), SQLITE_OK);
  sqlite3_finalize(open);
}

// n words "porter" before `last`: a chain of n + 1 tokenizers.
std::string Porters(int n, const std::string& last = "ascii") {
  std::string s;
  for (int i = 0; i < n; i++) s += "porter ";
  return s + last;
}

// An application's tokenizer that wraps the one its first argument names,
// as porter does, and passes its tokens on unchanged.
struct Wrapping {
  fts5_tokenizer inner{};
  Fts5Tokenizer* made = nullptr;

  static int Create(void* ctx, const char** argv, int argc, Fts5Tokenizer** out) {
    auto* api = static_cast<fts5_api*>(ctx);
    auto* w = new Wrapping;
    void* user = nullptr;
    int rc = api->xFindTokenizer(api, argc > 0 ? argv[0] : "ascii", &user, &w->inner);
    if (rc == SQLITE_OK) rc = w->inner.xCreate(user, argc > 1 ? argv + 1 : nullptr, argc > 1 ? argc - 1 : 0, &w->made);
    if (rc != SQLITE_OK) {
      delete w;
      *out = nullptr;
      return rc;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(w);
    return SQLITE_OK;
  }
  static void Delete(Fts5Tokenizer* t) {
    auto* w = reinterpret_cast<Wrapping*>(t);
    w->inner.xDelete(w->made);
    delete w;
  }
  static int Tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n,
                      int (*token)(void*, int, const char*, int, int, int)) {
    auto* w = reinterpret_cast<Wrapping*>(t);
    return w->inner.xTokenize(w->made, ctx, flags, text, n, token);
  }
};

// Tokenizer settings answer on a guarded connection as on the built-in
// FTS5, a chain of wrapped tokenizers too, up to its bound.
TEST_F(Fts5Guard, TokenizersAnswerAsTheBuiltInUpToTheChainsBound) {
  const std::vector<std::string> settings = {
      "porter",
      "porter ascii",
      "porter unicode61 remove_diacritics 1",
      "unicode61 remove_diacritics 2 tokenchars ''-_''",
      "unicode61 separators ''.'' categories ''L* N*''",
      "ascii tokenchars ''#''",
      "trigram",
      "trigram case_sensitive 1",
      "porter porter ascii",
      "porter trigram",
      Porters(kFts5TokenizerChain - 1),
      Porters(kFts5TokenizerChain - 1, "unicode61 remove_diacritics 0"),
      // What FTS5 refuses by its own rules.
      "nosuch",
      "porter nosuch",
      "unicode61 nosuch 1",
      "trigram case_sensitive 2",
  };
  const char* rows[] = {"Running runners ran", "café naïve-word", "a.b.c #tag", "The quick brown foxes jumped"};
  // Each setting makes a table on each connection; "@" names it.
  const std::vector<std::string> queries = {
      "select count(*) from @ where @ match 'run'", "select count(*) from @ where @ match 'cafe'",
      "select count(*) from @ where @ match '\"quick brown\"'", "select count(*) from @ where @ match 'rown'",
      "select highlight(@, 0, '[', ']') from @ where @ match 'run OR word OR tag OR fox' order by rowid",
      "select snippet(@, 0, '[', ']', '...', 3), bm25(@) from @ where @ match 'run OR fox' order by rowid"};
  auto named = [](std::string sql, const std::string& table) {
    for (std::size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, table);
    return sql;
  };
  for (std::size_t i = 0; i < settings.size(); i++) {
    const std::string& tokenize = settings[i];
    const std::string mine = "g" + std::to_string(i), theirs = "p" + std::to_string(i);
    const std::string create = "create virtual table @ using fts5(x, tokenize = '" + tokenize + "')";
    const std::string want = Run(plain_, named(create, theirs));
    ASSERT_EQ(Run(guarded_, named(create, mine)), want) << tokenize;
    if (want.starts_with("error: ")) continue;
    for (const char* row : rows) {
      const std::string insert = std::string("insert into @ values ('") + row + "')";
      ASSERT_EQ(Run(guarded_, named(insert, mine)), "") << tokenize << ": " << row;
      ASSERT_EQ(Run(plain_, named(insert, theirs)), "") << tokenize << ": " << row;
    }
    for (const std::string& q : queries)
      EXPECT_EQ(Run(guarded_, named(q, mine)), Run(plain_, named(q, theirs))) << tokenize << ": " << q;
  }
}

// A chain past the bound fails the table's CREATE, and its connection where
// another program made it, with the guard's message; the connection answers
// on. The built-in FTS5 creates a chain of 100,000 porters some 8 MB deep.
TEST_F(Fts5Guard, TokenizerChainsPastTheBoundAreRefused) {
  const std::string refused = std::string("error: ") + kFts5TokenizersTooDeep;
  for (int porters : {kFts5TokenizerChain, 1000, 100000}) {
    EXPECT_EQ(Run(guarded_, "create virtual table p using fts5(x, tokenize = '" + Porters(porters) + "')"), refused)
        << porters;
    EXPECT_EQ(Run(guarded_, "select count(*) from sqlite_schema where name = 'p'"), "0\n");
  }
  // Made by another program (here the built-in FTS5, within its stack).
  Exec(plain_, "create virtual table made using fts5(x, tokenize = '" + Porters(200) + "')");
  Exec(plain_, "insert into made values ('running')");
  EXPECT_EQ(Run(plain_, "select count(*) from made where made match 'run'"), "1\n");
  sqlite3* other = OpenDb(true);
  EXPECT_EQ(Run(other, "select count(*) from made where made match 'run'"), refused);
  const std::string notes = "select count(*) from notes where notes match 'a'";
  EXPECT_EQ(Run(other, notes), Run(plain_, notes));
  EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
  // An application's tokenizer that wraps another is held to the same chain.
  fts5_api* api = Fts5ApiOf(guarded_);
  ASSERT_NE(api, nullptr);
  fts5_tokenizer wrapping{&Wrapping::Create, &Wrapping::Delete, &Wrapping::Tokenize};
  ASSERT_EQ(api->xCreateTokenizer(api, "wrap", api, &wrapping, nullptr), SQLITE_OK);
  auto wraps = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "wrap ";
    return s + "porter ascii";
  };
  Exec(guarded_, "create virtual table w using fts5(x, tokenize = '" + wraps(10) + "')");
  Exec(guarded_, "insert into w values ('running')");
  EXPECT_EQ(Run(guarded_, "select count(*) from w where w match 'run'"), "1\n");
  EXPECT_EQ(Run(guarded_, "create virtual table w2 using fts5(x, tokenize = '" + wraps(100000) + "')"), refused);
  EXPECT_EQ(Run(guarded_, "select count(*) from w where w match 'run'"), "1\n");
}

TEST(Fts5Query, ReadsAChainOfEveryKindOfOperand) {
  // A chain of NOTs a few megabytes long whose operands are every kind
  // FTS5 reads: its height is its count of NOTs.
  const std::string operand = "{a b}: NEAR(c+d* e, 3) NOT ^f \"g\"\"h\" NOT (i AND -j : k) NOT x : (l OR m)";
  std::string text = "z";
  int nots = 0;
  while (text.size() < (4u << 20)) {
    text += " NOT " + operand;
    nots += 4;
  }
  EXPECT_EQ(ReadFts5Query(text).height, nots);
}

}  // namespace
}  // namespace quernhold::internal::sqlite
