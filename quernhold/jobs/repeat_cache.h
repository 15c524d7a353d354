// Parsed repeats by their kept text, so that settling a repeating job does
// not parse its text again. Texts come from clients, so the cache is bounded:
// past its capacity the entry used least recently goes, and a miss only
// costs a parse.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quernhold/base/errors.h"
#include "quernhold/jobs/repeat.h"

namespace quernhold::jobs {

class RepeatCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit RepeatCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  RepeatCache(const RepeatCache&) = delete;
  RepeatCache& operator=(const RepeatCache&) = delete;

  // The Repeat of a kept text: cached, or parsed now (and cached when it
  // parses). A text that fails is parsed again at each use.
  Result<Repeat> Of(std::string_view text);

  std::size_t size() const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<std::pair<std::string, Repeat>>;  // most recent first

  const std::size_t capacity_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator, StringHash, std::equal_to<>> index_;
};

}  // namespace quernhold::jobs
