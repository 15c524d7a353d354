/*
 * Guards two maps, canonical label text to entry and id back to text, so that forget can remove by
 * id; one mutex covers both maps, the byte total and the epoch check in add.
 */
#include "quernhold/metrics/known_series.h"

namespace quernhold::metrics {

std::optional<knownSeries::Entry> knownSeries::find(std::string_view text) const {
  std::lock_guard lock(mu_);
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return std::nullopt;
  return it->second;
}

void knownSeries::add(std::uint64_t epoch, std::vector<Found>& found) {
  if (found.empty()) return;
  std::lock_guard lock(mu_);
  // A forget since the caller read the epoch drops the whole batch, since any of these entries
  // might name the forgotten series.
  if (epoch_.load(std::memory_order_acquire) != epoch) return;
  for (Found& f : found) {
    // Going over 16 MiB empties both maps before the insert rather than evicting single entries,
    // so the total stays within kMaxBytes.
    if (bytes_ + f.text.size() > kMaxBytes) {
      by_text_.clear();
      by_id_.clear();
      bytes_ = 0;
    }
    auto [it, added] = by_text_.try_emplace(f.text, f.entry);
    // An existing text keeps its first entry, and its bytes are not counted twice.
    if (!added) continue;
    bytes_ += f.text.size();
    by_id_[f.entry.id] = std::move(f.text);
  }
}

void knownSeries::forget(std::int64_t id) {
  std::lock_guard lock(mu_);
  // The epoch moves even when the id is not cached, because an add in flight may still hold it.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  bytes_ -= it->second.size();
  by_text_.erase(it->second);
  by_id_.erase(it);
}

std::size_t knownSeries::size() const {
  std::lock_guard lock(mu_);
  return by_text_.size();
}

}  // namespace quernhold::metrics
