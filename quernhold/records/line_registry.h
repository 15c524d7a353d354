// The registry of open line writers, and what a flush of the record queue
// asks of each of them. The queue's flushes own the registry; line writers
// implement HandOver and register themselves while they are open.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "quernhold/base/function_ref.h"

namespace quernhold::records::detail {

// What a flush calls on every registered line writer, outside the
// registry's lock. The records a writer hands over go into the queue like
// any other (State::Enqueue), which never waits.
class HandOver {
 public:
  virtual ~HandOver() = default;
  // The periodic and explicit flushes: hands over a pending record that has
  // waited one whole flush without a new line; otherwise marks it waited.
  virtual void HandOverIdle() = 0;
  // The final flush: hands over the unfinished line and the pending record,
  // closes the writer and removes it from the registry.
  virtual void HandOverAll() = 0;
};

class LineRegistry {
 public:
  // Registers w; false (nothing registered) once the registry is stopped.
  bool Add(std::shared_ptr<HandOver> w);
  // Removes w; nothing when it is not registered.
  void Remove(const HandOver* w);
  // From now on Add refuses: the store is closing.
  void Stop();
  bool stopped() const;
  // Applies op to every writer registered now, in no particular order, with
  // the lock released: a writer may remove itself meanwhile.
  void Each(FunctionRef<void(HandOver&)> op);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<const HandOver*, std::shared_ptr<HandOver>> writers_;
  bool closed_ = false;
};

}  // namespace quernhold::records::detail
