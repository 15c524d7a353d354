/*
 * Caches parsed repeats as a least-recently-used list under one mutex. index_ maps each text to
 * its list node, and a hit moves that node to the front. A miss parses without the lock, checks
 * again, inserts at the front and evicts from the back.
 */
#include "quernhold/jobs/repeat_cache.h"

namespace quernhold::jobs {

Result<Repeat> RepeatCache::Of(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
  }
  // Parsed outside the lock: a cron text's first search reads the calendar.
  auto parsed = ParseRepeat(text);
  if (!parsed) return parsed;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(text); it != index_.end()) return it->second->second;  // parsed meanwhile
  order_.emplace_front(std::string(text), *parsed);
  index_.emplace(order_.front().first, order_.begin());
  // Capacity is at least one, so the entry just added at the front is never the one evicted.
  while (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  return parsed;
}

std::size_t RepeatCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace quernhold::jobs
