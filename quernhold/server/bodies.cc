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
  std::mutex mu;
  std::vector<std::string> free;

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
    s.reserve(size);
    return s;
  }

  void Give(std::string&& s) {
    if (s.capacity() < size) return;
    s.clear();
    std::lock_guard g(mu);
    if (free.size() < keep) free.push_back(std::move(s));
  }
};

Pool& Small() {
  static Pool* p = new Pool{kSmallBody, 1024, {}, {}};
  return *p;
}

Pool& Large() {
  static Pool* p = new Pool{kLargeBody, 256, {}, {}};
  return *p;
}

}  // namespace

Body TakeBody(std::uint32_t n) {
  Body b;
  if (n <= kSmallBody) {
    b.buf = Small().Take();
    b.pool = Body::Pool::Small;
  } else if (n <= kLargeBody) {
    b.buf = Large().Take();
    b.pool = Body::Pool::Large;
  }
  return b;
}

void GiveBody(Body&& body) {
  body.data = {};
  switch (body.pool) {
    case Body::Pool::Small: Small().Give(std::move(body.buf)); break;
    case Body::Pool::Large: Large().Give(std::move(body.buf)); break;
    case Body::Pool::None: break;
  }
  body.pool = Body::Pool::None;
}

std::size_t PooledBodies(Body::Pool pool) {
  Pool& p = pool == Body::Pool::Small ? Small() : Large();
  std::lock_guard g(p.mu);
  return pool == Body::Pool::None ? 0 : p.free.size();
}

}  // namespace quernhold::server::detail
