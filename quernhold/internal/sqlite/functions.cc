#include "quernhold/internal/sqlite/functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string.h>  // memmem

#include <type_traits>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"

namespace quernhold::internal::sqlite {
namespace {

using u8 = unsigned char;
using u32 = std::uint32_t;

// Counts a call's work and asks, after every so much of it, whether the
// statement's context has ended.
class Watch {
 public:
  explicit Watch(const Conn& conn) noexcept : conn_(conn) {}
  // Adds n units of work (bytes compared or scanned); true once the
  // statement's context has ended.
  bool Spent(std::size_t n) noexcept {
    spent_ += n;
    if (spent_ < kEvery) return false;
    spent_ = 0;
    return conn_.Interrupted();
  }

 private:
  // About a few microseconds of work between two looks.
  static constexpr std::size_t kEvery = std::size_t{1} << 16;
  const Conn& conn_;
  std::size_t spent_ = 0;
};

void Interrupted(sqlite3_context* ctx) { sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); }

// ---- SQLite's reading of UTF-8 ----------------------------------------------

// The value bits of a lead byte from 0xc0 on.
constexpr u8 kLead[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

bool Continuation(u8 b) noexcept { return (b & 0xc0) == 0x80; }

// One character as SQLite reads it: a lead byte takes every continuation
// byte after it, and what decodes to an overlong ASCII value, a surrogate or
// U+FFFE/U+FFFF reads as U+FFFD. A NUL reads as 0 (and is passed).
u32 ReadChar(const u8*& z) noexcept {
  u32 c = *z++;
  if (c >= 0xc0) {
    c = kLead[c - 0xc0];
    while (Continuation(*z)) c = (c << 6) + (0x3f & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

void SkipChar(const u8*& z) noexcept {
  if (*z++ >= 0xc0)
    while (Continuation(*z)) z++;
}

// Characters up to the first NUL.
int CharCount(const u8* z) noexcept {
  int n = 0;
  while (*z) {
    SkipChar(z);
    n++;
  }
  return n;
}

u32 Lower(u32 c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
u32 Upper(u32 c) noexcept { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// ---- LIKE and GLOB -------------------------------------------------------------

struct Wildcards {
  u32 all;        // '%' or '*'; 0 when it is the escape
  u32 one;        // '_' or '?'; 0 when it is the escape
  bool classes;   // GLOB's "[...]"
  bool fold;      // ASCII letters match either case
};

enum class Outcome { Match, NoMatch, NoWildcardMatch, Ended };

// The last '*' met, whose search of the text the next try goes on with.
// SQLite tries what follows a '*' at each place it may match, recursively;
// the try of a later '*' decides for every '*' before it (a match, or no
// match with less text left), so only the last one ever searches on.
struct Star {
  const u8* pattern = nullptr;  // where each try resumes in the pattern
  const u8* text = nullptr;     // where the search goes on in the text
  u32 c = 0;                    // the character searched for, unless classes
  bool classes = false;         // "[...]" follows: a try at every character
  bool fold = false;
};

// Moves `star` to its next try and sets (p, s) to it: false when the text
// has no place left, or the context ended (`ended`).
bool NextTry(Star& star, const u8*& p, const u8*& s, Watch& w, bool& ended) {
  if (star.classes) {
    if (*star.text == 0) return false;
    s = star.text;
    SkipChar(star.text);
  } else if (star.c < 0x80) {
    const char stop[3] = {static_cast<char>(star.fold ? Upper(star.c) : star.c),
                          static_cast<char>(star.fold ? Lower(star.c) : 0), 0};
    const std::size_t skipped = std::strcspn(reinterpret_cast<const char*>(star.text), stop);
    star.text += skipped;
    if (w.Spent(skipped)) {
      ended = true;
      return false;
    }
    if (*star.text == 0) return false;
    s = ++star.text;
  } else {
    for (;;) {
      const u32 c2 = ReadChar(star.text);
      if (c2 == 0) return false;
      if (c2 == star.c) break;
      if (w.Spent(1)) {
        ended = true;
        return false;
      }
    }
    s = star.text;
  }
  p = star.pattern;
  return true;
}

// SQLite's pattern comparison, with its outcomes, as a loop.
Outcome Compare(const u8* p, const u8* s, const Wildcards& wc, u32 other, Watch& w) {
  Star star;
  bool starred = false, ended = false;
  const u8* escaped = nullptr;  // just past the last escaped character of this try
  auto no_match = [&]() -> bool {
    escaped = nullptr;
    return starred && NextTry(star, p, s, w, ended);
  };
  for (;;) {
    if (w.Spent(1)) return Outcome::Ended;
    u32 c = ReadChar(p);
    if (c == 0) {
      if (*s == 0) return Outcome::Match;
      if (no_match()) continue;
      return ended ? Outcome::Ended : starred ? Outcome::NoWildcardMatch : Outcome::NoMatch;
    }
    if (c == wc.all) {
      // Every '*' and '?' that follows; each '?' takes a character.
      while ((c = ReadChar(p)) == wc.all || (c == wc.one && wc.one != 0)) {
        if (c == wc.one && ReadChar(s) == 0) return Outcome::NoWildcardMatch;
      }
      if (c == 0) return Outcome::Match;
      star = Star{.pattern = p, .text = s, .c = c, .classes = false, .fold = wc.fold};
      if (c == other) {
        if (!wc.classes) {
          star.c = ReadChar(p);
          if (star.c == 0) return Outcome::NoWildcardMatch;
          star.pattern = p;
        } else {
          star.pattern = p - 1;  // the '[', tried at every character
          star.classes = true;
        }
      }
      starred = true;
      escaped = nullptr;
      if (NextTry(star, p, s, w, ended)) continue;
      return ended ? Outcome::Ended : Outcome::NoWildcardMatch;
    }
    if (c == other) {
      if (!wc.classes) {
        c = ReadChar(p);
        if (c == 0) {
          if (no_match()) continue;
          return ended ? Outcome::Ended : starred ? Outcome::NoWildcardMatch : Outcome::NoMatch;
        }
        escaped = p;
      } else {
        u32 prior = 0;
        bool seen = false, invert = false;
        const u32 t = ReadChar(s);
        u32 c2 = t == 0 ? 0 : ReadChar(p);
        if (t != 0) {
          if (c2 == '^') {
            invert = true;
            c2 = ReadChar(p);
          }
          if (c2 == ']') {
            if (t == ']') seen = true;
            c2 = ReadChar(p);
          }
          while (c2 != 0 && c2 != ']') {
            if (c2 == '-' && p[0] != ']' && p[0] != 0 && prior > 0) {
              c2 = ReadChar(p);
              if (t >= prior && t <= c2) seen = true;
              prior = 0;
            } else {
              if (t == c2) seen = true;
              prior = c2;
            }
            c2 = ReadChar(p);
          }
        }
        if (t != 0 && c2 != 0 && seen != invert) continue;
        if (no_match()) continue;
        return ended ? Outcome::Ended : starred ? Outcome::NoWildcardMatch : Outcome::NoMatch;
      }
    }
    const u32 c2 = ReadChar(s);
    if (c == c2) continue;
    if (wc.fold && c < 0x80 && c2 < 0x80 && Lower(c) == Lower(c2)) continue;
    if (c == wc.one && p != escaped && c2 != 0) continue;
    if (no_match()) continue;
    return ended ? Outcome::Ended : starred ? Outcome::NoWildcardMatch : Outcome::NoMatch;
  }
}

struct LikeData {
  const Conn* conn;
  Wildcards wildcards;
  bool blobs_never_match;  // SQLite built with LIKE_DOESNT_MATCH_BLOBS
};

// like(pattern, text[, escape]) and glob(pattern, text).
void Like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* f = static_cast<const LikeData*>(sqlite3_user_data(ctx));
  if (f->blobs_never_match &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3* db = sqlite3_context_db_handle(ctx);
  if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  Wildcards wc = f->wildcards;
  u32 escape = wc.classes ? '[' : 0;
  if (argc == 3) {
    const u8* e = sqlite3_value_text(argv[2]);
    if (e == nullptr) return;
    if (CharCount(e) != 1) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = ReadChar(e);
    if (escape == wc.all) wc.all = 0;
    if (escape == wc.one) wc.one = 0;
  }
  const u8* pattern = sqlite3_value_text(argv[0]);
  const u8* text = sqlite3_value_text(argv[1]);
  if (pattern == nullptr || text == nullptr) return;
  Watch w(*f->conn);
  const Outcome r = Compare(pattern, text, wc, escape, w);
  if (r == Outcome::Ended) return Interrupted(ctx);
  sqlite3_result_int(ctx, r == Outcome::Match ? 1 : 0);
}

// ---- instr and replace -----------------------------------------------------

struct PlainData {
  const Conn* conn;
  int flags;  // the trims: 1 left, 2 right, 3 both
};

constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

// The first place of needle in haystack (kNowhere: none), searched in
// stretches of at least a mebibyte with a look at the context after each;
// false when it ended. glibc's memmem takes linear time.
bool Find(const u8* h, std::size_t nh, const u8* n, std::size_t nn, Watch& w, std::size_t& at) {
  at = kNowhere;
  if (nn == 0 || nn > nh) return true;
  const std::size_t stretch = std::max<std::size_t>(std::size_t{1} << 20, nn);
  for (std::size_t from = 0; from + nn <= nh; from += stretch) {
    const std::size_t len = std::min(nh - from, stretch + nn - 1);
    if (const void* hit = ::memmem(h + from, len, n, nn)) {
      at = static_cast<std::size_t>(static_cast<const u8*>(hit) - h);
      return true;
    }
    if (w.Spent(len)) return false;
  }
  return true;
}

// instr(haystack, needle): the character (for texts) or byte (for two blobs)
// where needle first begins, from 1; 0 when nowhere. In a text only a byte
// that begins a character begins a place, the first byte aside.
void Instr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* f = static_cast<const PlainData*>(sqlite3_user_data(ctx));
  const int th = sqlite3_value_type(argv[0]), tn = sqlite3_value_type(argv[1]);
  if (th == SQLITE_NULL || tn == SQLITE_NULL) return;
  std::size_t nh = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  std::size_t nn = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  if (nn == 0) return sqlite3_result_int(ctx, 1);
  const u8 *h, *n;
  bool text = true;
  if (th == SQLITE_BLOB && tn == SQLITE_BLOB) {
    h = static_cast<const u8*>(sqlite3_value_blob(argv[0]));
    n = static_cast<const u8*>(sqlite3_value_blob(argv[1]));
    text = false;
  } else {
    h = sqlite3_value_text(argv[0]);
    n = sqlite3_value_text(argv[1]);
    nh = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    nn = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  }
  if (n == nullptr || (nh != 0 && h == nullptr)) return sqlite3_result_error_nomem(ctx);
  Watch w(*f->conn);
  if (text && Continuation(n[0])) {
    // Only the first byte may begin a place.
    return sqlite3_result_int(ctx, nn <= nh && std::memcmp(h, n, nn) == 0 ? 1 : 0);
  }
  std::size_t at;
  if (!Find(h, nh, n, nn, w, at)) return Interrupted(ctx);
  if (at == kNowhere) return sqlite3_result_int(ctx, 0);
  std::int64_t place = 1;
  if (!text) {
    place += static_cast<std::int64_t>(at);
  } else {
    for (std::size_t i = 1; i <= at; i++) place += Continuation(h[i]) ? 0 : 1;
  }
  sqlite3_result_int64(ctx, place);
}

// A result that SQLite's allocator holds, so that a statement's memory
// bound counts it.
class Output {
 public:
  ~Output() { sqlite3_free(data_); }
  bool Append(const u8* p, std::size_t n) {
    if (size_ + n > cap_) {
      const std::size_t cap = std::max({size_ + n, 2 * cap_, std::size_t{64}});
      void* grown = sqlite3_realloc64(data_, cap + 1);
      if (grown == nullptr) return false;
      data_ = static_cast<u8*>(grown);
      cap_ = cap;
    }
    if (n != 0) std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  // Hands the text to SQLite, which frees it.
  void Result(sqlite3_context* ctx) {
    if (!Append(nullptr, 0)) return sqlite3_result_error_nomem(ctx);
    data_[size_] = 0;
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(std::exchange(data_, nullptr)), size_, sqlite3_free,
                          SQLITE_UTF8);
  }
  void Reserve(std::size_t n) {
    if (void* p = sqlite3_malloc64(n + 1)) {
      data_ = static_cast<u8*>(p);
      cap_ = n;
    }
  }

 private:
  u8* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

// replace(text, pattern, with): every place of pattern, from the left and
// not overlapping, byte by byte. An empty pattern (or one that begins with
// a NUL) leaves the first argument as it is.
void Replace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* f = static_cast<const PlainData*>(sqlite3_user_data(ctx));
  const u8* str = sqlite3_value_text(argv[0]);
  if (str == nullptr) return;
  const std::size_t ns = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const u8* pat = sqlite3_value_text(argv[1]);
  if (pat == nullptr) return;
  if (pat[0] == 0) return sqlite3_result_value(ctx, argv[0]);
  const std::size_t np = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  const u8* rep = sqlite3_value_text(argv[2]);
  if (rep == nullptr) return;
  const std::size_t nr = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));
  const std::int64_t limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
  // SQLite's first buffer, the text and its NUL, is held to the length limit.
  if (static_cast<std::int64_t>(ns) + 1 > limit) return sqlite3_result_error_toobig(ctx);
  Watch w(*f->conn);
  Output out;
  out.Reserve(ns);
  std::int64_t length = static_cast<std::int64_t>(ns);
  std::size_t i = 0;
  for (;;) {
    std::size_t at;
    if (!Find(str + i, ns - i, pat, np, w, at)) return Interrupted(ctx);
    if (at == kNowhere) break;
    if (nr > np) {
      length += static_cast<std::int64_t>(nr - np);
      if (length > limit) return sqlite3_result_error_toobig(ctx);
    }
    if (!out.Append(str + i, at) || !out.Append(rep, nr)) return sqlite3_result_error_nomem(ctx);
    i += at + np;
    if (w.Spent(nr)) return Interrupted(ctx);
  }
  if (!out.Append(str + i, ns - i)) return sqlite3_result_error_nomem(ctx);
  out.Result(ctx);
}

// ---- trim, ltrim and rtrim of two arguments --------------------------------

// trim(text, characters): takes away, from the left (flags 1), the right
// (2) or both (3), the characters of the set, each step the first of the
// set (in its order) that the text begins (ends) with. The set is read up
// to its first NUL, character by character as SQLite reads them.
void Trim(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* f = static_cast<const PlainData*>(sqlite3_user_data(ctx));
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const u8* in = sqlite3_value_text(argv[0]);
  if (in == nullptr) return;
  std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const u8* set = sqlite3_value_text(argv[1]);
  if (set == nullptr) return;
  const std::size_t chars = static_cast<std::size_t>(CharCount(set));
  if (chars > 0) {
    // SQLite's list of the set's characters is held to the length limit.
    if (static_cast<std::int64_t>(chars * (sizeof(char*) + sizeof(unsigned))) >
        sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1))
      return sqlite3_result_error_toobig(ctx);
    // Where each character of the set begins, and one past the last.
    const u8** at = static_cast<const u8**>(sqlite3_malloc64((chars + 1) * sizeof(const u8*)));
    if (at == nullptr) return sqlite3_result_error_nomem(ctx);
    const u8* z = set;
    for (std::size_t k = 0; k < chars; k++) {
      at[k] = z;
      SkipChar(z);
    }
    at[chars] = z;
    Watch w(*f->conn);
    // The length of the first character of the set that the text's `end`
    // holds, 0 for none.
    auto first = [&](bool left) -> std::size_t {
      for (std::size_t k = 0; k < chars; k++) {
        const std::size_t len = static_cast<std::size_t>(at[k + 1] - at[k]);
        if (len <= n && std::memcmp(left ? in : in + n - len, at[k], len) == 0) return len;
      }
      return 0;
    };
    bool ended = false;
    for (int side = 1; side <= 2 && !ended; side++) {
      if ((f->flags & side) == 0) continue;
      while (n > 0) {
        const std::size_t len = first(side == 1);
        if (w.Spent(chars)) {
          ended = true;
          break;
        }
        if (len == 0) break;
        if (side == 1) in += len;
        n -= len;
      }
    }
    sqlite3_free(at);
    if (ended) return Interrupted(ctx);
  }
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

template <class T>
void Delete(void* p) {
  delete static_cast<T*>(p);
}

}  // namespace

Error ReplaceCostlyFunctions(sqlite3* db, const Conn& conn) {
  const bool blobs_never_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  const Wildcards like{'%', '_', false, true}, glob{'*', '?', true, false};
  auto add = [&](const char* name, int args, auto* data, void (*fn)(sqlite3_context*, int, sqlite3_value**)) -> Error {
    using T = std::remove_pointer_t<decltype(data)>;
    // SQLite frees data when the function goes, failure included.
    const int rc = sqlite3_create_function_v2(db, name, args, flags, data, fn, nullptr, nullptr, &Delete<T>);
    if (rc != SQLITE_OK) return Errorf("sqlite: replace %s/%d: %s", name, args, sqlite3_errmsg(db));
    return {};
  };
  if (Error e = add("like", 2, new LikeData{&conn, like, blobs_never_match}, &Like)) return e;
  if (Error e = add("like", 3, new LikeData{&conn, like, blobs_never_match}, &Like)) return e;
  if (Error e = add("glob", 2, new LikeData{&conn, glob, blobs_never_match}, &Like)) return e;
  if (Error e = add("instr", 2, new PlainData{&conn, 0}, &Instr)) return e;
  if (Error e = add("replace", 3, new PlainData{&conn, 0}, &Replace)) return e;
  if (Error e = add("ltrim", 2, new PlainData{&conn, 1}, &Trim)) return e;
  if (Error e = add("rtrim", 2, new PlainData{&conn, 2}, &Trim)) return e;
  if (Error e = add("trim", 2, new PlainData{&conn, 3}, &Trim)) return e;
  return {};
}

}  // namespace quernhold::internal::sqlite
