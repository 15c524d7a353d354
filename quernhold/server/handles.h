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

// A table as the place keeper of one open or claim (below).
class HandlePlaces {
 public:
  // Gives back a place kept by Keep that no value took.
  virtual void GiveBack() = 0;

 protected:
  ~HandlePlaces() = default;
};

// An open or a claim keeps a place in its table before its handler runs, and
// the value it adds takes that place: so calls of one connection that run at
// once never take the table past its bound, though each checks the bound
// before it opens and adds only after.
template <class T>
class Handles final : public HandlePlaces {
 public:
  // Keeps a place for one value, unless the values held and the places kept
  // reach bound: then false, and held is their count.
  bool Keep(std::int64_t bound, std::int64_t& held) {
    std::lock_guard g(mu_);
    held = static_cast<std::int64_t>(open_.size()) + kept_;
    if (held >= bound) return false;
    kept_++;
    return true;
  }
  void GiveBack() override {
    std::lock_guard g(mu_);
    if (kept_ > 0) kept_--;
  }
  // Stores value under the next number and returns the number; in a place
  // kept for it when kept is set.
  std::uint64_t Add(std::shared_ptr<T> value, bool kept = false) {
    std::lock_guard g(mu_);
    if (kept && kept_ > 0) kept_--;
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
  std::int64_t kept_ = 0;  // places kept for values not added yet
  std::map<std::uint64_t, std::shared_ptr<T>> open_;
};

}  // namespace quernhold::server::detail
