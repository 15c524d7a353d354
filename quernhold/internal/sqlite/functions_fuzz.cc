// The replaced costly functions against SQLite's own on arbitrary bytes:
// the first byte picks the function, the second how each argument is bound
// (its top bits: whether the last is passed through json(), as a JSON
// value), the next two where the rest splits into the arguments. Any
// difference in type, subtype, bytes or error is a fault; a JSON path past
// the bound is refused instead. The JSON functions are tried in both
// forms a connection may have: SQLite's own json_set called directly, and
// through a private connection. The count of SELECTs reads the same bytes
// as a statement.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/functions_json.h"
#include "quernhold/internal/sqlite/limits.h"

namespace {

struct Outcome {
  int type = 0;
  unsigned subtype = 0;
  std::string bytes, error;
  bool operator==(const Outcome&) const = default;
};

Outcome Call(sqlite3* db, const std::string& sql, const std::vector<std::string>& args, unsigned kinds) {
  Outcome out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db);
    return out;
  }
  for (std::size_t i = 0; i < args.size(); i++) {
    const int at = static_cast<int>(i + 1);
    const std::string& a = args[i];
    switch ((kinds >> (2 * i)) & 3) {
      case 0: sqlite3_bind_text(st, at, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT); break;
      case 1: sqlite3_bind_blob(st, at, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT); break;
      case 2: sqlite3_bind_int64(st, at, static_cast<std::int64_t>(a.size()) * 37 - 100); break;
      default: sqlite3_bind_null(st, at); break;
    }
  }
  if (sqlite3_step(st) == SQLITE_ROW) {
    out.type = sqlite3_column_type(st, 0);
    out.subtype = sqlite3_value_subtype(sqlite3_column_value(st, 0));
    const void* p = sqlite3_column_blob(st, 0);
    out.bytes.assign(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  } else {
    out.error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sqlite = ::quernhold::internal::sqlite;
  static std::unique_ptr<sqlite::Conn> ours = [] {
    auto c = sqlite::Conn::Open(quernhold::Context(), sqlite::Connector{":memory:", "BEGIN", 0, nullptr});
    // Its json_set and json_insert run through a private connection, as
    // where SQLite's own function is not found.
    if (!c || (*c)->Bound() || sqlite::ReplaceJsonPaths((*c)->raw())) __builtin_trap();
    return std::move(*c);
  }();
  static std::unique_ptr<sqlite::Conn> own = [] {
    auto c = sqlite::Conn::Open(quernhold::Context(), sqlite::Connector{":memory:", "BEGIN", 0, nullptr});
    if (!c) __builtin_trap();
    return std::move(*c);
  }();
  static sqlite3* theirs = [] {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) __builtin_trap();
    return db;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (sqlite::SelectsPerStatement(text) < 0) __builtin_trap();
  if (size < 4) return 0;
  static const struct {
    const char* name;
    int args;
  } kForms[] = {{"like", 2}, {"like", 3}, {"glob", 2}, {"instr", 2}, {"replace", 3}, {"trim", 2}, {"ltrim", 2}, {"rtrim", 2},
                {"json_set", 3}, {"json_insert", 3}, {"json_patch", 2}};
  const auto& form = kForms[data[0] % std::size(kForms)];
  const unsigned kinds = data[1];
  std::string rest = text.substr(4);
  const std::size_t a = rest.empty() ? 0 : data[2] % (rest.size() + 1);
  const std::size_t b = rest.size() - a == 0 ? 0 : data[3] % (rest.size() - a + 1);
  std::vector<std::string> args = {rest.substr(0, a), rest.substr(a, b), rest.substr(a + b)};
  args.resize(static_cast<std::size_t>(form.args));
  const std::string last = (kinds & 0x40) != 0 ? "json(?" : "(?";
  std::string sql = std::string("select ") + form.name + "(?1, " +
                    (form.args == 3 ? "?2, " + last + "3))" : last + "2))");
  const bool json = std::string_view(form.name).starts_with("json_");
  const Outcome mine = Call(ours->raw(), sql, args, kinds);
  const Outcome opened = json ? Call(own->raw(), sql, args, kinds) : mine;
  if (json && form.args == 3 && ((kinds >> 2) & 3) < 2 && (kinds & 3) != 3 &&
      sqlite::JsonPathSteps(args[1]) > sqlite::kJsonPathSteps) {
    if (mine.error.find("steps") == std::string::npos || opened.error.find("steps") == std::string::npos)
      __builtin_trap();
    return 0;
  }
  const Outcome sqlite_own = Call(theirs, sql, args, kinds);
  if (!(mine == sqlite_own) || !(opened == sqlite_own)) __builtin_trap();
  return 0;
}
