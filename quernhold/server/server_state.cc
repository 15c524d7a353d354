#include "quernhold/server/server_state.h"

#include <unistd.h>

#include <iterator>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/base/threads.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/session.h"
#include "quernhold/server/timer.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

// How many of the oldest handshakes a new connection looks through for a
// silent one to take the place of.
constexpr int kSilentLooks = 32;

}  // namespace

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

// ---- Descriptors ------------------------------------------------------------

Error ServerState::RoomForDescriptors(std::int64_t n, bool remote) {
  return descriptors_.Room(n, remote ? limits_.descriptorReserve : limits_.descriptorReserve / 4);
}

Result<Descriptors::Hold> ServerState::HoldDescriptors(std::int64_t n, bool remote) {
  return descriptors_.Take(n, remote ? limits_.descriptorReserve : limits_.descriptorReserve / 4);
}

// ---- Sessions ---------------------------------------------------------------

Error ServerState::Join(const std::shared_ptr<Session>& session) {
  const bool remote = session->remote();
  std::shared_ptr<Session> displaced;  // stopped outside the lock
  {
    std::lock_guard g(mu_);
    if (closing_) return errClosing;
    const std::int64_t proven = remote ? remote_ : local_;
    if (proven >= (remote ? limits_.remoteSessions : limits_.localSessions))
      return Errorf("%w: %d connections of its kind already", errTooManyConnections, proven);
    // Peers handshake in slots of their own and take a session's slot only
    // once their HELLO has proven them. They stand in the order their
    // connections arrived (a thread that runs late does not make its
    // connection younger), and at the bound the oldest handshake gives way:
    // peers that never prove themselves cannot keep out one that does so
    // promptly.
    std::list<Session*>& waiting = handshakes_[remote ? 1 : 0];
    auto at = waiting.end();
    while (at != waiting.begin() && (*std::prev(at))->arrival > session->arrival) --at;
    session->slot = Session::Slot::Handshake;
    session->handshaking = waiting.insert(at, session.get());
    if (static_cast<std::int64_t>(waiting.size()) > (remote ? limits_.remoteHandshakes : limits_.localHandshakes)) {
      // The oldest that has sent nothing yet gives way; failing that, the
      // one stalled longest in its TLS handshake, which is no more proven.
      // One whose bytes wait to be read, or that the server is answering,
      // is only slower to be heard than its peers, so it goes only when
      // all of the oldest have spoken.
      auto gives_way = waiting.end();
      std::optional<SteadyTime> longest;
      int looked = 0;
      for (auto it = waiting.begin(); it != waiting.end() && looked < kSilentLooks; ++it, ++looked) {
        if (!(*it)->conn().Spoke()) {
          gives_way = it;
          break;
        }
        const std::optional<SteadyTime> since = (*it)->conn().Stalled();
        if (since && (!longest || *since < *longest)) {
          gives_way = it;
          longest = since;
        }
      }
      if (gives_way == waiting.end()) gives_way = waiting.begin();
      Session* s = *gives_way;
      waiting.erase(gives_way);
      s->slot = Session::Slot::Displaced;
      // The one joining, older than every other, goes without a word.
      if (s == session.get()) return errDisplaced;
      displaced = s->shared_from_this();
    }
    sessions_.insert(session);
    running_.Add();
  }
  (void)comings_.Poke();  // a signal already queued says the same
  if (displaced) displaced->Stop(errDisplaced);
  return {};
}

Error ServerState::Promote(Session& session) {
  std::lock_guard g(mu_);
  if (session.slot == Session::Slot::Displaced) return errDisplaced;
  if (session.slot != Session::Slot::Handshake) return {};
  const bool remote = session.remote();
  handshakes_[remote ? 1 : 0].erase(session.handshaking);
  std::int64_t& proven = remote ? remote_ : local_;
  if (proven >= (remote ? limits_.remoteSessions : limits_.localSessions)) {
    session.slot = Session::Slot::None;
    return Errorf("%w: %d connections of its kind already", errTooManyConnections, proven);
  }
  proven++;
  session.slot = remote ? Session::Slot::Remote : Session::Slot::Local;
  return {};
}

void ServerState::Leave(Session& session) {
  std::shared_ptr<Session> gone;  // dropped outside the lock
  {
    std::lock_guard g(mu_);
    switch (session.slot) {
      case Session::Slot::Local: local_--; break;
      case Session::Slot::Remote: remote_--; break;
      case Session::Slot::Handshake: handshakes_[session.remote() ? 1 : 0].erase(session.handshaking); break;
      case Session::Slot::Displaced:
      case Session::Slot::None: break;
    }
    session.slot = Session::Slot::None;
    if (auto it = sessions_.find(session.shared_from_this()); it != sessions_.end()) {
      gone = *it;
      sessions_.erase(it);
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
      const char* code = Is(why, errTooManyConnections) || Is(why, ErrResourceLimit) ? "limit"
                         : Is(why, errForeignUser)                                     ? "unauthenticated"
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
    const std::uint64_t arrival = NextArrival();
    Error spawned = SpawnDetached([self, ctx, owned, remote, addr, arrival] {
      if (Error err = self->ServeConn(ctx, std::move(*owned), remote, arrival))
        self->log_.Debug("connection ended", LogAttr("listener", addr), LogAttr("error", err));
    });
    if (spawned) log_.Debug("connection ended", LogAttr("listener", addr), LogAttr("error", spawned));
  }
}

Error ServerState::ServeConn(const Context& ctx, std::unique_ptr<Conn> conn, bool remote) {
  return ServeConn(ctx, std::move(conn), remote, NextArrival());
}

Error ServerState::ServeConn(const Context& ctx, std::unique_ptr<Conn> conn, bool remote, std::uint64_t arrival) {
  if (!remote) {
    // A local connection is an administrator's: only the server's own user.
    const uid_t own = ::geteuid();
    if (std::optional<uid_t> peer = conn->PeerUser(); peer && *peer != own) {
      const Error why = Errorf("%w: user %d, not the server's user %d", errForeignUser, std::int64_t{*peer},
                               std::int64_t{own});
      return quernhold::Join({why, Refuse(*conn, why)});
    }
  }
  // The connection's own descriptor counts while it is served; past the
  // reserve it is refused.
  Result<Descriptors::Hold> held = HoldDescriptors(1, remote);
  if (!held) return quernhold::Join({held.error(), Refuse(*conn, held.error())});
  // Built before the server's lock is taken: many connections arrive at
  // once, and the lock is held only to count and place them.
  auto session = std::make_shared<Session>(*this, std::move(conn), remote, ctx);
  session->arrival = arrival;
  if (Error err = Join(session)) {
    if (Is(err, errDisplaced)) return err;  // its connection closes with the session
    return quernhold::Join({err, Refuse(session->conn(), err)});
  }
  Error err = session->Serve();
  Leave(*session);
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
