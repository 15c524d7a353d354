// SQLite's memory as one statement takes it. While a HeapScope is in place
// on a thread, every block SQLite allocates, grows or frees on that thread
// counts in the scope's account; an allocation that would take the account
// past its bound, or that the account cannot cover, fails as SQLite's own
// out-of-memory does, and the statement fails with SQLITE_NOMEM. A
// statement runs on one thread from its prepare to its reset, so that
// thread's count is the statement's. SQLite's allocator is wrapped once,
// before SQLite starts; outside a scope it is SQLite's own.
//
// On every thread, in a scope or not, SQLite is also refused memory while
// the thread's stack has less than kStackReserve left (a quarter of a
// smaller stack): SQLite's code generator recurses once for each view read
// through another, each trigger or foreign-key action that fires another,
// each SELECT nested in another, and takes memory at every level, with no
// bound on how deep a schema takes it. The statement then fails as out of
// memory before the stack runs out (TakeStackRefusal tells why).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quernhold::internal::sqlite {

class HeapAccount {
 public:
  // bound: the most bytes the account may hold at once; 0: no bound.
  explicit HeapAccount(std::int64_t bound) noexcept : bound_(bound) {}
  virtual ~HeapAccount() = default;
  HeapAccount(const HeapAccount&) = delete;
  HeapAccount& operator=(const HeapAccount&) = delete;

  std::int64_t bound() const noexcept { return bound_; }
  // Bytes taken less bytes given back while in scope: below 0 when the
  // statement freed more of what was there before than it took.
  std::int64_t held() const noexcept { return held_; }
  // The most held at once.
  std::int64_t peak() const noexcept { return peak_; }
  // Whether an allocation was refused (the statement then failed for it).
  bool refused() const noexcept { return refused_; }

 protected:
  // Asked before what is held grows past what it has covered so far, with
  // the bytes it would then hold: whether they may be. It runs inside
  // SQLite's allocator and must not call SQLite.
  virtual bool Cover(std::int64_t held) noexcept {
    (void)held;
    return true;
  }

 private:
  friend struct HeapHooks;
  // Whether n more bytes may be taken; a refusal is remembered.
  bool Admit(std::int64_t n) noexcept;
  // n bytes taken (or, below 0, given back).
  void Count(std::int64_t n) noexcept;

  const std::int64_t bound_;
  std::int64_t held_ = 0;
  std::int64_t peak_ = 0;
  std::int64_t covered_ = 0;
  bool refused_ = false;
};

// Counts SQLite's memory on this thread into an account for its lifetime;
// puts back the scope it replaced.
class HeapScope {
 public:
  explicit HeapScope(HeapAccount& account) noexcept;
  ~HeapScope();
  HeapScope(const HeapScope&) = delete;
  HeapScope& operator=(const HeapScope&) = delete;

 private:
  HeapAccount* previous_;
};

// What SQLite may not take of a thread's stack: it gets no memory with
// less left. SQLite's deepest recursion that takes no memory on its way
// (its LIKE, at 3.2 MB) runs a statement's program from the top of the
// stack; its code generator takes memory every few hundred bytes of stack.
inline constexpr std::size_t kStackReserve = 256 * 1024;

// Whether SQLite was refused memory on this thread for its stack since the
// last call (or ForgetStackRefusal); forgets it.
bool TakeStackRefusal() noexcept;
// Forgets a refusal for the stack on this thread: an operation that begins
// reports only its own.
void ForgetStackRefusal() noexcept;

// Whether accounts count: false when SQLite had started before its
// allocator could be wrapped (the program used SQLite before this library
// was loaded), and then no account sees a byte and no stack is watched.
bool HeapAccountsCount() noexcept;

}  // namespace quernhold::internal::sqlite
