#include "quernhold/internal/sqlite/functions_json.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/json_builtin.h"
#include "quernhold/internal/sqlite/limits.h"

namespace quernhold::internal::sqlite {
namespace {

using u8 = unsigned char;
using u32 = std::uint32_t;

bool Digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ---- SQLite's built-ins on a connection of their own -----------------------

// A connection that has SQLite's own functions, opened on first use, and
// the statements that call them, one per form of call.
class Builtins {
 public:
  Builtins() = default;
  Builtins(const Builtins&) = delete;
  Builtins& operator=(const Builtins&) = delete;
  ~Builtins() {
    for (Cached& c : cached_) sqlite3_finalize(c.st);
    if (db_) sqlite3_close(db_);
  }

  // Puts SQLite's own name(argv...) into ctx: its value (and subtype), or
  // its error (message and code).
  void Call(sqlite3_context* ctx, const char* name, int argc, sqlite3_value** argv) {
    sqlite3_stmt* st = Statement(ctx, name, argc, argv);
    if (st == nullptr) return;
    // The caller's connection bounds what the call may make.
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
    int rc = SQLITE_OK;
    for (int i = 0; i < argc && rc == SQLITE_OK; i++) rc = Bind(st, i + 1, argv[i]);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
    } else if (rc == SQLITE_NOMEM) {
      sqlite3_result_error_nomem(ctx);
    } else {
      sqlite3_result_error(ctx, sqlite3_errmsg(db_), -1);
      sqlite3_result_error_code(ctx, rc);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }

 private:
  struct Cached {
    std::string sql;
    sqlite3_stmt* st;
  };
  // Statements kept: one per function and subtypes of its arguments.
  static constexpr std::size_t kKept = 16;

  // A value as it is, with the subtype given: how the call's arguments keep
  // theirs (a JSON text from json() is read as JSON, not as a string).
  static void WithSubtype(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_result_value(ctx, argv[0]);
    sqlite3_result_subtype(ctx, static_cast<unsigned>(sqlite3_value_int(argv[1])));
  }

  sqlite3_stmt* Statement(sqlite3_context* ctx, const char* name, int argc, sqlite3_value** argv) {
    if (db_ == nullptr) {
      const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
      int rc = sqlite3_open_v2(":memory:", &db_, flags, nullptr);
      if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db_, "with_subtype", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                        &WithSubtype, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        if (rc == SQLITE_NOMEM) sqlite3_result_error_nomem(ctx);
        else sqlite3_result_error(ctx, "sqlite: open a connection for SQLite's own functions", -1);
        sqlite3_close(db_);
        db_ = nullptr;
        return nullptr;
      }
    }
    std::string sql = std::string("select ") + name + "(";
    for (int i = 0; i < argc; i++) {
      if (i > 0) sql += ',';
      const unsigned subtype = sqlite3_value_subtype(argv[i]);
      if (subtype == 0) sql += "?" + std::to_string(i + 1);
      else sql += "with_subtype(?" + std::to_string(i + 1) + "," + std::to_string(subtype) + ")";
    }
    sql += ")";
    for (const Cached& c : cached_)
      if (c.sql == sql) return c.st;
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                      nullptr);
    if (rc != SQLITE_OK) {
      if (rc == SQLITE_NOMEM) sqlite3_result_error_nomem(ctx);
      else sqlite3_result_error(ctx, sqlite3_errmsg(db_), -1);
      return nullptr;
    }
    if (cached_.size() == kKept) {
      sqlite3_finalize(cached_.front().st);
      cached_.erase(cached_.begin());
    }
    cached_.push_back({std::move(sql), st});
    return st;
  }

  // Binds v as it is, its text or blob not copied: it outlives the call.
  static int Bind(sqlite3_stmt* st, int at, sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER: return sqlite3_bind_int64(st, at, sqlite3_value_int64(v));
      case SQLITE_FLOAT: return sqlite3_bind_double(st, at, sqlite3_value_double(v));
      case SQLITE_TEXT: {
        const unsigned char* z = sqlite3_value_text(v);
        if (z == nullptr) return SQLITE_NOMEM;
        return sqlite3_bind_text64(st, at, reinterpret_cast<const char*>(z),
                                   static_cast<sqlite3_uint64>(sqlite3_value_bytes(v)), SQLITE_STATIC, SQLITE_UTF8);
      }
      case SQLITE_BLOB: {
        const void* z = sqlite3_value_blob(v);
        const int n = sqlite3_value_bytes(v);
        if (n == 0) return sqlite3_bind_zeroblob(st, at, 0);
        if (z == nullptr) return SQLITE_NOMEM;
        return sqlite3_bind_blob64(st, at, z, static_cast<sqlite3_uint64>(n), SQLITE_STATIC);
      }
      default: return sqlite3_bind_null(st, at);
    }
  }

  sqlite3* db_ = nullptr;
  std::vector<Cached> cached_;
};

struct JsonData {
  std::shared_ptr<Builtins> builtins;
  const char* name;
};

// ---- json_set and json_insert ----------------------------------------------

// Whether a call of json_set(json, path, value, ...) or json_insert, which
// SQLite makes one recursive call for each step of a path that the JSON
// lacks and renders one recursive call a level, holds a path of more steps
// than kJsonPathSteps: then the call fails with the reason.
bool PathTooDeep(sqlite3_context* ctx, const char* name, int argc, sqlite3_value** argv) {
  // Without a JSON, or with a path short of its value, SQLite reads no path.
  if (argc % 2 == 0 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return false;
  for (int i = 1; i < argc; i += 2) {
    const unsigned char* path = sqlite3_value_text(argv[i]);
    // Every step takes two bytes at least, after the "$".
    const int bytes = sqlite3_value_bytes(argv[i]);
    if (path == nullptr || bytes <= 2 * kJsonPathSteps + 1) continue;
    const std::string_view p(reinterpret_cast<const char*>(path), static_cast<std::size_t>(bytes));
    if (JsonPathSteps(p) > kJsonPathSteps) {
      const std::string message =
          Sprintf("%s(): a JSON path of more than %d steps, deeper than SQLite reads a JSON", name, kJsonPathSteps);
      sqlite3_result_error(ctx, message.c_str(), -1);
      return true;
    }
  }
  return false;
}

// json_set and json_insert through SQLite's own on a private connection.
void JsonSet(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* f = static_cast<const JsonData*>(sqlite3_user_data(ctx));
  if (PathTooDeep(ctx, f->name, argc, argv)) return;
  f->builtins->Call(ctx, f->name, argc, argv);
}

// json_set and json_insert calling SQLite's own function with the call's
// context, whose user data tells it which of the two it runs as.
template <bool kSet>
void CheckedJsonSet(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (PathTooDeep(ctx, kSet ? "json_set" : "json_insert", argc, argv)) return;
  BuiltinJsonSet()(ctx, argc, argv);
}

// ---- json_patch --------------------------------------------------------------

// Memory from SQLite's allocator, so that a statement's bound counts it; of
// values that need no construction.
template <class T>
class Buf {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { sqlite3_free(data_); }
  bool Push(const T& v) {
    if (size_ == cap_ && !Grow(cap_ == 0 ? 16 : 2 * cap_)) return false;
    data_[size_++] = v;
    return true;
  }
  // n values, each `fill`.
  bool Assign(std::size_t n, const T& fill) {
    if (n > cap_ && !Grow(n)) return false;
    std::fill(data_, data_ + n, fill);
    size_ = n;
    return true;
  }
  void Pop() { size_--; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  bool Grow(std::size_t cap) {
    void* p = sqlite3_realloc64(data_, cap * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    cap_ = cap;
    return true;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

enum class Tok : u8 { End, Open, Close, OpenArray, CloseArray, Colon, Comma, String, Null, Scalar, Bad };

// The tokens of a JSON text as far as its shape goes: a text SQLite reads
// has the same objects, keys and values here, whatever else this lets by.
// The text ends at its first NUL, as SQLite reads it.
class Lexer {
 public:
  explicit Lexer(std::string_view s) noexcept
      : p_(reinterpret_cast<const u8*>(s.data())), begin_(p_), end_(p_ + s.size()) {
    if (const void* nul = std::memchr(p_, 0, s.size())) end_ = static_cast<const u8*>(nul);
  }
  // The next token; a string's place (its quotes included) in at and len.
  Tok Next(u32& at, u32& len) noexcept {
    while (p_ < end_ && Space(*p_)) p_++;
    if (p_ == end_) return Tok::End;
    const u8* start = p_;
    switch (*p_++) {
      case '{': return Tok::Open;
      case '}': return Tok::Close;
      case '[': return Tok::OpenArray;
      case ']': return Tok::CloseArray;
      case ':': return Tok::Colon;
      case ',': return Tok::Comma;
      case '"':
        while (p_ < end_ && *p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
        if (p_ >= end_) return Tok::Bad;
        p_++;
        at = static_cast<u32>(start - begin_);
        len = static_cast<u32>(p_ - start);
        return Tok::String;
      default:
        while (p_ < end_ && !Space(*p_) && !Structural(*p_)) p_++;
        return p_ - start == 4 && std::memcmp(start, "null", 4) == 0 ? Tok::Null : Tok::Scalar;
    }
  }
  const u8* begin() const noexcept { return begin_; }

 private:
  static bool Space(u8 c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool Structural(u8 c) noexcept {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',' || c == '"';
  }
  const u8* p_;
  const u8* begin_;
  const u8* end_;
};

constexpr u32 kNone = 0xFFFFFFFF;
// A member's value that is not an object: null, or any other.
constexpr u32 kNullValue = 0xFFFFFFFE, kOtherValue = 0xFFFFFFFD;

// The objects of a patch that json_patch reads (those inside an array it
// takes as they are), each with its members in order.
struct Patch {
  struct Member {
    u32 key_at, key_len;
    u32 value;  // an object, kNullValue or kOtherValue
    u32 next;   // the object's next member, or kNone
  };
  struct Object {
    u32 first = kNone, last = kNone, count = 0;
    // The members SQLite's removal of nulls walks from here: every member
    // of the object and of the objects inside it, arrays aside.
    std::uint64_t reach = 0;
  };
  Buf<Member> members;
  Buf<Object> objects;
};

// One open container while a text is read.
struct Frame {
  bool object;
  u8 state;     // what may come next
  u32 id;       // a patch's object; kNone when not kept
  u32 member;   // the member whose value comes next, or kNone
};

enum : u8 { kKeyOrClose, kKey, kColon, kValue, kValueOrClose, kCommaOrClose };

enum class Read { Done, Unread, NoMemory };

// Reads a JSON text container by container. `on` is called at each value
// with the token that starts it, the frame it is in, and the key before it
// (for a member); the frame it opens, if any, is pushed after. Returns
// Unread for a text SQLite does not read (unbalanced, too deep, ...).
template <class OnValue, class OnClose>
Read Walk(std::string_view text, Buf<Frame>& stack, OnValue&& on_value, OnClose&& on_close) {
  Lexer lex(text);
  u32 at = 0, len = 0, key_at = 0, key_len = 0;
  bool root_done = false;
  for (;;) {
    const Tok t = lex.Next(at, len);
    if (stack.empty()) {
      if (root_done) return t == Tok::End ? Read::Done : Read::Unread;
    } else {
      Frame& f = stack.back();
      if (f.object) {
        if (f.state == kKeyOrClose || f.state == kKey) {
          if (t == Tok::Close && f.state == kKeyOrClose) {
            if (!on_close(f)) return Read::NoMemory;
            stack.Pop();
            continue;
          }
          if (t != Tok::String) return Read::Unread;
          key_at = at;
          key_len = len;
          f.state = kColon;
          continue;
        }
        if (f.state == kColon) {
          if (t != Tok::Colon) return Read::Unread;
          f.state = kValue;
          continue;
        }
        if (f.state == kCommaOrClose) {
          if (t == Tok::Comma) {
            f.state = kKey;
            continue;
          }
          if (t != Tok::Close) return Read::Unread;
          if (!on_close(f)) return Read::NoMemory;
          stack.Pop();
          continue;
        }
      } else {
        if (f.state == kCommaOrClose) {
          if (t == Tok::Comma) {
            f.state = kValue;
            continue;
          }
          if (t != Tok::CloseArray) return Read::Unread;
          stack.Pop();
          continue;
        }
        if (t == Tok::CloseArray && f.state == kValueOrClose) {
          stack.Pop();
          continue;
        }
      }
      f.state = kCommaOrClose;
    }
    // A value.
    Frame* parent = stack.empty() ? nullptr : &stack.back();
    Frame opened{};
    switch (t) {
      case Tok::Open: opened = {true, kKeyOrClose, kNone, kNone}; break;
      case Tok::OpenArray: opened = {false, kValueOrClose, kNone, kNone}; break;
      case Tok::String:
      case Tok::Null:
      case Tok::Scalar: break;
      default: return Read::Unread;
    }
    if (!on_value(t, parent, key_at, key_len, opened)) return Read::NoMemory;
    root_done = true;
    if (t == Tok::Open || t == Tok::OpenArray) {
      if (stack.size() >= static_cast<std::size_t>(kJsonDepth)) return Read::Unread;
      if (!stack.Push(opened)) return Read::NoMemory;
    }
  }
}

// The patch's objects, or Unread / NoMemory.
Read ReadPatch(std::string_view text, Patch& p) {
  Buf<Frame> stack;
  auto on_value = [&](Tok t, Frame* parent, u32 key_at, u32 key_len, Frame& opened) -> bool {
    u32 value = t == Tok::Null ? kNullValue : kOtherValue;
    // Kept: the root and the objects that are members' values.
    const bool kept = parent == nullptr || (parent->object && parent->id != kNone);
    if (t == Tok::Open && kept) {
      value = static_cast<u32>(p.objects.size());
      if (!p.objects.Push(Patch::Object{})) return false;
      opened.id = value;
    }
    if (parent != nullptr && parent->object && parent->id != kNone) {
      const u32 m = static_cast<u32>(p.members.size());
      if (!p.members.Push(Patch::Member{key_at, key_len, value, kNone})) return false;
      Patch::Object& o = p.objects[parent->id];
      if (o.last == kNone) o.first = m;
      else p.members[o.last].next = m;
      o.last = m;
      o.count++;
    }
    return true;
  };
  auto on_close = [&](const Frame& f) -> bool {
    if (f.id == kNone) return true;
    Patch::Object& o = p.objects[f.id];
    o.reach += o.count;
    // The parent, below it on the stack, walks this object too.
    if (stack.size() >= 2 && stack[stack.size() - 2].id != kNone) p.objects[stack[stack.size() - 2].id].reach += o.reach;
    return true;
  };
  return Walk(text, stack, on_value, on_close);
}

// FNV-1a of a key's bytes.
std::uint64_t Hash(const u8* z, u32 n) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (u32 i = 0; i < n; i++) h = (h ^ z[i]) * 1099511628211ull;
  return h;
}

// The merge of one object of the target with the patch's objects merged
// into it, in order: the patch's members grouped by key, each group
// matched with the first member of the target's object that has its key.
struct Merge {
  struct Group {
    u32 key_at, key_len;   // in the patch
    u32 first, last;       // entries, in the order SQLite merges them
    u32 matched = kNone;   // the place of the first member with the key
    u32 same_length = 0;   // the target's keys of this length up to there
  };
  struct Entry {
    u32 member;   // the patch's member
    u32 object;   // the patch's object it belongs to
    u32 next;
  };
  struct Length {
    u32 len = kNone, count = 0;
  };
  Buf<Group> groups;
  Buf<Entry> entries;
  Buf<u32> slots;       // groups by key
  Buf<Length> lengths;  // counts of the target's keys by length
  u32 members = 0;      // of the target's object so far

  // Groups the members of the patch's objects `partners`.
  bool Build(const Patch& p, const u8* text, const Buf<u32>& partners) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < partners.size(); i++) n += p.objects[partners[i]].count;
    std::size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (!slots.Assign(cap, kNone) || !lengths.Assign(cap, Length{})) return false;
    for (std::size_t i = 0; i < partners.size(); i++) {
      for (u32 m = p.objects[partners[i]].first; m != kNone; m = p.members[m].next) {
        const Patch::Member& pm = p.members[m];
        u32* slot = Find(text + pm.key_at, pm.key_len, [&](u32 g) -> std::pair<const u8*, u32> {
          return {text + groups[g].key_at, groups[g].key_len};
        });
        const u32 e = static_cast<u32>(entries.size());
        if (!entries.Push(Entry{m, partners[i], kNone})) return false;
        if (*slot == kNone) {
          *slot = static_cast<u32>(groups.size());
          if (!groups.Push(Group{pm.key_at, pm.key_len, e, e})) return false;
        } else {
          entries[groups[*slot].last].next = e;
          groups[*slot].last = e;
        }
        LengthOf(pm.key_len).len = pm.key_len;
      }
    }
    return true;
  }

  template <class KeyOf>
  u32* Find(const u8* z, u32 n, KeyOf&& key_of) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = Hash(z, n) & mask;; i = (i + 1) & mask) {
      if (slots[i] == kNone) return &slots[i];
      const auto [kz, kn] = key_of(slots[i]);
      if (kn == n && std::memcmp(kz, z, n) == 0) return &slots[i];
    }
  }

  Length& LengthOf(u32 len) {
    const std::size_t mask = lengths.size() - 1;
    for (std::size_t i = (len * 2654435761u) & mask;; i = (i + 1) & mask)
      if (lengths[i].len == kNone || lengths[i].len == len) return lengths[i];
  }

  // The group of a member of the target, matched here if it is its first
  // member with the key; kNone when no group, or matched before.
  u32 Meet(const u8* text, const u8* key, u32 len) {
    const u32 place = members++;
    Length& l = LengthOf(len);
    if (l.len == len) l.count++;
    const u32 g = *Find(key, len, [&](u32 k) -> std::pair<const u8*, u32> {
      return {text + groups[k].key_at, groups[k].key_len};
    });
    if (g == kNone || groups[g].matched != kNone) return kNone;
    groups[g].matched = place;
    groups[g].same_length = l.count;
    return g;
  }
};

// Adds n to work, which stops at the most counted.
void Add(std::uint64_t& work, std::uint64_t n) { work = work + n < work ? ~std::uint64_t{0} : work + n; }

}  // namespace

int JsonPathSteps(std::string_view path) noexcept {
  const char* z = path.data();
  const char* end = z + path.size();
  if (const void* nul = std::memchr(z, 0, path.size())) end = static_cast<const char*>(nul);
  auto at = [&](std::ptrdiff_t i) -> char { return z + i < end ? z[i] : '\0'; };
  if (at(0) != '$') return 0;
  z++;
  int steps = 0;
  for (;;) {
    if (at(0) == '.') {
      z++;
      std::ptrdiff_t i = 0;
      if (at(0) == '"') {
        for (i = 1; at(i) != '\0' && at(i) != '"'; i++) {
        }
        if (at(i) == '\0') return steps;
        i++;
      } else {
        while (at(i) != '\0' && at(i) != '.' && at(i) != '[') i++;
        if (i == 0) return steps;
      }
      z += i;
    } else if (at(0) == '[') {
      std::ptrdiff_t j = 1;
      while (Digit(at(j))) j++;
      if (j < 2 || at(j) != ']') {
        if (at(1) != '#') return steps;
        j = 2;
        if (at(2) == '-' && Digit(at(3))) {
          j = 3;
          while (Digit(at(j))) j++;
        }
        if (at(j) != ']') return steps;
      }
      z += j + 1;
    } else {
      return steps;
    }
    steps++;
  }
}

std::int64_t JsonPatchWork(std::string_view target, std::string_view patch) {
  Patch p;
  switch (ReadPatch(patch, p)) {
    case Read::Done: break;
    case Read::Unread: return 0;
    case Read::NoMemory: return -1;
  }
  // A patch that is not an object replaces the target as it is.
  if (p.objects.empty()) return 0;
  const u8* ptext = reinterpret_cast<const u8*>(patch.data());
  const u8* ttext = reinterpret_cast<const u8*>(target.data());
  std::uint64_t work = 0, bytes = 0;

  // Each open object of the target that patch objects are merged into has
  // its merge; the rest are read past.
  std::vector<std::unique_ptr<Merge>> merges;  // by frame: a Frame's id
  Buf<u32> partners;
  u32 group = kNone;  // the group of the member whose value comes next
  Buf<Frame> stack;

  // The merges of a new object of the target that is the value of group's
  // first member: the patch's objects in the group, in order, until a
  // member that is no object ends the merging.
  auto open = [&](Frame& opened, Merge* parent) -> bool {
    if (!partners.Assign(0, 0)) return false;
    if (parent == nullptr) {
      if (!partners.Push(0)) return false;
    } else {
      for (u32 e = parent->groups[group].first; e != kNone; e = parent->entries[e].next) {
        const u32 v = p.members[parent->entries[e].member].value;
        if (v == kNullValue || v == kOtherValue) break;
        if (!partners.Push(v)) return false;
      }
    }
    if (partners.empty()) return true;
    auto m = std::make_unique<Merge>();
    if (!m->Build(p, ptext, partners)) return false;
    opened.id = static_cast<u32>(merges.size());
    merges.push_back(std::move(m));
    return true;
  };
  auto on_value = [&](Tok t, Frame* parent, u32 key_at, u32 key_len, Frame& opened) -> bool {
    Merge* merge = parent != nullptr && parent->object && parent->id != kNone ? merges[parent->id].get() : nullptr;
    if (parent == nullptr) {
      // A target that is no object takes the patch with its nulls removed.
      if (t != Tok::Open) Add(work, p.objects[0].reach);
      else return open(opened, nullptr);
      return true;
    }
    if (merge == nullptr) return true;
    group = merge->Meet(ttext, ttext + key_at, key_len);
    if (group == kNone) return true;
    if (t == Tok::Open) return open(opened, merge);
    // The first patch member merged into a value that is no object: an
    // object is taken with its nulls removed; the rest replace or remove.
    const u32 first = p.members[merge->entries[merge->groups[group].first].member].value;
    if (first != kNullValue && first != kOtherValue) Add(work, p.objects[first].reach);
    return true;
  };
  auto on_close = [&](const Frame& f) -> bool {
    if (f.id == kNone) return true;
    Merge& m = *merges[f.id];
    for (std::size_t g = 0; g < m.groups.size(); g++) {
      const Merge::Group& gr = m.groups[g];
      const bool matched = gr.matched != kNone;
      // Each patch member compares the keys up to its match, or all; the
      // bytes of keys of its length.
      const u32 compared = matched ? gr.matched + 1 : m.members;
      const u32 same = matched ? gr.same_length : m.LengthOf(gr.key_len).count;
      for (u32 e = gr.first; e != kNone; e = m.entries[e].next) {
        Add(work, compared);
        Add(bytes, std::uint64_t{same} * gr.key_len);
        // An unmatched member appended walks its patch object for nulls.
        if (!matched && p.members[m.entries[e].member].value != kNullValue) Add(work, p.objects[m.entries[e].object].reach);
      }
    }
    merges[f.id].reset();
    return true;
  };
  switch (Walk(target, stack, on_value, on_close)) {
    case Read::Done: break;
    case Read::Unread: return 0;
    case Read::NoMemory: return -1;
  }
  const std::uint64_t total = work + bytes / 16;
  return total > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(total);
}

namespace {

// Whether json_patch of texts of these lengths does at most `most` work
// whatever they hold: a member takes at least four bytes ("":0 and a
// comma, or a colon).
bool SmallPatch(std::uint64_t target, std::uint64_t patch, std::uint64_t most) {
  const std::uint64_t mt = target / 4 + 1, mp = patch / 4 + 1;
  if (mt > (1u << 20) || mp > (1u << 20)) return false;
  return mt * mp + mp * mp + mp * target / 16 <= most;
}

// json_patch(target, patch).
void JsonPatch(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* f = static_cast<const JsonData*>(sqlite3_user_data(ctx));
  const unsigned char* target = sqlite3_value_text(argv[0]);
  const unsigned char* patch = sqlite3_value_text(argv[1]);
  if (target != nullptr && patch != nullptr) {
    const std::string_view t(reinterpret_cast<const char*>(target), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    const std::string_view p(reinterpret_cast<const char*>(patch), static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
    if (!SmallPatch(t.size(), p.size(), kJsonPatchWork)) {
      const std::int64_t work = JsonPatchWork(t, p);
      if (work < 0) return sqlite3_result_error_nomem(ctx);
      if (work > kJsonPatchWork) {
        const std::string message = Sprintf(
            "json_patch(): merging these objects would take more than %d comparisons of their members", kJsonPatchWork);
        sqlite3_result_error(ctx, message.c_str(), -1);
        return sqlite3_result_error_code(ctx, SQLITE_TOOBIG);
      }
    }
  }
  f->builtins->Call(ctx, f->name, argc, argv);
}

void DeleteData(void* p) { delete static_cast<JsonData*>(p); }

}  // namespace

namespace {

struct Form {
  const char* name;
  int args;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

Error Replace(sqlite3* db, std::initializer_list<Form> forms) {
  auto builtins = std::make_shared<Builtins>();
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const Form& f : forms) {
    // SQLite frees the data when the function goes, failure included.
    const int rc = sqlite3_create_function_v2(db, f.name, f.args, flags, new JsonData{builtins, f.name}, f.fn, nullptr,
                                              nullptr, &DeleteData);
    if (rc != SQLITE_OK) return Errorf("sqlite: replace %s: %s", f.name, sqlite3_errmsg(db));
  }
  return {};
}

}  // namespace

Error ReplaceJsonPatch(sqlite3* db) { return Replace(db, {{"json_patch", 2, &JsonPatch}}); }

Error ReplaceJsonPaths(sqlite3* db) {
  return Replace(db, {{"json_set", -1, &JsonSet}, {"json_insert", -1, &JsonSet}});
}

Error BoundJsonPaths(sqlite3* db) {
  if (BuiltinJsonSet() == nullptr) return ReplaceJsonPaths(db);
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const auto& [name, data, fn] : {std::tuple{"json_set", kJsonSetData, &CheckedJsonSet<true>},
                                       std::tuple{"json_insert", static_cast<void*>(nullptr), &CheckedJsonSet<false>}})
    if (sqlite3_create_function_v2(db, name, -1, flags, data, fn, nullptr, nullptr, nullptr) != SQLITE_OK)
      return Errorf("sqlite: replace %s: %s", name, sqlite3_errmsg(db));
  return {};
}

}  // namespace quernhold::internal::sqlite
