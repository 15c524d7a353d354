// A pool of connections on one connector: opened on demand up to a limit,
// kept idle up to a limit, checked when given back (a connection still
// inside a transaction, or with the bounded functions, is closed, never
// reused): every connection pinned has SQLite's own functions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/conn.h"

namespace quernhold::internal::sqlite {

class Pool {
 public:
  // A pool for a file name or "file:" URI; fails when its `_txlock`
  // argument is not understood. No connection is opened yet.
  static Result<std::unique_ptr<Pool>> Open(std::string name, std::int64_t max_length, ConnectedHook connected,
                                            int max_open, int max_idle);

  // Pins a connection for exclusive use: an idle one (the last given back),
  // a new one while fewer than max_open are open, or waits for one under ctx.
  Result<std::unique_ptr<Conn>> Pin(const Context& ctx);
  // Gives a pinned connection back.
  void Put(std::unique_ptr<Conn> conn);
  // Closes a pinned connection, which no caller is to use again, and frees
  // its place for a new one.
  void Discard(std::unique_ptr<Conn> conn);
  // Opens (or finds) one connection and gives it back.
  Error Ping(const Context& ctx);
  // Closes the idle connections; connections given back later are closed.
  Error Close();

  // Connections open now (pinned or idle).
  int open_count() const;

 private:
  Pool(Connector connector, int max_open, int max_idle) noexcept
      : connector_(std::move(connector)), max_open_(max_open), max_idle_(max_idle) {}

  Connector connector_;
  const int max_open_;
  const int max_idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace quernhold::internal::sqlite
