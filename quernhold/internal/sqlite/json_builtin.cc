#include "quernhold/internal/sqlite/json_builtin.h"

#include <link.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace quernhold::internal::sqlite {
namespace {

// SQLite 3.40.1's FuncDef (sqliteInt.h), as its static tables hold it.
struct FuncDef {
  std::int8_t nArg;
  std::uint32_t funcFlags;
  void* pUserData;
  FuncDef* pNext;
  ScalarFunction xSFunc;
  void (*xFinalize)(sqlite3_context*);
  void (*xValue)(sqlite3_context*);
  ScalarFunction xInverse;
  const char* zName;
  void* u;
};
static_assert(sizeof(FuncDef) == 72 && sizeof(void*) == 8, "the layout of SQLite 3.40.1's FuncDef on a 64-bit build");

// The flags of every scalar JSON function: SQLITE_FUNC_BUILTIN,
// SQLITE_INNOCUOUS, SQLITE_DETERMINISTIC (SQLITE_FUNC_CONSTANT) and
// SQLITE_UTF8.
constexpr std::uint32_t kJsonFlags = 0x00800000 | 0x00200000 | 0x00000800 | 0x00000001;

// The scalar entries of SQLite 3.40.1's aJsonFunc (json.c), in order: name,
// arguments, user data, and the entry whose C function it shares (its own
// index when none before it does).
struct Entry {
  const char* name;
  int args;
  std::uintptr_t data;
  int shares;
};
constexpr Entry kTable[] = {
    {"json", 1, 0, 0},           {"json_array", -1, 0, 1},   {"json_array_length", 1, 0, 2},
    {"json_array_length", 2, 0, 2}, {"json_extract", -1, 0, 4}, {"->", 2, 1, 4},
    {"->>", 2, 2, 4},            {"json_insert", -1, 0, 7},  {"json_object", -1, 0, 8},
    {"json_patch", 2, 0, 9},     {"json_quote", 1, 0, 10},   {"json_remove", -1, 0, 0},
    {"json_replace", -1, 0, 12}, {"json_set", -1, 4, 7},     {"json_type", 1, 0, 14},
    {"json_type", 2, 0, 14},     {"json_valid", 1, 0, 16},
};
constexpr int kInsertAt = 7, kSetAt = 13;

struct Segment {
  std::uintptr_t begin, end;
  ElfW(Word) flags;
};

// The loaded segments of the object (the shared library, or the program)
// that holds SQLite: the one whose constants hold SQLite's source id (a
// function's address may name a stub in the program instead).
std::vector<Segment> SegmentsOfSqlite() {
  struct Search {
    std::uintptr_t constant;
    std::vector<Segment> found;
  } search{reinterpret_cast<std::uintptr_t>(sqlite3_sourceid()), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* arg) -> int {
        auto* s = static_cast<Search*>(arg);
        std::vector<Segment> segments;
        bool holds = false;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          segments.push_back({begin, begin + ph.p_memsz, ph.p_flags});
          if (s->constant >= begin && s->constant < begin + ph.p_memsz) holds = true;
        }
        if (!holds) return 0;
        s->found = std::move(segments);
        return 1;
      },
      &search);
  return search.found;
}

// Whether [at, at + n) lies in one segment that has all of flags.
bool Inside(const std::vector<Segment>& segments, std::uintptr_t at, std::size_t n, ElfW(Word) flags) {
  for (const Segment& s : segments)
    if ((s.flags & flags) == flags && at >= s.begin && at <= s.end && n <= s.end - at) return true;
  return false;
}

// Whether p names `name`, read only inside the object's readable segments.
bool Named(const std::vector<Segment>& segments, const char* p, const char* name) {
  const std::size_t n = std::strlen(name) + 1;
  return Inside(segments, reinterpret_cast<std::uintptr_t>(p), n, PF_R) && std::memcmp(p, name, n) == 0;
}

// Whether the table at `table` is SQLite 3.40.1's.
bool IsTable(const std::vector<Segment>& segments, const FuncDef* table) {
  for (int i = 0; i < static_cast<int>(std::size(kTable)); i++) {
    const FuncDef& f = table[i];
    const Entry& e = kTable[i];
    if (f.nArg != e.args || f.funcFlags != kJsonFlags || reinterpret_cast<std::uintptr_t>(f.pUserData) != e.data ||
        f.xSFunc == nullptr || f.xFinalize != nullptr || f.xValue != nullptr || f.xInverse != nullptr ||
        !Named(segments, f.zName, e.name) || f.xSFunc != table[e.shares].xSFunc ||
        !Inside(segments, reinterpret_cast<std::uintptr_t>(f.xSFunc), 1, PF_R | PF_X))
      return false;
    // A function of its own differs from every one before it.
    if (e.shares == i)
      for (int j = 0; j < i; j++)
        if (table[j].xSFunc == f.xSFunc) return false;
  }
  return true;
}

// The table, found at its json_insert entry in the object's writable data.
const FuncDef* FindTable(const std::vector<Segment>& segments) {
  const FuncDef* found = nullptr;
  constexpr std::size_t kSize = sizeof(FuncDef) * std::size(kTable);
  for (const Segment& s : segments) {
    if ((s.flags & (PF_R | PF_W)) != (PF_R | PF_W)) continue;
    for (std::uintptr_t at = (s.begin + 7) & ~std::uintptr_t{7}; at + sizeof(FuncDef) <= s.end; at += 8) {
      const auto* f = reinterpret_cast<const FuncDef*>(at);
      if (f->nArg != -1 || f->funcFlags != kJsonFlags || !Named(segments, f->zName, "json_insert")) continue;
      const std::uintptr_t table = at - kInsertAt * sizeof(FuncDef);
      if (at < s.begin + kInsertAt * sizeof(FuncDef) || table + kSize > s.end) continue;
      if (!IsTable(segments, reinterpret_cast<const FuncDef*>(table))) continue;
      // A second table would leave the choice to chance.
      if (found != nullptr) return nullptr;
      found = reinterpret_cast<const FuncDef*>(table);
    }
  }
  return found;
}

// Whether fn, registered as json_set and json_insert are, answers a few
// calls as they do: the same text and subtype.
bool AnswersAsSqlite(ScalarFunction fn) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  bool same = sqlite3_create_function_v2(db, "probe_set", -1, flags, kJsonSetData, fn, nullptr, nullptr, nullptr) ==
                  SQLITE_OK &&
              sqlite3_create_function_v2(db, "probe_insert", -1, flags, nullptr, fn, nullptr, nullptr, nullptr) ==
                  SQLITE_OK;
  static constexpr const char* kArgs[] = {
      "('{\"a\":1}', '$.a', 2, '$.b[0]', json('[3]'))",
      "('[1,2]', '$[#]', 3, '$[#-1]', 4)",
      "('{}', '$.\"x.y\".z', 'v')",
  };
  for (const char* args : kArgs) {
    for (const char* name : {"set", "insert"}) {
      if (!same) break;
      const std::string sql =
          std::string("select json_") + name + args + ", probe_" + name + args;
      sqlite3_stmt* st = nullptr;
      same = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
             sqlite3_column_type(st, 0) == SQLITE_TEXT && sqlite3_column_type(st, 1) == SQLITE_TEXT &&
             std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) == 0 &&
             sqlite3_value_subtype(sqlite3_column_value(st, 0)) == sqlite3_value_subtype(sqlite3_column_value(st, 1));
      sqlite3_finalize(st);
    }
  }
  sqlite3_close_v2(db);
  return same;
}

ScalarFunction Find() {
  // Its layout and its functions' ways are those of this one version.
  if (sqlite3_libversion_number() != 3040001) return nullptr;
  const std::vector<Segment> segments = SegmentsOfSqlite();
  const FuncDef* table = segments.empty() ? nullptr : FindTable(segments);
  if (table == nullptr) return nullptr;
  const ScalarFunction fn = table[kSetAt].xSFunc;
  return AnswersAsSqlite(fn) ? fn : nullptr;
}

}  // namespace

ScalarFunction BuiltinJsonSet() noexcept {
  static const ScalarFunction found = [] {
    try {
      return Find();
    } catch (...) {
      return ScalarFunction{nullptr};
    }
  }();
  return found;
}

}  // namespace quernhold::internal::sqlite
