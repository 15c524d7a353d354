// The connection: the handshake, the receive thread that sorts frames to
// their streams, and the opening of streams.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/threads.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/client/client_test_util.h"
#include "quernhold/server/internal/client/conn_state.h"
#include "quernhold/server/internal/client/frames.h"
#include "quernhold/server/wire/message_errors.h"

namespace quernhold::server::internal::client {

using detail::ConnState;
using detail::Entry;
using detail::StreamState;

const quernhold::Error ErrSilent = Sentinel(quernhold::Error::New("the server sent nothing"));

namespace detail {

namespace {

// How long the receive thread stays back after a caller's turn before it
// reads again itself: callers that call one after another read their own
// answers, and a frame nobody waits for is still read within twice this.
constexpr auto kLinger = std::chrono::milliseconds(10);

// A byte stream read without waiting: 0 bytes when it has none now.
class ReadingNow final : public quernhold::Reader {
 public:
  explicit ReadingNow(ByteStream& s) noexcept : s_(s) {}
  Result<std::size_t> Read(std::span<char> buf) override { return s_.ReadNow(buf); }

 private:
  ByteStream& s_;
};

}  // namespace

ConnState::ConnState(std::unique_ptr<ByteStream> stream, std::int64_t window_bytes)
    : conn(std::move(stream)),
      writer(*conn, kWriterBound),
      reader(*conn, kHandshakeMaxBody),
      window(window_bytes),
      poll_fd(conn->PollDescriptor()) {
  if (poll_fd >= 0) waker = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ConnState::~ConnState() {
  (void)Close(); /* an unused connection's close has no one to report to */
  if (waker >= 0) ::close(waker);
}

quernhold::Error ConnState::StartReceiving() {
  // A small stack: the thread runs no deep code, and a thousand idle
  // connections must stay cheap. Close waits for `exited`, its last act.
  if (quernhold::Error err = SpawnDetached([this] { Receive(); }))
    return Errorf("client: start the receive thread: %w", err);
  std::lock_guard g(close_mu);
  receiving = true;
  return {};
}

void ConnState::RaiseWaker() noexcept {
  const std::uint64_t one = 1;
  if (waker >= 0) (void)!::write(waker, &one, sizeof one);
}

void ConnState::Receive() {
  if (!TakesTurns()) {
    ReceiveAlone();
    exited.Fire();
    return;
  }
  quernhold::Error err;
  std::unique_lock g(turn_mu);
  std::uint64_t seen = caller_turns;
  while (!over.load(std::memory_order_acquire)) {
    const bool needed = receiver_wanted || stopping;
    if (turn_held || (!needed && (!wanting.empty() || caller_turns != seen))) {
      // Callers are reading (or were a moment ago): stay back.
      seen = caller_turns;
      turn_cv.wait_for(g, kLinger);
      continue;
    }
    turn_held = receiver_holds = true;
    receiver_wanted = false;
    g.unlock();
    Result<Round> r = ReadRound(true, false);
    g.lock();
    turn_held = receiver_holds = false;
    if (!r) {
      err = r.error();
      break;
    }
    if (!wanting.empty() && !receiver_wanted) wanting.front()->ready.Poke();
    seen = caller_turns;
  }
  g.unlock();
  if (err) End(err);
  exited.Fire();
}

void ConnState::Sorting::Wake() {
  for (const std::shared_ptr<StreamState>& s : woken) s->ready.Poke();
  woken.clear();
}

Result<ConnState::Round> ConnState::ReadRound(bool receiver, bool block) {
  Sorting sorting;
  auto wake = [&sorting] { sorting.Wake(); };
  const std::size_t wanted = reader.Wanted();
  if (reader.Buffered() < wanted) {
    if (wanted > wire::kReadBuffer && reader.Buffered() >= wire::kHeaderSize) {
      if (!receiver && !block) return Round::Large;
    } else if (block) {
      Result<std::size_t> n = reader.ReadMore(*conn);
      if (!n) return Fail(n.error());
    } else {
      pollfd p[2] = {{poll_fd, POLLIN, 0}, {waker, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) return Round::Woken;
        return Fail(Errorf("read: %w", quernhold::internal::files::SyscallError("poll", errno)));
      }
      if (p[1].revents != 0) {
        std::uint64_t count;
        (void)!::read(waker, &count, sizeof count);
        std::lock_guard g(turn_mu);
        waker_raised = false;
      }
      if (p[0].revents == 0) return Round::Woken;
      ReadingNow now(*conn);
      Result<std::size_t> n = reader.ReadMore(now);
      if (!n) return Fail(n.error());
    }
  }
  for (bool waited = false;;) {
    const std::size_t next = reader.Wanted();
    if (reader.Buffered() < next) {
      // A frame larger than the buffer is read with reads that wait for
      // its bytes: by the receive thread, or a caller that waits anyway.
      if (!(receiver || block) || next <= wire::kReadBuffer || reader.Buffered() < wire::kHeaderSize) break;
      // A caller waits for one such frame a turn: its stream may hold what
      // it waits for, and the bodies it would read on ahead of its consumer
      // pile up as memory taken and given back a window at a time.
      if (!receiver && waited) break;
      waited = true;
      wake();
    }
    Result<wire::Header> h = reader.Header();
    if (!h) {
      wake();
      return Fail(h.error());
    }
    std::string body;
    if (Result<std::string_view> b = reader.Body(body); !b) {
      wake();
      return Fail(b.error());
    }
    if (quernhold::Error err = Dispatch(*h, std::move(body), sorting)) {
      wake();
      return Fail(err);
    }
  }
  wake();
  return Round::Read;
}

quernhold::Error ConnState::Lead(StreamState& s, const Context& ctx) {
  // A caller whose context cannot end reads with a read that waits, as a
  // bare socket would; any other polls the stream and the waker, which its
  // context's end raises.
  const bool block = !ctx.CanEnd();
  ContextCallback hook;
  if (!block) hook = ctx.AfterEnd([this] { RaiseWaker(); });
  for (;;) {
    {
      std::lock_guard g(s.mu);
      if (!s.frames.empty()) return {};
    }
    if (!block && ctx.Done()) return ctx.Err();
    Result<Round> r = ReadRound(false, block);
    if (!r) {
      // Every open stream gets the reason, this one too.
      End(r.error());
      return {};
    }
    if (*r == Round::Large) {
      std::lock_guard g(turn_mu);
      receiver_wanted = true;
      return {};
    }
  }
}

bool ConnState::TakeTurn(StreamState& s) {
  std::lock_guard g(turn_mu);
  if (!turn_held && !receiver_wanted && !stopping) {
    turn_held = true;
    return true;
  }
  if (std::find(wanting.begin(), wanting.end(), &s) == wanting.end()) wanting.push_back(&s);
  if (receiver_holds && !waker_raised) {
    // The receive thread waits on the stream: make it look up and give way.
    waker_raised = true;
    RaiseWaker();
  }
  return false;
}

void ConnState::GiveTurn() {
  std::lock_guard g(turn_mu);
  turn_held = false;
  caller_turns++;
  if (receiver_wanted || stopping) {
    turn_cv.notify_all();
  } else if (!wanting.empty()) {
    wanting.front()->ready.Poke();
  }
}

void ConnState::Unwant(StreamState& s, bool leaving) {
  std::lock_guard g(turn_mu);
  std::erase(wanting, &s);
  if (leaving && !turn_held && !receiver_wanted && !wanting.empty()) wanting.front()->ready.Poke();
}

void ConnState::Nudge() {
  if (!TakesTurns()) return;
  std::lock_guard g(turn_mu);
  receiver_wanted = true;
  if (!turn_held) turn_cv.notify_all();
}

void ConnState::ReceiveAlone() {
  quernhold::Error err;
  // Streams given frames whose readers are not woken yet: every frame one
  // read brought is queued first, so a reader wakes once for all of them.
  Sorting sorting;
  auto wake = [&sorting] { sorting.Wake(); };
  for (;;) {
    if (reader.Buffered() < wire::kHeaderSize) wake();
    Result<wire::Header> h = reader.Header();
    if (!h) {
      err = h.error();
      break;
    }
    if (reader.Buffered() < h->Length) wake();  // the body needs a read
    std::string body;
    if (Result<std::string_view> b = reader.Body(body); !b) {
      err = b.error();
      break;
    }
    if ((err = Dispatch(*h, std::move(body), sorting))) break;
  }
  wake();
  End(err);
}

quernhold::Error ConnState::Dispatch(const wire::Header& h, std::string body, Sorting& sorting) {
  heard.fetch_add(1, std::memory_order_relaxed);
  switch (h.Kind) {
    case wire::Kind::Response:
    case wire::Kind::Data:
      Deliver(h, std::move(body), sorting);
      return {};
    case wire::Kind::Credit:
      Grant(h, body);
      return {};
    case wire::Kind::Ping: {
      std::string pong;
      wire::AppendFrame(pong, {.Kind = wire::Kind::Pong}, body);
      return writer.Post(pong);
    }
    case wire::Kind::Pong:
      return {};
    case wire::Kind::GoAway: {
      wire::GoAway g;
      if (quernhold::Error err = wire::SkipUnknown(g.Decode(body))) return err;
      std::lock_guard lock(mu);
      go_away = std::move(g);
      return {};
    }
    default:
      return Errorf("client: a %s from the server", wire::String(h.Kind));
  }
}

void ConnState::Deliver(const wire::Header& h, std::string body, Sorting& sorting) {
  const bool end = (h.Flags & wire::kEnd) != 0;
  std::vector<std::shared_ptr<StreamState>>& woken = sorting.woken;
  if (!end && sorting.last && h.Stream == sorting.last_id) {
    // Another frame of the stream the last one went to, which only its END
    // (sorted by this thread) removes from the open streams, or the
    // connection's end, whose error the stream's reader meets first.
    StreamState& s = *sorting.last;
    s.Queue(Entry{.header = h, .body = std::move(body), .err = {}}, false);
    if (woken.empty() || woken.back().get() != &s) woken.push_back(sorting.last);
    return;
  }
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard g(mu);
    auto it = streams.find(h.Stream);
    if (it == streams.end()) return;  // no open stream: dropped
    s = it->second;
    if (end) streams.erase(it);
  }
  if (end) {
    if (sorting.last_id == h.Stream) sorting.last.reset();
    if (s->sends) s->EndUpload(FrameError(h, body));
  } else {
    sorting.last_id = h.Stream;
    sorting.last = s;
  }
  s->Queue(Entry{.header = h, .body = std::move(body), .err = {}}, false);
  if (woken.empty() || woken.back() != s) woken.push_back(std::move(s));
}

void ConnState::Grant(const wire::Header& h, std::string_view body) {
  const std::uint32_t n = wire::Granted(body);
  if (h.Stream == 0) {
    credit->Grant(n);
    return;
  }
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard g(mu);
    auto it = streams.find(h.Stream);
    if (it == streams.end()) return;
    s = it->second;
  }
  if (s->sends) s->sends->Grant(n);
}

void ConnState::End(const quernhold::Error& cause) {
  const quernhold::Error err = Errorf("client: the connection ended: %w", cause);
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> open;
  {
    std::lock_guard g(mu);
    if (ended) return;
    ended = err;
    open.swap(streams);
  }
  for (auto& [id, s] : open) {
    if (s->sends) s->EndUpload(err);
    s->Queue(Entry{.header = {}, .body = {}, .err = err});
  }
  credit->End(err);
  writer.Stop(err);
  over.store(true, std::memory_order_release);
  {
    std::lock_guard g(turn_mu);
    turn_cv.notify_all();
  }
  RaiseWaker();
  read.Fire();
}

quernhold::Error ConnState::Close() {
  StopWatch();
  bool shut;
  {
    std::lock_guard g(watch_mu);
    shut = silenced;
  }
  std::lock_guard g(close_mu);
  if (closed) return close_err;
  closed = true;
  close_err = conn->Close();
  // The watch shut the stream when it ended the connection: closing it
  // again says so, which is no failure of this close.
  if (shut) close_err = {};
  if (receiving) {
    {
      std::lock_guard t(turn_mu);
      stopping = true;
      turn_cv.notify_all();
    }
    RaiseWaker();
    exited.Wait();
  }
  return close_err;
}

void ConnState::Watch(Duration within) {
  WatchTimer dropped[2];  // dropped after the lock: a look running now waits for it, then arms nothing
  std::lock_guard g(watch_mu);
  if (watch_stopped) return;
  const bool armed = watch_within > Duration(0);
  watch_within = std::max(within, Duration(0));
  if (watch_within == Duration(0)) {
    dropped[0] = std::move(watch[0]);
    dropped[1] = std::move(watch[1]);
    return;
  }
  watch_heard = heard.load(std::memory_order_relaxed);
  watch_since = SteadyClock::now();
  watch_pinged = false;
  if (!armed) ArmLook();
}

void ConnState::ArmLook() {
  // The other timer's look has run (it armed the one running now, if any).
  watch_slot ^= 1;
  WatchTimer& t = watch[watch_slot];
  auto [ctx, cancel] = WithTimeout(Context::Background(), watch_within / 10);
  t.callback = ctx.AfterEnd([this] { Look(); });
  t.cancel = std::move(cancel);
}

void ConnState::Look() {
  std::unique_lock g(watch_mu);
  if (watch_stopped || watch_within == Duration(0) || over.load(std::memory_order_acquire)) return;
  const SteadyTime now = SteadyClock::now();
  const std::uint64_t h = heard.load(std::memory_order_relaxed);
  if (h != watch_heard) {
    watch_heard = h;
    watch_since = now;
    watch_pinged = false;
  } else if (now - watch_since + watch_within / 10 >= watch_within) {
    // Heard last before the look before watch_since: silent for `within`,
    // give or take a tenth of it, and never longer.
    const Duration within = watch_within;
    watch_stopped = silenced = true;
    g.unlock();
    End(Errorf("%w for %s, not even a PONG", ErrSilent, DurationString(within)));
    // A caller may wait in a read of the stream itself: shutting the stream
    // wakes it (the connection's end is its answer).
    (void)conn->Close();  // Close reports nothing of it
    return;
  } else if (!watch_pinged) {
    watch_pinged = true;
    std::string ping;
    wire::AppendFrame(ping, {.Kind = wire::Kind::Ping}, std::string(8, '\0'));
    // A failed post means the connection has ended: the next look sees it.
    (void)writer.Post(ping);
  }
  ArmLook();
}

void ConnState::StopWatch() {
  WatchTimer dropped[2];  // dropped after the lock: a look running now waits for it, then arms nothing
  std::lock_guard g(watch_mu);
  watch_stopped = true;
  dropped[0] = std::move(watch[0]);
  dropped[1] = std::move(watch[1]);
}

quernhold::Error ConnState::SendFrame(const wire::Header& h, std::string_view body) {
  // The header alone is built (12 bytes, held in the string itself); the
  // body goes out from the caller's buffer.
  wire::Header with = h;
  with.Length = static_cast<std::uint32_t>(body.size());
  std::string head;
  wire::AppendHeader(head, with);
  const std::string_view parts[] = {head, body};
  return writer.SendParts(parts);
}

}  // namespace detail

// ---- the handshake

Result<Conn> New(const Context& ctx, std::unique_ptr<ByteStream> stream, wire::Hello hello) {
  if (hello.Protocol == 0) hello.Protocol = 1;
  if (hello.Client.empty()) hello.Client = "quernhold-go-test";
  const std::int64_t window = hello.Window != 0 ? hello.Window : kDefaultWindow;
  auto state = std::make_shared<ConnState>(std::move(stream), window);

  // The wait for WELCOME ends with the caller's context: closing the stream
  // makes the blocked read (or write) return.
  std::atomic<bool> interrupted{false};
  ByteStream* raw = state->conn.get();
  ContextCallback hook = ctx.AfterEnd([raw, &interrupted] {
    interrupted.store(true, std::memory_order_release);
    (void)raw->Close();  // the handshake reports the context's end instead
  });

  std::string body;
  hello.Append(body);
  const quernhold::Error write_err = state->SendFrame({.Kind = wire::Kind::Hello}, body);

  quernhold::Error err = [&]() -> quernhold::Error {
    Result<wire::Header> h = state->reader.Header();
    if (!h) return h.error();
    std::string welcome;
    if (h->Kind == wire::Kind::Welcome || h->Kind == wire::Kind::GoAway) {
      if (Result<std::string_view> b = state->reader.Body(welcome); !b) return b.error();
    }
    switch (h->Kind) {
      case wire::Kind::Welcome:
        return wire::SkipUnknown(state->welcome.Decode(welcome));
      case wire::Kind::GoAway: {
        wire::GoAway g;
        if (quernhold::Error e = wire::SkipUnknown(g.Decode(welcome))) return e;
        return g.AsError().ToError();
      }
      default:
        return Errorf("client: a %s where the WELCOME belongs", wire::String(h->Kind));
    }
  }();
  hook.Stop();
  if (interrupted.load(std::memory_order_acquire)) {
    // The context ended while the handshake ran: its error is the reason,
    // whatever the interrupted read or write said.
    state->Close().ok();
    return Fail(ctx.Err());
  }
  if (err || write_err) {
    const quernhold::Error close_err = state->Close();
    return Fail(Join({err, write_err, close_err}));
  }
  state->credit = std::make_unique<flow::Allowance>(state->welcome.ConnectionCredit);
  state->reader.SetMaxBody(state->welcome.MaxBody);
  if (quernhold::Error e = state->StartReceiving()) {
    const quernhold::Error close_err = state->Close();
    return Fail(Join({e, close_err}));
  }
  return Conn(std::move(state));
}

// ---- Conn

Conn::Conn(Conn&&) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (s_) (void)s_->Close();  // replaced: nobody is left to hear the close's error
    s_ = std::move(other.s_);
  }
  return *this;
}

Conn::~Conn() {
  if (s_) (void)s_->Close();  // dropped without Close: nobody is left to hear its error
}

const wire::Welcome& Conn::Welcome() const noexcept { return s_->welcome; }

quernhold::Error Conn::Close() { return s_->Close(); }

quernhold::Error Conn::CloseWrite() {
  if (!s_->conn->ClosesOneWay()) return Error::New("client: this connection does not close one way");
  return s_->conn->CloseWrite();
}

Signal& Conn::Done() const noexcept { return s_->read; }

void Conn::WatchSilence(Duration within) { s_->Watch(within); }

quernhold::Error Conn::SendFrame(const wire::Header& header, std::string_view body) {
  return s_->SendFrame(header, body);
}

Result<Stream> Conn::OpenBody(const Context& ctx, wire::Method method, std::string body, bool end) {
  ConnState& c = *s_;
  const auto n = static_cast<std::int64_t>(body.size());
  if (body.size() > c.welcome.MaxBody)
    return Fail(Errorf("client: a request of %d bytes, %d agreed", body.size(), c.welcome.MaxBody));
  if (!c.credit->TryTake(n)) {
    // Only reading brings the server's grants: make sure someone reads.
    c.Nudge();
    if (quernhold::Error err = c.credit->Take(ctx, n)) return Fail(err);
  }

  std::shared_ptr<StreamState> s;
  quernhold::Error refused;
  {
    std::lock_guard g(c.mu);
    if (c.go_away) {
      refused = c.go_away->AsError().ToError();
    } else if (c.ended) {
      refused = c.ended;
    } else if (c.streams.size() >= c.welcome.InFlight) {
      refused = Errorf("client: %d streams in flight already", c.streams.size());
    } else {
      std::uint32_t id = c.next;
      do {
        id = id == UINT32_MAX ? 1 : id + 1;
      } while (c.streams.contains(id));
      c.next = id;
      std::optional<std::int64_t> upload;
      if (!end) upload = c.welcome.StreamCredit;
      s = std::make_shared<StreamState>(id, c.window, upload);
      c.streams.emplace(id, s);
    }
  }
  if (refused) {
    // Nothing went out: the credit taken for the body is the connection's
    // again.
    c.credit->Grant(n);
    return Fail(refused);
  }
  const wire::Header h{.Kind = wire::Kind::Request, .Flags = end ? wire::kEnd : wire::Flags{0}, .Method = method,
                       .Stream = s->id};
  if (quernhold::Error err = c.SendFrame(h, body)) {
    // The request never reached the server: forget the stream and give its
    // credit back.
    {
      std::lock_guard g(c.mu);
      if (auto it = c.streams.find(s->id); it != c.streams.end() && it->second == s) c.streams.erase(it);
    }
    c.credit->Grant(n);
    return Fail(err);
  }
  return Stream(s_, std::move(s));
}

Result<std::string> Conn::CallBody(const Context& ctx, wire::Method method, std::string body) {
  Result<Stream> s = OpenBody(ctx, method, std::move(body), true);
  if (!s) return Fail(s.error());
  return s->Response(ctx);
}

// ---- test hooks

void ConnTesting::SetNextStreamID(Conn& c, std::uint32_t next) {
  std::lock_guard g(c.s_->mu);
  c.s_->next = next;
}

std::size_t ConnTesting::OpenStreams(const Conn& c) {
  std::lock_guard g(c.s_->mu);
  return c.s_->streams.size();
}

}  // namespace quernhold::server::internal::client
