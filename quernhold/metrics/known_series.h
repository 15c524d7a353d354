// The series ingest has already found or registered: canonical label text
// to series id and kind, so that a known series costs no identity read and
// no confirming dictionary lookup.
//
// A series' identity, label ids and kind never change while its row lives,
// so an entry stays true until the series is dropped or reclaimed. Both
// forget the series inside their write transaction, and ingest adds what a
// transaction found only after it committed, and only when no drop or
// reclaim has run since that transaction began (the epoch), so no entry ever
// names a series that is gone or a registration that was rolled back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quernhold::metrics {

class knownSeries {
 public:
  struct Entry {
    std::int64_t id = 0;
    bool counter = false;
  };
  struct Found {
    std::string text;  // the canonical label text
    Entry entry;
  };

  // At most this many bytes of label texts are kept; past it the cache
  // starts over.
  static constexpr std::size_t kMaxBytes = 16 << 20;

  std::optional<Entry> find(std::string_view text) const;
  // The epoch now; read inside a write transaction.
  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  // Adds what a committed transaction found, unless a series was forgotten
  // since epoch was read.
  void add(std::uint64_t epoch, std::vector<Found>& found);
  // Forgets a series, inside the write transaction that removes it.
  void forget(std::int64_t id);

  std::size_t size() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };

  mutable std::mutex mu_;
  std::atomic<std::uint64_t> epoch_{0};
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> by_text_;
  std::unordered_map<std::int64_t, std::string> by_id_;
  std::size_t bytes_ = 0;
};

}  // namespace quernhold::metrics
