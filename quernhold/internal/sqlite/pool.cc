#include "quernhold/internal/sqlite/pool.h"

#include <optional>

namespace quernhold::internal::sqlite {

Result<std::unique_ptr<Pool>> Pool::Open(std::string name, std::int64_t max_length, ConnectedHook connected,
                                         int max_open, int max_idle) {
  auto begin = BeginOf(name);
  if (!begin) return Fail(begin.error());
  Connector c{std::move(name), std::move(*begin), max_length, std::move(connected)};
  return std::unique_ptr<Pool>(new Pool(std::move(c), max_open < 1 ? 1 : max_open, max_idle < 0 ? 0 : max_idle));
}

Result<std::unique_ptr<Conn>> Pool::Pin(const Context& ctx) {
  // Declared before the lock, so that it unregisters after the lock is
  // released: its function takes the lock.
  // (Held in an optional: the callback's handle is built only when needed.)
  std::optional<ContextCallback> wake;
  bool armed = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ErrDBClosed);
    if (ctx.Done()) return Fail(ctx.Err());
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (open_ < max_open_) break;
    if (ctx.CanEnd() && !armed) {
      // First wait: arrange to be woken when ctx ends.
      armed = true;
      lock.unlock();
      wake.emplace(ctx.AfterEnd([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      }));
      lock.lock();
      continue;
    }
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto conn = Conn::Open(ctx, connector_);
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_one();
  }
  return conn;
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  std::unique_lock lock(mu_);
  // A connection left inside a transaction, or beyond what may stay idle,
  // is closed; so is one with the bounded functions, so that every
  // connection pinned has SQLite's own.
  if (closed_ || conn->InTransaction() || conn->bounded() || static_cast<int>(idle_.size()) >= max_idle_) {
    --open_;
    cv_.notify_one();
    lock.unlock();
    // The connection is dropped, not reused: nothing of a failed close
    // reaches the caller, who is done with it.
    (void)conn->Close();
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

void Pool::Discard(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  {
    std::lock_guard g(mu_);
    --open_;
    cv_.notify_one();
  }
  // Nothing of a failed close reaches the caller, who is done with it.
  (void)conn->Close();
}

Error Pool::Ping(const Context& ctx) {
  auto c = Pin(ctx);
  if (!c) return c.error();
  Put(std::move(*c));
  return {};
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  std::vector<Error> errs;
  for (auto& c : idle) errs.push_back(c->Close());
  return Join(errs);
}

int Pool::open_count() const {
  std::lock_guard g(mu_);
  return open_;
}

}  // namespace quernhold::internal::sqlite
