#include "quernhold/server/sql_guard.h"

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/server/errors.h"

namespace quernhold::server::detail {

namespace {

bool NameByte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool Hex(unsigned char c) { return std::isxdigit(c); }
bool SpaceRun(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// What a data connection may do, each the lead of the refusals of what it
// may not: "<lead>: <detail>", over errRowsOnly (wire code "permission").
constexpr std::string_view kOneStatement = "a data connection runs one statement";
constexpr std::string_view kRows = "a data connection reads and changes rows";
constexpr std::string_view kPastRows = "a data connection reaches nothing past the rows";

template <class... A>
Error Refused(std::string_view lead, std::string_view format, const A&... args) {
  return Error::Wrap(Sprintf("%s: %s", lead, Sprintf(format, args...)), {errRowsOnly});
}

// A token's text as a refusal shows it: at most 40 bytes, then "…", quoted.
std::string Shown(std::string_view text) {
  if (text.size() > 40) return Quote(std::string(text.substr(0, 40)) + "…");
  return Quote(text);
}

std::pair<TokenKind, std::size_t> Number(std::string_view s) {
  auto at = [&](std::size_t i) -> unsigned char { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  std::size_t i = 0;
  if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X') && Hex(at(2))) {
    i = 2;
    while (Hex(at(i)) || at(i) == '_') i++;
  } else {
    while (Digit(at(i)) || at(i) == '_') i++;
    if (at(i) == '.') {
      i++;
      while (Digit(at(i)) || at(i) == '_') i++;
    }
    if ((at(i) == 'e' || at(i) == 'E') &&
        (Digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && Digit(at(i + 2))))) {
      i += 2;
      while (Digit(at(i)) || at(i) == '_') i++;
    }
  }
  if (NameByte(at(i))) {
    while (NameByte(at(i))) i++;
    return {TokenKind::Bad, i};
  }
  return {TokenKind::Other, i};
}

std::pair<TokenKind, std::size_t> Parameter(std::string_view s) {
  auto at = [&](std::size_t i) -> unsigned char { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  std::size_t i = 1;
  int counted = 0;
  while (i < s.size()) {
    const unsigned char c = at(i);
    if (NameByte(c)) {
      counted++;
      i++;
    } else if (c == ':' && at(i + 1) == ':') {
      i += 2;
    } else if (c == '(' && counted > 0) {
      std::size_t j = i + 1;
      while (j < s.size() && !SpaceRun(at(j)) && at(j) != ')') j++;
      if (at(j) == ')' && j < s.size()) return {TokenKind::Other, j + 1};
      return {TokenKind::Bad, j};
    } else {
      break;
    }
  }
  return {counted > 0 ? TokenKind::Other : TokenKind::Bad, i};
}

}  // namespace

std::pair<TokenKind, std::size_t> NextToken(std::string_view s) {
  auto at = [&](std::size_t i) -> unsigned char { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c = at(0);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
    std::size_t i = 1;
    while (i < s.size() && SpaceRun(at(i))) i++;
    return {TokenKind::Space, i};
  }
  if (c == '-' && at(1) == '-') {
    const std::size_t nl = s.find('\n');
    return {TokenKind::Space, nl == std::string_view::npos ? s.size() : nl};
  }
  if (c == '/' && at(1) == '*' && s.size() > 2) {
    const std::size_t end = s.find("*/", 2);
    if (end == std::string_view::npos) return {TokenKind::Bad, s.size()};
    return {TokenKind::Space, end + 2};
  }
  if (c == ';') return {TokenKind::Semicolon, 1};
  if (c == '\'' || c == '"' || c == '`') {
    std::size_t i = 1;
    while (i < s.size()) {
      if (at(i) == c) {
        if (at(i + 1) == c && i + 1 < s.size()) {
          i += 2;
          continue;
        }
        return {c == '\'' ? TokenKind::String : TokenKind::Quoted, i + 1};
      }
      i++;
    }
    return {TokenKind::Bad, s.size()};
  }
  if (c == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos) return {TokenKind::Bad, s.size()};
    return {TokenKind::Quoted, end + 1};
  }
  if (c == '?') {
    std::size_t i = 1;
    while (Digit(at(i)) || at(i) == '_') i++;
    return {TokenKind::Other, i};
  }
  if (c == '$' || c == '@' || c == ':' || c == '#') return Parameter(s);
  if ((c == 'x' || c == 'X') && at(1) == '\'') {
    std::size_t i = 2;
    while (Hex(at(i))) i++;
    if (at(i) == '\'' && i < s.size() && (i - 2) % 2 == 0) return {TokenKind::Other, i + 1};
    const std::size_t q = s.find('\'', 2);
    return {TokenKind::Bad, q == std::string_view::npos ? s.size() : q + 1};
  }
  if (Digit(c) || (c == '.' && Digit(at(1)))) return Number(s);
  if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return {TokenKind::Space, 3};
  if (std::isalpha(c) || c == '_' || c >= 0x80) {
    std::size_t i = 1;
    while (i < s.size() && NameByte(at(i))) i++;
    return {TokenKind::Word, i};
  }
  if (c == '!' && at(1) == '=') return {TokenKind::Other, 2};
  if (std::string_view("()+*%,&~.=<>|-/").find(static_cast<char>(c)) != std::string_view::npos && c != 0)
    return {TokenKind::Other, 1};
  return {TokenKind::Bad, 1};
}

std::vector<SQLToken> TokensOf(std::string_view text) {
  std::vector<SQLToken> out;
  while (!text.empty()) {
    auto [kind, n] = NextToken(text);
    if (kind != TokenKind::Space) out.push_back({kind, text.substr(0, n)});
    text.remove_prefix(n);
  }
  return out;
}

namespace {

// The name a word, quoted name or string stands for; empty for others.
std::string NameOf(const SQLToken& t) {
  switch (t.kind) {
    case TokenKind::Word: return std::string(t.text);
    case TokenKind::Quoted:
    case TokenKind::String: {
      if (t.text.size() < 2) return {};
      const std::string_view inner = t.text.substr(1, t.text.size() - 2);
      if (t.text.front() == '[') return std::string(inner);
      const char q = t.text.front();
      std::string out;
      for (std::size_t i = 0; i < inner.size(); i++) {
        out += inner[i];
        if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) i++;
      }
      return out;
    }
    default: return {};
  }
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool IsReservedName(const SQLToken& t) {
  const std::string name = Upper(NameOf(t));
  if (name == "SQLITE_DBPAGE") return true;
  constexpr std::string_view kPragma = "PRAGMA_";
  if (!name.starts_with(kPragma) || name.size() == kPragma.size()) return false;
  for (std::size_t i = kPragma.size(); i < name.size(); i++) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || Digit(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

namespace {

bool IsWord(const SQLToken& t, std::initializer_list<std::string_view> upper) {
  if (t.kind != TokenKind::Word) return false;
  const std::string u = Upper(t.text);
  for (std::string_view w : upper)
    if (u == w) return true;
  return false;
}

bool IsOther(const SQLToken& t, std::string_view text) { return t.kind == TokenKind::Other && t.text == text; }

// Whether tokens[i] is the FROM of IS [NOT] DISTINCT FROM, which compares
// two values.
bool DistinctFrom(const std::vector<SQLToken>& tokens, std::size_t i) {
  return i >= 2 && IsWord(tokens[i], {"FROM"}) && IsWord(tokens[i - 1], {"DISTINCT"}) &&
         IsWord(tokens[i - 2], {"IS", "NOT"});
}

// Where SQLite reads a string as a table's name rather than as a value. A
// string names a table (or a table-valued function) right after FROM, JOIN,
// INTO, UPDATE or the conflict word of UPDATE OR ..., after IN (a table as
// the list), after a "." (a table of a schema), and after a "," or a "("
// inside a list of tables ("from t, 'x'", "from ('x')"). Elsewhere it is a
// value, or an alias or a column's name, none of which reaches a table; so
// is what follows the FROM of IS [NOT] DISTINCT FROM.
class TableNames {
 public:
  // Whether the string at tokens[i] names a table; every token is given in
  // order.
  bool Names(const std::vector<SQLToken>& tokens, std::size_t i) {
    const SQLToken& t = tokens[i];
    const SQLToken* prev = i > 0 ? &tokens[i - 1] : nullptr;
    bool names = false;
    if (t.kind == TokenKind::String && prev != nullptr)
      names = (IsWord(*prev, {"FROM", "JOIN", "INTO", "UPDATE", "IN", "ROLLBACK", "ABORT", "REPLACE", "FAIL",
                              "IGNORE"}) &&
               !DistinctFrom(tokens, i - 1)) ||
              IsOther(*prev, ".") || ((IsOther(*prev, ",") || IsOther(*prev, "(")) && tables_.back());
    if (DistinctFrom(tokens, i)) {
      // A comparison: the list of tables, if any, goes on past it.
    } else if (IsWord(t, {"FROM", "JOIN", "INTO", "UPDATE"})) {
      tables_.back() = true;
    } else if (IsWord(t, {"SELECT", "VALUES", "WHERE", "GROUP", "HAVING", "WINDOW", "ORDER", "LIMIT", "SET",
                          "RETURNING", "UNION", "INTERSECT", "EXCEPT"})) {
      tables_.back() = false;
    } else if (IsOther(t, "(")) {
      // A list of tables in parentheses, or anything else: a function's
      // arguments, a list of values, a subquery (which SELECT then marks).
      const bool list = tables_.back() && prev != nullptr &&
                        ((IsWord(*prev, {"FROM", "JOIN"}) && !DistinctFrom(tokens, i - 1)) || IsOther(*prev, ",") ||
                         IsOther(*prev, "("));
      tables_.push_back(list);
    } else if (IsOther(t, ")") && tables_.size() > 1) {
      tables_.pop_back();
    }
    return names;
  }

 private:
  std::vector<bool> tables_{false};  // per depth of parentheses: inside a list of tables
};

}  // namespace

Error ReadDataSQL(std::string_view sql) {
  if (const std::size_t nul = sql.find('\0'); nul != std::string_view::npos)
    return Refused(kOneStatement, "a NUL byte at %d, past which SQLite reads nothing", nul);
  const std::vector<SQLToken> tokens = TokensOf(sql);
  if (tokens.empty()) return Refused(kOneStatement, "no statement");
  static const std::set<std::string, std::less<>> kFirst = {"SELECT", "VALUES", "WITH", "INSERT",
                                                             "REPLACE", "UPDATE", "DELETE"};
  if (tokens[0].kind == TokenKind::Bad)
    return Refused(kOneStatement, "%s, which SQLite reads as no token or which runs unclosed to the end",
                   Shown(tokens[0].text));
  if (tokens[0].kind != TokenKind::Word || !kFirst.contains(Upper(tokens[0].text)))
    return Refused(kRows,
                   "a statement that begins %s; a data connection runs one that begins SELECT, VALUES, WITH, INSERT, "
                   "REPLACE, UPDATE or DELETE",
                   Shown(tokens[0].text));
  TableNames tables;
  for (std::size_t i = 0; i < tokens.size(); i++) {
    const SQLToken& t = tokens[i];
    const bool names_table = tables.Names(tokens, i);
    if (t.kind == TokenKind::Bad)
      return Refused(kOneStatement, "%s, which SQLite reads as no token or which runs unclosed to the end",
                     Shown(t.text));
    if (t.kind == TokenKind::Semicolon && i + 1 < tokens.size())
      return Refused(kOneStatement, "a second statement, %s after the first ;", Shown(tokens[i + 1].text));
    // A string is a name only where SQLite reads it as one.
    if ((t.kind != TokenKind::String || names_table) && IsReservedName(t))
      return Refused(kPastRows, "the name %s, whose table writes the file's pages or changes the schema",
                     Shown(t.text));
  }
  return {};
}

namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The store's own tables, which no data statement writes: the migration
// history and a hosted job store's tables. (The schema's table is guarded by
// the refusal of DDL, by defensive mode and by the program check.)
bool StoreTable(std::string_view table) {
  return StartsWithFold(table, "_quernhold_");
}

// Whether name is `lower` but for the case of its ASCII letters.
bool NamedFold(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && StartsWithFold(name, lower);
}

// SQLite's own tables but the schema's: the planner's statistics
// (sqlite_stat1, sqlite_stat4), AUTOINCREMENT's counters (sqlite_sequence).
// SQLite keeps sqlite_sequence itself as a statement inserts into an
// AUTOINCREMENT table, without asking the authorizer. (SQLite asks about an
// update of the schema's table as it first makes an eponymous virtual
// table, such as json_each, on a connection: the schema's table is guarded
// by defensive mode and by the program check.)
bool SQLiteTable(std::string_view table) {
  return StartsWithFold(table, "sqlite_") && !NamedFold(table, "sqlite_master") &&
         !NamedFold(table, "sqlite_temp_master");
}

// Functions that reach past the rows: code from a file, the process's log,
// an R*Tree's pages. (fts3_tokenizer, which takes or tells an address inside
// SQLite, is refused to every caller.)
std::string_view FunctionPastRows(std::string_view name) {
  struct Refused {
    std::string_view name, why;
  };
  static constexpr Refused kRefused[] = {
      {"load_extension", "loads code from a file"},
      {"sqlite_log", "writes to the process's log"},
      {"rtreenode", "reads an R*Tree's pages"},
      {"rtreedepth", "reads an R*Tree's pages"},
      {"rtreecheck", "checks an R*Tree's pages, as integrity_check does the file's"},
  };
  for (const Refused& r : kRefused)
    if (NamedFold(name, r.name)) return r.why;
  return {};
}

// Eponymous tables that show what lies past the rows: the statements every
// caller runs on the shared connections, literals and all, and the file's
// pages. SQLite asks about them in a view or trigger as in the statement's
// own text (and keeps dbstat out of every schema). The pragmas' tables the
// text check refuses by name; in a view, the pragma they run is asked
// about.
std::string_view TablePastRows(std::string_view name) {
  if (NamedFold(name, "sqlite_stmt")) return "lists the statements other callers run on the shared connections";
  if (NamedFold(name, "dbstat")) return "reads the file's pages";
  return {};
}

// Each reason is the whole text of the refusal (PolicyRefusal).
std::string DecideData(const sqldb::Action& a) {
  if (std::string r = sqldb::CallerPolicy()->decide(a); !r.empty()) return Sprintf("%s: %s", kRows, r);
  switch (a.code) {
    case SQLITE_FUNCTION:
      if (std::string_view why = FunctionPastRows(a.arg2); !why.empty())
        return Sprintf("%s: %s %s", kPastRows, a.arg2, why);
      return {};
    case SQLITE_READ:
      // Asked with an empty column when a statement reads no column.
      if (std::string_view why = TablePastRows(a.arg1); !why.empty())
        return Sprintf("%s: %s %s", kPastRows, a.arg1, why);
      return {};
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
      return Sprintf("%s: it creates, alters and drops nothing, and runs no ANALYZE or REINDEX", errRowsOnly.Text());
    case SQLITE_ATTACH:
    case SQLITE_DETACH: return "a data connection attaches no file";
    case SQLITE_PRAGMA:
      // The engines' own statements (FTS5 reads the page size as it
      // connects) may read a setting; nothing may set one or pass one an
      // argument.
      if (!a.arg2.empty()) return "a data connection runs no PRAGMA with a value or an argument";
      return {};
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (StoreTable(a.arg1)) return Sprintf("a data connection writes no table of the store's own, such as %s", a.arg1);
      if (SQLiteTable(a.arg1)) return Sprintf("a data connection writes no table of SQLite's own, such as %s", a.arg1);
      return {};
    default: return {};
  }
}

// What the program check holds against a statement, for one transaction.
struct Guarded {
  std::set<std::int64_t> pages;  // root pages of the store's own tables and of shadow tables
  std::set<std::int64_t> history;  // root pages of the migration history
  std::set<std::string> optimize;  // p4 of pragma_optimize's table
};

std::int64_t IntOf(const sqldb::Value& v) { return v.kind == sqldb::Value::Kind::Integer ? v.integer : 0; }
std::string TextOf(const sqldb::Value& v) {
  return v.kind == sqldb::Value::Kind::Text || v.kind == sqldb::Value::Kind::Blob ? v.bytes : std::string();
}

// A virtual table's shadow tables are the ones SQLite says are: those whose
// name is the virtual table's, "_" and a suffix its module claims (FTS5's
// "data", R*Tree's "node", ...). A table of the application's own named
// alike ("geo_data" beside an R*Tree "geo") is no shadow table.
constexpr std::string_view kShadowPages =
    "select s.rootpage, s.tbl_name = '_quernhold_migrations' from sqlite_schema s "
    "where s.type = 'table' and s.rootpage > 0 and (s.tbl_name like '\\_quernhold\\_%' escape '\\' or s.name in ("
    "select name from pragma_table_list where schema = 'main' and type = 'shadow'))";

Result<Guarded> GuardOf(const Context& ctx, sqldb::Tx& tx) {
  Guarded g;
  auto pages = sqldb::Query(ctx, tx, kShadowPages);
  if (!pages) return Fail(pages.error());
  for (const auto& row : pages->Values) {
    g.pages.insert(IntOf(row[0]));
    if (IntOf(row[1]) != 0) g.history.insert(IntOf(row[0]));
  }
  auto opt = sqldb::Query(ctx, tx, "explain select 1 from pragma_optimize");
  if (!opt) return Fail(opt.error());
  for (const auto& row : opt->Values)
    if (row.size() > 5 && TextOf(row[1]) == "VOpen") g.optimize.insert(TextOf(row[5]));
  if (g.optimize.size() != 1)
    return Fail(Errorf("server: the check found %d virtual tables where it guards one", g.optimize.size()));
  return g;
}

// Opcodes that change the schema, the file or the connection.
const std::set<std::string, std::less<>>& RefusedOpcodes() {
  static const std::set<std::string, std::less<>> s = {
      "CreateBtree", "Destroy",  "DropTable", "DropIndex",    "DropTrigger",  "ParseSchema", "SetCookie",
      "VCreate",     "VDestroy", "VRename",   "Vacuum",       "IncrVacuum",   "SqlExec",     "JournalMode",
      "LoadAnalysis", "Expire",  "Checkpoint", "AutoCommit",  "Savepoint",    "MaxPgcnt"};
  return s;
}

std::string Refuses(const Guarded& g, const std::vector<sqldb::Value>& row) {
  const std::string op = TextOf(row[1]);
  const std::int64_t p1 = IntOf(row[2]), p2 = IntOf(row[3]), p3 = IntOf(row[4]);
  const std::string p4 = TextOf(row[5]);
  const std::int64_t p5 = IntOf(row[6]);
  if (RefusedOpcodes().contains(op)) return "holds " + op;
  if (op == "OpenWrite" && (p2 == 1 || (p5 & 0x10) != 0 || (p3 == 0 && g.history.contains(p2))))
    return "writes the schema or the migration history";
  if (op == "OpenWrite" && p3 == 0 && g.pages.contains(p2))
    return "writes a table of the store's own or a virtual table's shadow table";
  if (op == "Clear" && (p1 == 1 || (p2 == 0 && g.history.contains(p1)))) return "clears the migration history";
  if (op == "Clear" && p2 == 0 && g.pages.contains(p1))
    return "clears a table of the store's own or a virtual table's shadow table";
  if ((op == "Function" || op == "PureFunc") && (p4.starts_with("sqlite_attach(") || p4.starts_with("sqlite_detach(")))
    return "attaches or detaches a file";
  if (op.starts_with("V") && g.optimize.contains(p4)) return "opens pragma_optimize";
  return {};
}

Error Check(const Guarded& g, const sqldb::Rows& rows) {
  static const std::vector<std::string> kColumns = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
  if (rows.Columns != kColumns) {
    std::string shown = "[";
    for (std::size_t i = 0; i < rows.Columns.size(); i++) shown += (i ? " " : "") + Quote(rows.Columns[i]);
    shown += "]";
    return Refused(kRows, "a program listed in the columns %s, which are not EXPLAIN's", shown);
  }
  for (const auto& row : rows.Values)
    if (std::string why = Refuses(g, row); !why.empty()) return Refused(kRows, "its program %s", why);
  return {};
}

}  // namespace

const std::shared_ptr<const sqldb::Authorizer>& DataPolicy() {
  // A data statement holds no more of SQLite's memory than a query may
  // return in rows, drawn from the store's budget: its values, arguments
  // and what it builds of them ("max(randomblob(60000000), ...)" held 1.2 GB).
  // What stays prepared of such statements is bounded too: a short text
  // may compile to megabytes of program, and nine connections keep up to
  // 128 statements each.
  // Its statements run with the functions that stop with them, which its
  // time limit then stops within one call.
  static const auto policy = std::make_shared<const sqldb::Authorizer>(sqldb::Authorizer{
      .decide = DecideData, .memory = kStatementMemory, .kept = kKeptStatements, .bounded = true});
  return policy;
}

// SQLite's own words in a failure, without what the layers under the
// guard add (the database's name, "prepare SQLite read").
std::string SQLiteMessage(const Error& err) {
  const auto* e = As<internal::sqlite::SqliteError>(err);
  return e != nullptr ? e->message : err.Text();
}

Error PolicyRefusal(const Error& err) {
  // The data policy's reason is the refusal's whole text.
  if (err && internal::sqlite::HasPrimaryCode(err, SQLITE_AUTH))
    return Error::Wrap(SQLiteMessage(err), {errRowsOnly});
  return err;
}

Error CheckDataSQL(const Context& ctx, sqldb::DB& db, std::string_view sql, std::span<const sqldb::Arg> args) {
  if (Error err = ReadDataSQL(sql)) return err;
  // On a reader with the functions the statement runs with: its EXPLAIN
  // lists the program it runs.
  return db.View(ctx, DataPolicy(), [&](sqldb::Tx& tx) -> Error {
    Result<Guarded> g = GuardOf(ctx, tx);
    if (!g) return g.error();
    const std::string explain = "explain " + std::string(sql);
    auto rows = sqldb::QueryChecked(ctx, tx, explain, args, false, DataPolicy());
    if (!rows) {
      // Defensive mode refuses a write to the schema or to a virtual table's
      // shadow table as SQLite compiles it, and SQLite a view or trigger
      // that uses what it keeps out of every schema (dbstat, fts3_tokenizer).
      const std::string text = rows.error().Text();
      if (text.find("may not be modified") != std::string::npos || text.find("unsafe use of") != std::string::npos)
        return Refused(kRows, "SQLite's own checks refuse it: %s", SQLiteMessage(rows.error()));
      // The bound every connection holds a statement to, in its own words.
      if (Is(rows.error(), internal::sqlite::ErrTooManySelects))
        return Errorf("%w: %s", ErrInvalidRequest, SQLiteMessage(rows.error()));
      return PolicyRefusal(rows.error());
    }
    return Check(*g, *rows);
  });
}

}  // namespace quernhold::server::detail
