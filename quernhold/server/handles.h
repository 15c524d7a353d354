// Handles: what a client opens on a connection (a bucket, a queue, a
// database) or holds (a claimed job) goes into a numbered table of that
// connection, and later requests name it by its number. Numbers start at 1
// and are never given out twice on one connection; they mean nothing on
// another, and the tables end with the connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

// The records the tables hold; each is defined by the methods that fill it.
struct KVHandle;
struct JobsHandle;
struct HeldJob;
struct BlobsHandle;
struct SQLHandle;

template <class T>
class Handles {
 public:
  // Stores value under the next number and returns the number.
  std::uint64_t Add(std::shared_ptr<T> value) {
    std::lock_guard g(mu_);
    open_[++last_] = std::move(value);
    return last_;
  }
  // The value under n; ErrInvalidRequest "no handle %d is open on this
  // connection" when there is none.
  Result<std::shared_ptr<T>> Get(std::uint64_t n) const {
    std::lock_guard g(mu_);
    auto it = open_.find(n);
    if (it == open_.end()) return Fail(Errorf("%w: no handle %d is open on this connection", ErrInvalidRequest, n));
    return it->second;
  }
  // How many numbers the table holds now.
  std::size_t size() const {
    std::lock_guard g(mu_);
    return open_.size();
  }
  // Forgets n; a number that is not there changes nothing.
  void Remove(std::uint64_t n) {
    std::shared_ptr<T> gone;  // dropped outside the lock
    std::lock_guard g(mu_);
    auto it = open_.find(n);
    if (it == open_.end()) return;
    gone = std::move(it->second);
    open_.erase(it);
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, std::shared_ptr<T>> open_;
};

}  // namespace quernhold::server::detail
