/*
 * Holds the open line writers, keyed by their own address, behind one mutex. Stop makes every
 * later Add fail, and Each calls its function on a copy of the current writers with the lock
 * released, so a writer may remove itself during the call.
 */
#include "quernhold/records/line_registry.h"

#include <vector>

namespace quernhold::records::detail {

bool LineRegistry::Add(std::shared_ptr<HandOver> w) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const HandOver* key = w.get();
  writers_.emplace(key, std::move(w));
  return true;
}

void LineRegistry::Remove(const HandOver* w) {
  // Declared before the lock so that it is destroyed after the lock is released, and a writer's
  // destructor never runs while mu_ is held.
  std::shared_ptr<HandOver> gone;  // dropped after the lock
  std::lock_guard lock(mu_);
  if (auto it = writers_.find(w); it != writers_.end()) {
    gone = std::move(it->second);
    writers_.erase(it);
  }
}

void LineRegistry::Stop() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool LineRegistry::stopped() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t LineRegistry::size() const {
  std::lock_guard lock(mu_);
  return writers_.size();
}

void LineRegistry::Each(FunctionRef<void(HandOver&)> op) {
  std::vector<std::shared_ptr<HandOver>> copy;
  {
    std::lock_guard lock(mu_);
    copy.reserve(writers_.size());
    for (auto& [key, w] : writers_) copy.push_back(w);
  }
  // The copied shared pointers keep each writer alive for its call even if it has been removed in
  // the meantime.
  for (auto& w : copy) op(*w);
}

}  // namespace quernhold::records::detail
