#include "quernhold/internal/sqlite/fts5_guard.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/fts5_query.h"

namespace quernhold::internal::sqlite {
namespace {

static_assert(kFts5MaxDepth == 256, "kFts5TooDeep names the depth");
static_assert(kFts5TokenizerChain == 64, "kFts5TokenizersTooDeep names the chain");

// The modules the built-in FTS5 registers: their method tables are static
// in SQLite's library, the same for every connection.
struct Modules {
  const sqlite3_module* fts5 = nullptr;
  const sqlite3_module* vocab = nullptr;
  Error err;
};

// The module of a virtual table: SQLite's EXPLAIN shows the table object
// its VOpen opens ("vtab:<address>"), whose pModule SQLite set as it
// connected the table.
Result<const sqlite3_module*> ModuleOf(sqlite3* db, std::string_view table) {
  const std::string sql = "explain select * from " + std::string(table);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return Fail(Errorf("explain %s: %s", table, sqlite3_errmsg(db)));
  const sqlite3_module* found = nullptr;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* op = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const auto* p4 = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
    if (op == nullptr || p4 == nullptr || std::string_view(op) != "VOpen") continue;
    std::string_view text(p4);
    if (!text.starts_with("vtab:")) break;
    const std::string address(text.substr(5));
    char* end = nullptr;
    const unsigned long long at = std::strtoull(address.c_str(), &end, 16);
    if (at == 0 || end == address.c_str() || *end != '\0') break;
    // The statement holds the table connected while its object is read.
    found = reinterpret_cast<const sqlite3_vtab*>(static_cast<std::uintptr_t>(at))->pModule;
    break;
  }
  sqlite3_finalize(st);
  if (found == nullptr) return Fail(Errorf("no virtual table object in the program of %q", sql));
  return found;
}

Modules FindModules() {
  Modules m;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    m.err = Errorf("open a connection to find FTS5's modules: %s", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return m;
  }
  char* message = nullptr;
  if (sqlite3_exec(db,
                   "create virtual table t using fts5(x);"
                   "create virtual table v using fts5vocab(t, 'row');",
                   nullptr, nullptr, &message) != SQLITE_OK) {
    m.err = Errorf("make an FTS5 table: %s", message ? message : sqlite3_errmsg(db));
  } else {
    auto fts5 = ModuleOf(db, "t");
    auto vocab = ModuleOf(db, "v");
    if (!fts5) {
      m.err = fts5.error();
    } else if (!vocab) {
      m.err = vocab.error();
    } else if (*fts5 == *vocab || (*fts5)->iVersion < 2 || (*fts5)->xCreate == nullptr ||
               (*fts5)->xConnect == nullptr || (*fts5)->xFilter == nullptr || (*fts5)->xUpdate == nullptr ||
               (*vocab)->xFilter == nullptr || (*vocab)->xUpdate != nullptr) {
      m.err = Error::New("FTS5's modules are not as this guard knows them");
    } else {
      m.fts5 = *fts5;
      m.vocab = *vocab;
    }
  }
  sqlite3_free(message);
  sqlite3_close_v2(db);
  return m;
}

const Modules& Found() {
  static const Modules modules = FindModules();
  return modules;
}

// Whether a value FTS5 takes as a query would make a tree past the bound.
// FTS5's plan (idxStr) tells, one letter for each value, what the value
// is: 'M' a query, followed by the column it filters; 'L' and 'G' a LIKE or
// GLOB pattern and their column; 'r' a ranking; '=', '<' and '>' rowids. A
// query starting with '*' asks for FTS5's own figures. A letter this
// reading does not know counts as a query.
bool TooDeep(const char* plan, int argc, sqlite3_value** argv) {
  const char* p = plan != nullptr ? plan : "";
  for (int i = 0; i < argc; i++) {
    const char letter = *p;
    if (letter != '\0') p++;
    if (letter == 'M' || letter == 'L' || letter == 'G')
      while (*p >= '0' && *p <= '9') p++;
    if (letter == 'L' || letter == 'G' || letter == 'r' || letter == '=' || letter == '<' || letter == '>') continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (text == nullptr || text[0] == '*') continue;
    const std::string_view query(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
    if (ReadFts5Query(query).height > kFts5MaxDepth) return true;
  }
  return false;
}

// ---- tokenizers wrapped one in another ------------------------------------

// How deep in tokenizers that wrap others this thread creates one, and
// whether a creation was refused for its depth since the module's method
// that creates them began.
thread_local int t_wrapped = 0;
thread_local bool t_too_deep = false;

// A tokenizer FTS5 found by name: its methods and its context.
struct FoundTokenizer {
  fts5_tokenizer tokenizer;
  void* user;
};

// Creates the found tokenizer (user) one level deeper, or refuses past the
// bound. A wrapping tokenizer finds the one it wraps by name and creates it
// inside its own creation, and tokenizes through it one call deeper.
int WrappedCreate(void* user, const char** argv, int argc, Fts5Tokenizer** out) {
  const auto* found = static_cast<const FoundTokenizer*>(user);
  // The outermost tokenizer, which FTS5 creates itself, is one of the chain.
  if (t_wrapped + 1 >= kFts5TokenizerChain) {
    t_too_deep = true;
    *out = nullptr;
    return SQLITE_ERROR;
  }
  t_wrapped++;
  const int rc = found->tokenizer.xCreate(found->user, argv, argc, out);
  t_wrapped--;
  return rc;
}

// A module method that creates a table's tokenizer: a creation refused for
// its depth fails it with its own message.
template <auto Method>
int Tokenizing(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** table, char** message) {
  const bool outer = std::exchange(t_too_deep, false);
  const int rc = (Found().fts5->*Method)(db, aux, argc, argv, table, message);
  if (rc != SQLITE_OK && t_too_deep) {
    sqlite3_free(*message);
    *message = sqlite3_mprintf("%s", kFts5TokenizersTooDeep);
  }
  t_too_deep = outer;
  return rc;
}

int GuardedFilter(sqlite3_vtab_cursor* cursor, int idx_num, const char* idx_str, int argc, sqlite3_value** argv) {
  if (TooDeep(idx_str, argc, argv)) {
    sqlite3_vtab* table = cursor->pVtab;
    sqlite3_free(table->zErrMsg);
    table->zErrMsg = sqlite3_mprintf("%s", kFts5TooDeep);
    return SQLITE_ERROR;
  }
  return Found().fts5->xFilter(cursor, idx_num, idx_str, argc, argv);
}

const sqlite3_module& Guarded() {
  static const sqlite3_module module = [] {
    sqlite3_module m = *Found().fts5;
    m.xFilter = GuardedFilter;
    m.xCreate = Tokenizing<&sqlite3_module::xCreate>;
    m.xConnect = Tokenizing<&sqlite3_module::xConnect>;
    return m;
  }();
  return module;
}

using FindTokenizer = int (*)(fts5_api*, const char*, void**, fts5_tokenizer*);

// The private connection that keeps a guarded connection's FTS5 state, with
// FTS5's own way of finding a tokenizer by name and the tokenizers it found.
struct Companion {
  sqlite3* db = nullptr;
  FindTokenizer find = nullptr;
  std::vector<std::unique_ptr<FoundTokenizer>> found;
};

// The companions, by their FTS5 state's address (the module's context).
std::mutex companions_mu;
auto& companions = *new std::unordered_map<const void*, std::unique_ptr<Companion>>;

void CloseCompanion(void* state) {
  std::unique_ptr<Companion> companion;
  {
    std::lock_guard lock(companions_mu);
    auto it = companions.find(state);
    if (it == companions.end()) return;
    companion = std::move(it->second);
    companions.erase(it);
  }
  sqlite3_close_v2(companion->db);
}

// FTS5's interface's way of finding a tokenizer by name, which its porter
// tokenizer (and any application's that wraps another) calls to find the
// one it wraps: the tokenizer found creates itself through WrappedCreate.
int GuardedFindTokenizer(fts5_api* api, const char* name, void** user, fts5_tokenizer* tokenizer) {
  std::lock_guard lock(companions_mu);
  auto it = companions.find(api);
  if (it == companions.end()) return SQLITE_ERROR;
  Companion& c = *it->second;
  FoundTokenizer inner{};
  if (const int rc = c.find(api, name, &inner.user, &inner.tokenizer); rc != SQLITE_OK) return rc;
  const FoundTokenizer* kept = nullptr;
  for (const auto& f : c.found)
    if (f->user == inner.user && f->tokenizer.xCreate == inner.tokenizer.xCreate &&
        f->tokenizer.xDelete == inner.tokenizer.xDelete && f->tokenizer.xTokenize == inner.tokenizer.xTokenize)
      kept = f.get();
  if (kept == nullptr) {
    auto made = std::unique_ptr<FoundTokenizer>(new (std::nothrow) FoundTokenizer(inner));
    if (made == nullptr) return SQLITE_NOMEM;
    try {
      c.found.push_back(std::move(made));
    } catch (...) {
      return SQLITE_NOMEM;
    }
    kept = c.found.back().get();
  }
  *user = const_cast<FoundTokenizer*>(kept);
  *tokenizer = fts5_tokenizer{&WrappedCreate, inner.tokenizer.xDelete, inner.tokenizer.xTokenize};
  return SQLITE_OK;
}

// FTS5's programming interface, as the built-in fts5() hands it out.
void ApiFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto** out = static_cast<fts5_api**>(sqlite3_value_pointer(argv[0], "fts5_api_ptr"));
  if (out != nullptr) *out = static_cast<fts5_api*>(sqlite3_user_data(ctx));
}

}  // namespace

fts5_api* Fts5ApiOf(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

Error GuardFts5(sqlite3* db) {
  const Modules& found = Found();
  if (found.err) return found.err;
  sqlite3* companion = nullptr;
  if (sqlite3_open_v2(":memory:", &companion, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Error err = Errorf("open FTS5's connection: %s", companion ? sqlite3_errmsg(companion) : "out of memory");
    sqlite3_close_v2(companion);
    return err;
  }
  // It runs nothing: no memory set aside for its statements.
  (void)sqlite3_db_config(companion, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
  // The interface is the first member of FTS5's state: its address is the
  // context FTS5's modules are registered with.
  fts5_api* api = Fts5ApiOf(companion);
  if (api == nullptr || api->iVersion < 2) {
    sqlite3_close_v2(companion);
    return Error::New("FTS5 hands out no programming interface");
  }
  if (api->xFindTokenizer == nullptr) {
    sqlite3_close_v2(companion);
    return Error::New("FTS5's programming interface finds no tokenizer");
  }
  {
    auto kept = std::make_unique<Companion>();
    kept->db = companion;
    kept->find = api->xFindTokenizer;
    std::lock_guard lock(companions_mu);
    companions.emplace(api, std::move(kept));
  }
  // Tokenizers that wrap others, FTS5's porter first, find them through it.
  api->xFindTokenizer = &GuardedFindTokenizer;
  // On failure SQLite closes the companion through CloseCompanion.
  if (sqlite3_create_module_v2(db, "fts5", &Guarded(), api, &CloseCompanion) != SQLITE_OK)
    return Errorf("register the guarded module: %s", sqlite3_errmsg(db));
  if (sqlite3_create_module_v2(db, "fts5vocab", found.vocab, api, nullptr) != SQLITE_OK)
    return Errorf("register fts5vocab: %s", sqlite3_errmsg(db));
  if (sqlite3_create_function_v2(db, "fts5", 1, SQLITE_UTF8, api, &ApiFunction, nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return Errorf("register fts5(): %s", sqlite3_errmsg(db));
  return {};
}

}  // namespace quernhold::internal::sqlite
