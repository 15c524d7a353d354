#include "quernhold/internal/sqlite/reader_slots.h"

#include <thread>

#include "quernhold/internal/sqlite/statement_cache.h"

namespace quernhold::internal::sqlite {

// What WaitAny watches for one parked reader: ready when a slot can be
// taken, and then holding the slot it took.
class ReaderSlots::Taker final : public Waitable {
 public:
  explicit Taker(ReaderSlots& s) noexcept : s_(s) {}
  bool Arm(WakeNode& node) override { return s_.Arm(node); }
  void Disarm(WakeNode& node) override { s_.Disarm(node); }
  bool Take() override {
    got = s_.TryTake();
    return got != nullptr;
  }

  Slot* got = nullptr;

 private:
  ReaderSlots& s_;
};

ReaderSlots::ReaderSlots(std::int64_t n) : slots_(static_cast<std::size_t>(n)) {
  // Every slot idle, none with a connection yet.
  for (std::size_t i = 0; i < slots_.size(); i++) Give(&slots_[i]);
}

ReaderSlots::~ReaderSlots() = default;

ReaderSlots::Slot* ReaderSlots::TryTake() noexcept {
  std::uint64_t h = head_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t top = h & kIndex;
    if (top == 0) return nullptr;
    Slot* s = &slots_[top - 1];
    // A stale `next` (the slot was taken and given back meanwhile) comes
    // with a head whose change count moved on, so the exchange fails.
    const std::uint64_t next = s->next.load(std::memory_order_relaxed);
    if (head_.compare_exchange_weak(h, (((h >> 32) + 1) << 32) | next, std::memory_order_acquire,
                                    std::memory_order_acquire))
      return s;
  }
}

Result<ReaderSlots::Slot*> ReaderSlots::Take(const Context& ctx, int yields) {
  Slot* s = TryTake();
  for (int i = 0; s == nullptr && i < yields; ++i) {
    std::this_thread::yield();
    s = TryTake();
  }
  if (s != nullptr) return s;
  if (ctx.Done()) return Fail(ctx.Err());
  Taker t(*this);
  const WaitResult r = WaitAny({&t}, ctx);
  if (!r.ready()) return Fail(ctx.Err());
  return t.got;
}

void ReaderSlots::Give(Slot* s) noexcept {
  const std::uint64_t index = static_cast<std::uint64_t>(s - slots_.data()) + 1;
  std::uint64_t h = head_.load(std::memory_order_relaxed);
  do {
    s->next.store(h & kIndex, std::memory_order_relaxed);
  } while (!head_.compare_exchange_weak(h, (((h >> 32) + 1) << 32) | index, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  // The push and this look are ordered against a waiter's count and its
  // look at the stack (Arm): either it sees the slot or this sees it.
  if (parked_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard g(mu_);
  if (waiters_.WakeOne()) parked_.fetch_sub(1, std::memory_order_relaxed);
}

bool ReaderSlots::Arm(WakeNode& node) {
  std::lock_guard g(mu_);
  parked_.fetch_add(1, std::memory_order_seq_cst);
  if ((head_.load(std::memory_order_seq_cst) & kIndex) != 0) {
    parked_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  waiters_.Add(node);
  return false;
}

// A woken waiter leaving without a slot passes its wake on, so none is lost.
void ReaderSlots::Disarm(WakeNode& node) {
  std::lock_guard g(mu_);
  if (waiters_.Remove(node)) {
    parked_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  if ((head_.load(std::memory_order_acquire) & kIndex) != 0 && waiters_.WakeOne())
    parked_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<ReaderSlots::Slot*> ReaderSlots::TakeIdle() noexcept {
  std::uint64_t h = head_.load(std::memory_order_acquire);
  while (!head_.compare_exchange_weak(h, ((h >> 32) + 1) << 32, std::memory_order_acquire,
                                      std::memory_order_acquire)) {
  }
  std::vector<Slot*> idle;
  for (std::uint64_t i = h & kIndex; i != 0; i = slots_[i - 1].next.load(std::memory_order_relaxed))
    idle.push_back(&slots_[i - 1]);
  return idle;
}

}  // namespace quernhold::internal::sqlite
