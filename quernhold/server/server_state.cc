#include "quernhold/server/server_state.h"

#include <unistd.h>

#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/base/threads.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/session.h"
#include "quernhold/server/timer.h"
#include "quernhold/server/wire/frame_reader.h"

namespace quernhold::server::detail {

ServerState::ServerState(Store& store, Options options, std::string instance, std::string secret)
    : store_(&store),
      options_(std::move(options)),
      instance_(std::move(instance)),
      secret_(std::move(secret)),
      kv_(options_.KV),
      jobs_(options_.Jobs),
      blobs_(options_.Blobs),
      records_(options_.Records),
      metrics_(options_.Metrics),
      jobs_in_(options_.JobsIn),
      databases_(options_.SQL),
      quiet_since_(SteadyClock::now()) {
  log_ = options_.Logger.HasHandler() ? options_.Logger : store.Logger().With(LogAttr("engine", "server"));
}

std::string ServerState::Named() const {
  const std::string& v = options_.Version;
  if (v.empty() || v == "(devel)") return "this server";
  return "this server, " + v + ",";
}

// ---- Sessions ---------------------------------------------------------------

Result<std::shared_ptr<Session>> ServerState::Join(const Context& ctx, std::unique_ptr<Conn>& conn, bool remote) {
  std::lock_guard g(mu_);
  if (closing_) return Fail(errClosing);
  Session::Slot slot;
  if (remote) {
    // Remote peers handshake in slots of their own: they take an
    // authenticated slot only once they have shown a token.
    if (remote_ >= limits_.remoteSessions)
      return Fail(Errorf("%w: %d connections of its kind already", errTooManyConnections, remote_));
    if (handshaking_ >= limits_.remoteHandshakes)
      return Fail(Errorf("%w: %d connections of its kind already", errTooManyConnections, handshaking_));
    slot = Session::Slot::Handshake;
    handshaking_++;
  } else {
    if (local_ >= limits_.localSessions)
      return Fail(Errorf("%w: %d connections of its kind already", errTooManyConnections, local_));
    slot = Session::Slot::Local;
    local_++;
  }
  auto session = std::make_shared<Session>(*this, std::move(conn), remote, ctx);
  session->slot = slot;
  sessions_.insert(session);
  running_.Add();
  (void)comings_.Poke();  // a signal already queued says the same
  return session;
}

Error ServerState::Promote(Session& session) {
  std::lock_guard g(mu_);
  if (session.slot != Session::Slot::Handshake) return {};
  handshaking_--;
  if (remote_ >= limits_.remoteSessions) {
    session.slot = Session::Slot::None;
    return Errorf("%w: %d connections of its kind already", errTooManyConnections, remote_);
  }
  remote_++;
  session.slot = Session::Slot::Remote;
  return {};
}

void ServerState::Leave(Session& session) {
  std::shared_ptr<Session> gone;  // dropped outside the lock
  {
    std::lock_guard g(mu_);
    switch (session.slot) {
      case Session::Slot::Local: local_--; break;
      case Session::Slot::Remote: remote_--; break;
      case Session::Slot::Handshake: handshaking_--; break;
      case Session::Slot::None: break;
    }
    session.slot = Session::Slot::None;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->get() == &session) {
        gone = *it;
        sessions_.erase(it);
        break;
      }
    }
    if (sessions_.empty()) quiet_since_ = SteadyClock::now();
  }
  running_.Done();
  (void)comings_.Poke();
}

Error ServerState::Refuse(Conn& conn, const Error& why) {
  // Each refusal holds a thread and buffers for up to the handshake's time:
  // only so many at once; the rest are closed without a word.
  if (refusing_.fetch_add(1, std::memory_order_acq_rel) >= limits_.refusals) {
    refusing_.fetch_sub(1, std::memory_order_acq_rel);
    return UnlessClosed(conn.Close());
  }
  ScopeExit done([&] { refusing_.fetch_sub(1, std::memory_order_acq_rel); });
  Timer timer(limits_.handshake, [&conn] { (void)conn.Close(); });
  Error result;
  {
    wire::Reader reader(conn, limits_.maxBody);
    Result<wire::Header> h = reader.Header();
    std::string body;
    if (!h) {
      result = h.error();
    } else if (Result<std::string_view> b = reader.Body(body); !b) {
      result = b.error();
    } else {
      const char* code = Is(why, errTooManyConnections) ? "limit"
                         : Is(why, errForeignUser)      ? "unauthenticated"
                                                        : "unavailable";
      result = conn.Write(GoAwayFrame(code, why.Text()));
      if (!result) result = Linger(conn, limits_.linger);
    }
  }
  timer.Stop();
  (void)conn.Close();  // a connection the timer closed says so again; nothing to report
  return result;
}

std::vector<std::shared_ptr<Session>> ServerState::Sessions() {
  std::lock_guard g(mu_);
  return {sessions_.begin(), sessions_.end()};
}

// ---- Listeners --------------------------------------------------------------

bool ServerState::Track(const std::shared_ptr<Listener>& l) {
  std::lock_guard g(mu_);
  if (closing_) return false;
  listeners_.insert(l);
  return true;
}

void ServerState::Untrack(const std::shared_ptr<Listener>& l) {
  std::lock_guard g(mu_);
  listeners_.erase(l);
  (void)l->Close();  // a listener closed already by Close or the context says so; nothing to do
}

bool ServerState::IsClosing() {
  std::lock_guard g(mu_);
  return closing_;
}

Error ServerState::Serve(const Context& ctx, std::shared_ptr<Listener> listener) {
  // Held before anything that runs on the way out: the Server may go while
  // its accept loops end.
  auto self = shared_from_this();
  if (!Track(listener)) return errClosing;
  ScopeExit untrack([&] { Untrack(listener); });
  ContextCallback hook = ctx.AfterEnd([listener] { (void)listener->Close(); });
  const std::string addr = listener->Addr();
  if (addr.starts_with("tcp://") && !IsLoopbackEndpoint(addr))
    log_.Warn("plain tcp on an address other machines reach carries tokens and data in clear; use a tls endpoint",
              LogAttr("endpoint", addr));
  const bool remote = listener->Remote();
  for (;;) {
    Result<std::unique_ptr<Conn>> conn = listener->Accept();
    if (!conn) {
      const Error& err = conn.error();
      if (Is(err, ErrClosed) || IsClosing() || ctx.Done()) return {};
      return Errorf("server: accept on %s: %w", addr, err);
    }
    auto owned = std::make_shared<std::unique_ptr<Conn>>(std::move(*conn));
    Error spawned = SpawnDetached([self, ctx, owned, remote, addr] {
      if (Error err = self->ServeConn(ctx, std::move(*owned), remote))
        self->log_.Debug("connection ended", LogAttr("listener", addr), LogAttr("error", err));
    });
    if (spawned) log_.Debug("connection ended", LogAttr("listener", addr), LogAttr("error", spawned));
  }
}

Error ServerState::ServeConn(const Context& ctx, std::unique_ptr<Conn> conn, bool remote) {
  if (!remote) {
    // A local connection is an administrator's: only the server's own user.
    const uid_t own = ::geteuid();
    if (std::optional<uid_t> peer = conn->PeerUser(); peer && *peer != own) {
      const Error why = Errorf("%w: user %d, not the server's user %d", errForeignUser, std::int64_t{*peer},
                               std::int64_t{own});
      return quernhold::Join({why, Refuse(*conn, why)});
    }
  }
  Result<std::shared_ptr<Session>> session = Join(ctx, conn, remote);
  if (!session) return quernhold::Join({session.error(), Refuse(*conn, session.error())});
  Error err = (*session)->Serve();
  Leave(**session);
  return err;
}

Error ServerState::WaitIdle(const Context& ctx, Duration quiet) {
  for (;;) {
    std::size_t n;
    SteadyTime since;
    {
      std::lock_guard g(mu_);
      n = sessions_.size();
      since = quiet_since_;
    }
    const SteadyTime now = SteadyClock::now();
    SteadyTime until = now + quiet;
    if (n == 0) {
      until = since + quiet;
      if (until <= now) return {};
    }
    const WaitResult r = WaitAny({&comings_}, ctx, until);
    if (r.index == WaitResult::kContextEnded) return ctx.Err();
  }
}

Error ServerState::Close(const Context& ctx) {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard g(mu_);
    closing_ = true;
    listeners.assign(listeners_.begin(), listeners_.end());
    sessions.assign(sessions_.begin(), sessions_.end());
  }
  for (auto& l : listeners) (void)l->Close();  // its Serve loop ends and untracks it
  for (auto& s : sessions) s->GoAway();
  if (!running_.Wait(ctx)) return {};
  for (auto& s : sessions) s->Stop(errClosing);
  running_.Wait();
  return ctx.Err();
}

}  // namespace quernhold::server::detail
