#include "quernhold/internal/sqlite/reader_slots.h"

#include <thread>

#include "quernhold/internal/sqlite/statement_cache.h"

namespace quernhold::internal::sqlite {

// What WaitAny watches for one parked reader: ready when a slot can be
// taken, and then holding the slot it took.
class ReaderSlots::Taker final : public Waitable {
 public:
  Taker(ReaderSlots& s, bool bounded) noexcept : s_(s), bounded_(bounded) {}
  bool Arm(WakeNode& node) override { return s_.Arm(node); }
  void Disarm(WakeNode& node) override { s_.Disarm(node); }
  bool Take() override {
    got = s_.TryTake(bounded_);
    return got != nullptr;
  }

  Slot* got = nullptr;

 private:
  ReaderSlots& s_;
  bool bounded_;
};

ReaderSlots::ReaderSlots(std::int64_t n) : slots_(static_cast<std::size_t>(n)) {
  // Every slot idle, none with a connection yet.
  for (std::size_t i = 0; i < slots_.size(); i++) Give(&slots_[i]);
}

ReaderSlots::~ReaderSlots() = default;

ReaderSlots::Slot* ReaderSlots::TryPop(std::atomic<std::uint64_t>& head) noexcept {
  std::uint64_t h = head.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t top = h & kIndex;
    if (top == 0) return nullptr;
    Slot* s = &slots_[top - 1];
    // A stale `next` (the slot was taken and given back meanwhile) comes
    // with a head whose change count moved on, so the exchange fails.
    const std::uint64_t next = s->next.load(std::memory_order_relaxed);
    if (head.compare_exchange_weak(h, (((h >> 32) + 1) << 32) | next, std::memory_order_acquire,
                                   std::memory_order_acquire))
      return s;
  }
}

ReaderSlots::Slot* ReaderSlots::TryTake(bool bounded) noexcept {
  if (Slot* s = TryPop(heads_[bounded ? 1 : 0].head)) return s;
  return TryPop(heads_[bounded ? 0 : 1].head);
}

bool ReaderSlots::AnyIdle() const noexcept {
  return (heads_[0].head.load(std::memory_order_seq_cst) & kIndex) != 0 ||
         (heads_[1].head.load(std::memory_order_seq_cst) & kIndex) != 0;
}

Result<ReaderSlots::Slot*> ReaderSlots::Take(const Context& ctx, int yields, bool bounded) {
  Slot* s = TryTake(bounded);
  for (int i = 0; s == nullptr && i < yields; ++i) {
    std::this_thread::yield();
    s = TryTake(bounded);
  }
  if (s != nullptr) return s;
  if (ctx.Done()) return Fail(ctx.Err());
  Taker t(*this, bounded);
  const WaitResult r = WaitAny({&t}, ctx);
  if (!r.ready()) return Fail(ctx.Err());
  return t.got;
}

void ReaderSlots::Give(Slot* s) noexcept {
  const std::uint64_t index = static_cast<std::uint64_t>(s - slots_.data()) + 1;
  std::atomic<std::uint64_t>& head = heads_[s->conn && s->conn->bounded() ? 1 : 0].head;
  std::uint64_t h = head.load(std::memory_order_relaxed);
  do {
    s->next.store(h & kIndex, std::memory_order_relaxed);
  } while (!head.compare_exchange_weak(h, (((h >> 32) + 1) << 32) | index, std::memory_order_seq_cst,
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
  if (AnyIdle()) {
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
  if (AnyIdle() && waiters_.WakeOne())
    parked_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<ReaderSlots::Slot*> ReaderSlots::TakeIdle() noexcept {
  std::vector<Slot*> idle;
  for (Head& stack : heads_) {
    std::uint64_t h = stack.head.load(std::memory_order_acquire);
    while (!stack.head.compare_exchange_weak(h, ((h >> 32) + 1) << 32, std::memory_order_acquire,
                                             std::memory_order_acquire)) {
    }
    for (std::uint64_t i = h & kIndex; i != 0; i = slots_[i - 1].next.load(std::memory_order_relaxed))
      idle.push_back(&slots_[i - 1]);
  }
  return idle;
}

}  // namespace quernhold::internal::sqlite
