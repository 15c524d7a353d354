#include "quernhold/internal/sqlite/heap.h"

#include <sqlite3.h>

namespace quernhold::internal::sqlite {

namespace {
thread_local HeapAccount* t_account = nullptr;
}  // namespace

// SQLite's own allocator, wrapped: outside a scope each call goes straight
// through; inside one the block's size counts in the scope's account.
struct HeapHooks {
  static inline sqlite3_mem_methods base{};

  static void* Malloc(int n) {
    HeapAccount* a = t_account;
    if (!a) return base.xMalloc(n);
    if (!a->Admit(base.xRoundup(n))) return nullptr;
    void* p = base.xMalloc(n);
    if (p) a->Count(base.xSize(p));
    return p;
  }

  static void Free(void* p) {
    if (HeapAccount* a = t_account; a && p) a->Count(-std::int64_t{base.xSize(p)});
    base.xFree(p);
  }

  static void* Realloc(void* p, int n) {
    HeapAccount* a = t_account;
    if (!a) return base.xRealloc(p, n);
    const std::int64_t before = base.xSize(p);
    const std::int64_t grows = std::int64_t{base.xRoundup(n)} - before;
    if (grows > 0 && !a->Admit(grows)) return nullptr;
    void* q = base.xRealloc(p, n);
    if (q) a->Count(std::int64_t{base.xSize(q)} - before);
    return q;
  }

  // Before SQLite starts: once it has, its allocator stays as it is.
  static bool Install() noexcept {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK) return false;
    sqlite3_mem_methods wrapped = base;
    wrapped.xMalloc = Malloc;
    wrapped.xFree = Free;
    wrapped.xRealloc = Realloc;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
  }
};

bool HeapAccount::Admit(std::int64_t n) noexcept {
  const std::int64_t after = held_ + n;
  if ((bound_ > 0 && after > bound_) || (after > covered_ && !Cover(after))) {
    refused_ = true;
    return false;
  }
  if (after > covered_) covered_ = after;
  return true;
}

void HeapAccount::Count(std::int64_t n) noexcept {
  held_ += n;
  if (held_ > peak_) peak_ = held_;
}

HeapScope::HeapScope(HeapAccount& account) noexcept : previous_(t_account) { t_account = &account; }

HeapScope::~HeapScope() { t_account = previous_; }

bool HeapAccountsCount() noexcept {
  static const bool installed = HeapHooks::Install();
  return installed;
}

namespace {
// As the program starts, before anything in it can have started SQLite.
[[maybe_unused]] const bool kWrapped = HeapAccountsCount();
}  // namespace

}  // namespace quernhold::internal::sqlite
