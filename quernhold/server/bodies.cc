#include "quernhold/server/bodies.h"

#include <mutex>
#include <vector>

namespace quernhold::server::detail {
namespace {

// A bounded free list: a pool keeps at most `keep` buffers; the rest are let
// go, as a pool may do at any time.
struct Pool {
  std::size_t size;
  std::size_t keep;
  bool grows;
  std::mutex mu;
  std::vector<std::string> free;

  // A pooled buffer, or a new one: of the pool's size, or empty where the
  // pool grows its buffers (the reader then grows it as bytes arrive).
  std::string Take() {
    {
      std::lock_guard g(mu);
      if (!free.empty()) {
        std::string s = std::move(free.back());
        free.pop_back();
        return s;
      }
    }
    std::string s;
    if (!grows) s.reserve(size);
    return s;
  }

  // A buffer smaller than the pool's size is dropped, or, where the pool
  // grows them, given the full size while the pool has room for it.
  void Give(std::string&& s) {
    s.clear();
    if (s.capacity() < size) {
      if (!grows) return;
      {
        std::lock_guard g(mu);
        if (free.size() >= keep) return;
      }
      std::string().swap(s);
      s.reserve(size);
    }
    std::lock_guard g(mu);
    if (free.size() < keep) free.push_back(std::move(s));
  }
};

Pool& Small() {
  static Pool* p = new Pool{kSmallBody, 1024, false, {}, {}};
  return *p;
}

Pool& Large() {
  static Pool* p = new Pool{kLargeBody, 256, false, {}, {}};
  return *p;
}

Pool& Huge() {
  static Pool* p = new Pool{kHugeBody, kHugeKeep, true, {}, {}};
  return *p;
}

Pool* PoolOf(Body::Pool pool) {
  switch (pool) {
    case Body::Pool::Small: return &Small();
    case Body::Pool::Large: return &Large();
    case Body::Pool::Huge: return &Huge();
    case Body::Pool::None: break;
  }
  return nullptr;
}

}  // namespace

Body TakeBody(std::uint32_t n) {
  Body b;
  if (n <= kSmallBody) {
    b.pool = Body::Pool::Small;
  } else if (n <= kLargeBody) {
    b.pool = Body::Pool::Large;
  } else if (n <= kHugeBody) {
    b.pool = Body::Pool::Huge;
  }
  if (Pool* p = PoolOf(b.pool)) b.buf = p->Take();
  return b;
}

void GiveBody(Body&& body) {
  body.data = {};
  if (Pool* p = PoolOf(body.pool)) p->Give(std::move(body.buf));
  body.pool = Body::Pool::None;
}

std::size_t PooledBodies(Body::Pool pool) {
  Pool* p = PoolOf(pool);
  if (!p) return 0;
  std::lock_guard g(p->mu);
  return p->free.size();
}

}  // namespace quernhold::server::detail
