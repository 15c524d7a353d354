#include "quernhold/internal/sqlite/heap.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace quernhold::internal::sqlite {

namespace {
thread_local HeapAccount* t_account = nullptr;

// Where this thread's stack ends, learnt at its first allocation: SQLite
// is refused memory below `refuse_below` (none when the stack is unknown,
// or SQLite runs on a stack of the program's own making, outside it).
struct StackEnd {
  bool known = false;
  std::uintptr_t low = 0;
  std::uintptr_t refuse_below = 0;
};
thread_local StackEnd t_stack;
thread_local bool t_stack_refused = false;

[[gnu::noinline]] void LearnStack(StackEnd& s) noexcept {
  s.known = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0) {
    s.low = reinterpret_cast<std::uintptr_t>(addr);
    s.refuse_below = s.low + std::min(kStackReserve, size / 4);
  }
  pthread_attr_destroy(&attr);
}

// Whether the stack of the calling thread has less left than SQLite may
// take memory with; such a refusal is remembered.
bool StackShort() noexcept {
  StackEnd& s = t_stack;
  if (!s.known) LearnStack(s);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < s.low || here >= s.refuse_below) return false;
  t_stack_refused = true;
  return true;
}
}  // namespace

// SQLite's own allocator, wrapped: outside a scope each call goes straight
// through; inside one the block's size counts in the scope's account.
struct HeapHooks {
  static inline sqlite3_mem_methods base{};

  static void* Malloc(int n) {
    if (StackShort()) return nullptr;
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
    if (n > base.xSize(p) && StackShort()) return nullptr;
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

bool TakeStackRefusal() noexcept { return std::exchange(t_stack_refused, false); }

void ForgetStackRefusal() noexcept { t_stack_refused = false; }

bool HeapAccountsCount() noexcept {
  static const bool installed = HeapHooks::Install();
  return installed;
}

namespace {
// As the program starts, before anything in it can have started SQLite.
[[maybe_unused]] const bool kWrapped = HeapAccountsCount();
}  // namespace

}  // namespace quernhold::internal::sqlite
