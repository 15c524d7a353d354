#include "quernhold/server/session.h"

#include <algorithm>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/base/threads.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::server::detail {

namespace {

// The session whose reader runs on this thread: its sends never wait.
thread_local const Session* reading = nullptr;

// The engines WELCOME lists, whether or not one is open yet.
const std::vector<std::string> kEngineNames = {"kv", "jobs", "blobs", "sql", "records", "metrics"};

// The 16-byte header of a CREDIT frame and its body.
std::string CreditFrame(std::uint32_t stream, std::int64_t n) {
  std::string f;
  wire::AppendCredit(f, stream, static_cast<std::uint32_t>(n));
  return f;
}

}  // namespace

std::string GoAwayFrame(const wire::Code& code, const std::string& message) {
  std::string body;
  wire::GoAway{.Code = code, .Message = message}.Append(body);
  std::string f;
  wire::AppendFrame(f, wire::Header{.Kind = wire::Kind::GoAway}, body);
  return f;
}

Session::Session(ServerState& server, std::unique_ptr<Conn> conn, bool remote, const Context& parent)
    : server_(server),
      conn_(std::move(conn)),
      remote_(remote),
      log_(server.log()),
      reader_(*conn_, server.limits().maxBody),
      prompt_(conn_.get()),
      writer_(*conn_, server.limits().queuedAnswers, &prompt_),
      credit_(server.limits().connectionCredit),
      parent_(parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  // A client that reads nothing of what is written to it for the silence
  // period is ended as a silent one is: the write fails and the connection
  // closes, which wakes the reader.
  conn_->SetStallLimit(server.limits().silence);
}

Session::~Session() = default;

// ---- Serving ----------------------------------------------------------------

Error Session::Serve() {
  reading = this;
  ScopeExit not_reading([] { reading = nullptr; });
  ContextCallback hook = parent_.AfterEnd([this] { Stop(parent_.Cause()); });
  if (Error err = Handshake()) {
    Close();
    return Join({err, close_err_});
  }
  {
    std::lock_guard g(watch_mu_);
    watch_stopped_ = false;
    last_heard_ = heard_.load(std::memory_order_relaxed);
    watch_[watch_slot_].Start(server_.limits().silence, [this] { Look(); });
  }
  Error err = End(Read());
  {
    std::lock_guard g(watch_mu_);
    watch_stopped_ = true;
  }
  watch_[0].Stop();
  watch_[1].Stop();
  hook.Stop();
  Close();
  return Join({err, close_err_});
}

Error Session::Handshake() {
  const Limits& limits = server_.limits();
  Timer timer(limits.handshake, [this] { Stop(errNoHello); });
  Result<wire::Header> h = reader_.Header();
  if (!h) return RefuseHello("protocol", h.error());
  std::string body;
  Result<std::string_view> b = reader_.Body(body);
  if (!b) return RefuseHello("protocol", b.error());
  if (h->Kind != wire::Kind::Hello)
    return RefuseHello("protocol",
                       Errorf("%w: the first frame is a HELLO, not a %s", wire::ErrProtocol, wire::String(h->Kind)));
  wire::Hello hello;
  if (Error err = wire::SkipUnknown(hello.Decode(*b))) return RefuseHello("protocol", err);
  if (hello.Protocol == 0)
    return RefuseHello("protocol", Errorf("%w: this server speaks protocols %d to %d, not %d", wire::ErrProtocol,
                                          wire::kProtocol, wire::kProtocol, hello.Protocol));
  if (hello.Challenge && hello.Challenge->size() != wire::kChallengeSize)
    return RefuseHello("protocol", Errorf("%w: a challenge of %d bytes, not %d", wire::ErrProtocol,
                                          hello.Challenge->size(), wire::kChallengeSize));
  std::optional<wire::Capability> cap = Admit(hello);
  if (!cap) return RefuseHello("unauthenticated", errUnknownToken);
  if (Error err = server_.Promote(*this)) return RefuseHello("limit", err);
  capability_ = *cap;

  const std::uint32_t window = hello.Window ? hello.Window : limits.streamCredit;
  agreed_.maxBody = std::min(window, limits.maxBody);
  if (hello.MaxBody != 0 && hello.MaxBody < agreed_.maxBody) agreed_.maxBody = hello.MaxBody;
  agreed_.inFlight = limits.inFlight;
  agreed_.streamCredit = limits.streamCredit;
  agreed_.downloadCredit = window;
  reader_.SetMaxBody(agreed_.maxBody);
  client_ = std::move(hello.Client);
  // A peer's text reaches the log quoted, never raw.
  log_.Info("connected", LogAttr("client", client_));

  wire::Welcome w{
      .Protocol = std::min<std::uint64_t>(hello.Protocol, wire::kProtocol),
      .Server = server_.options().Version,
      .Instance = server_.instance(),
      .Capability = capability_,
      .MaxBody = agreed_.maxBody,
      .InFlight = agreed_.inFlight,
      .ConnectionCredit = limits.connectionCredit,
      .StreamCredit = agreed_.streamCredit,
      .Engines = kEngineNames,
      .Now = server_.store().Now().UnixMilli(),
  };
  // Only a local peer may ask for the proof: the secret is the local
  // socket's, and a remote peer has no SERVE to check it against.
  if (hello.Challenge && !remote_) w.Proof = wire::Prove(server_.secret(), *hello.Challenge);
  std::string wbody;
  w.Append(wbody);
  std::string frame;
  wire::AppendFrame(frame, wire::Header{.Kind = wire::Kind::Welcome}, wbody);
  timer.Stop();
  return writer_.Send(frame);
}

std::optional<wire::Capability> Session::Admit(const wire::Hello& hello) {
  if (!remote_) return wire::Capability(wire::kCapabilityAdmin);
  return server_.options().Tokens.Lookup(hello.Token);
}

Error Session::RefuseHello(const wire::Code& code, const Error& err) {
  if (ctx_.Done()) return Join({ctx_.Cause(), err});
  if (Is(err, ErrEOF)) return err;
  return Join({err, SayLast(code, err.Text())});
}

// ---- The reader loop --------------------------------------------------------

Error Session::Read() {
  for (;;) {
    Result<wire::Header> h = reader_.Header();
    if (!h) return h.error();
    heard_.fetch_add(1, std::memory_order_relaxed);
    if (Error err = Take(*h)) return err;
  }
}

Error Session::Take(const wire::Header& h) {
  switch (h.Kind) {
    case wire::Kind::Request: return Request(h);
    case wire::Kind::Data: return Data(h);
    case wire::Kind::Cancel:
      if (Error err = ReadSmallBody()) return err;
      return CancelStream(h.Stream);
    case wire::Kind::Credit: return Grant(h);
    case wire::Kind::Ping: return Pong(h);
    case wire::Kind::Pong: return ReadSmallBody();
    default: return Errorf("%w: a %s from a client", wire::ErrProtocol, wire::String(h.Kind));
  }
}

Error Session::ReadSmallBody() {
  Result<std::string_view> b = reader_.Body(small_);
  return b ? Error{} : b.error();
}

Error Session::Request(const wire::Header& h) {
  if (!credit_.Receive(h.Length)) return Errorf("%w: a REQUEST past the connection's credit", wire::ErrProtocol);
  Result<Body> read = ReadBody(h.Length);
  if (!read) return read.error();
  Body body = std::move(*read);
  std::shared_ptr<Stream> stream;
  Error err;
  {
    std::lock_guard g(mu_);
    if (streams_.contains(h.Stream)) {
      err = Errorf("%w: a REQUEST on stream %d, which is in use", wire::ErrProtocol, h.Stream);
    } else if (streams_.size() >= agreed_.inFlight) {
      err = Errorf("%w: a REQUEST past the %d streams in flight", wire::ErrProtocol, agreed_.inFlight);
    } else if (!going_away_) {
      stream = std::make_shared<Stream>(*this, h, ctx_, agreed_.streamCredit);
      streams_.emplace(h.Stream, stream);
    }
  }
  if (err) {
    GiveBody(std::move(body));
    return err;
  }
  if (!stream) {
    GiveBody(std::move(body));
    return Join({LetGoFromReader(h.Length), Unavailable(h.Stream)});
  }
  const MethodTable& methods = server_.methods();
  const std::int64_t bound = server_.limits().queuedAnswers;
  if ((h.Flags & wire::kEnd) && !answering_ && workers_.busy.load(std::memory_order_acquire) == 0 &&
      (methods.Quick(h.Method) || (methods.Brief(h.Method) && reader_.Buffered() == 0) ||
       (methods.Bulk(h.Method) && reader_.Buffered() == 0 && agreed_.downloadCredit <= bound / 2)) &&
      writer_.Queued() < bound / 2) {
    // A quick call while no other runs: answered here, which spares the
    // hand-off to a worker and back. Nothing else of the connection is read
    // meanwhile, which a quick call does not wait for. A brief write too,
    // when the client has sent nothing after it: its commit is shared with
    // other connections' writes, and whatever the client sends meanwhile
    // waits for that one commit. Writes sent together still go to workers,
    // so that they share a commit. A lone bulk call of records or metrics
    // too; while its download waits for credit, the reader reads on.
    // What the reader sends never waits on the client: so it answers here
    // only while the writer's queue is well under its bound, and a bulk
    // answer only when the client's window keeps it there.
    Call call(std::move(stream), std::move(body), h.Length);
    call.Lend(&here_);
    call.OnReader();
    answering_ = true;
    deaf_.store(true, std::memory_order_relaxed);
    Handle(call);
    deaf_.store(false, std::memory_order_relaxed);
    answering_ = false;
    here_.clear();
    answered_here_.fetch_add(1, std::memory_order_relaxed);
    return std::exchange(read_failed_, {});
  }
  return Run(std::make_unique<Call>(std::move(stream), std::move(body), h.Length));
}

Result<Body> Session::ReadBody(std::uint32_t n) {
  Body body = TakeBody(n);
  Result<std::string_view> b = reader_.Body(body.buf);
  if (!b) {
    GiveBody(std::move(body));
    return Fail(b.error());
  }
  body.data = *b;
  return body;
}

std::shared_ptr<Stream> Session::FindStream(std::uint32_t id) {
  std::lock_guard g(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Error Session::Unavailable(std::uint32_t id) {
  std::string body;
  wire::Error{.Code = "unavailable", .Message = errClosing.Text()}.Append(body);
  std::string f;
  wire::AppendFrame(f, wire::Header{.Kind = wire::Kind::Response, .Flags = wire::kEnd | wire::kError, .Stream = id},
                    body);
  return writer_.Post(f);
}

Error Session::Data(const wire::Header& h) {
  const bool end = h.Flags & wire::kEnd;
  if (h.Length == 0 && !end)
    return Errorf("%w: an empty DATA that does not end stream %d", wire::ErrProtocol, h.Stream);
  if (h.Flags & wire::kError)
    return Errorf("%w: DATA with ERROR from a client on stream %d; it cancels", wire::ErrProtocol, h.Stream);
  if (!credit_.Receive(h.Length)) return Errorf("%w: DATA past the connection's credit", wire::ErrProtocol);
  Result<Body> read = ReadBody(h.Length);
  if (!read) return read.error();
  Body body = std::move(*read);
  if (std::shared_ptr<Stream> stream = FindStream(h.Stream)) {
    bool late = false;
    if (Error err = stream->Receive(body, end, late)) {
      GiveBody(std::move(body));
      return err;
    }
    if (!late) return {};
  }
  // The stream has ended (or never was): the body is dropped and credited.
  GiveBody(std::move(body));
  return LetGoFromReader(h.Length);
}

Error Session::CancelStream(std::uint32_t id) {
  std::shared_ptr<Stream> stream = FindStream(id);
  if (!stream) return {};
  // The stream's allowance ends before its context, so that a handler woken
  // by the cancel finds it ended and drops what it holds instead of sending it.
  stream->Lose(errClientCancelled);
  stream->cancel(errClientCancelled);
  return {};
}

Error Session::Grant(const wire::Header& h) {
  Result<std::string_view> b = reader_.Body(small_);
  if (!b) return b.error();
  if (h.Stream == 0)
    return Errorf("%w: a client's CREDIT for the connection, which only the server grants", wire::ErrProtocol);
  std::shared_ptr<flow::Allowance> sends;
  if (std::shared_ptr<Stream> stream = FindStream(h.Stream)) {
    std::lock_guard g(mu_);
    sends = stream->sends;
  }
  if (sends) sends->Grant(wire::Granted(*b));
  return {};
}

Error Session::Pong(const wire::Header& h) {
  Result<std::string_view> b = reader_.Body(small_);
  if (!b) return b.error();
  std::string f;
  wire::AppendFrame(f, wire::Header{.Kind = wire::Kind::Pong, .Stream = h.Stream}, *b);
  return writer_.Post(f);
}

// ---- Credit, sending, finishing ---------------------------------------------

Error Session::TakeReading(flow::Allowance& sends, const Context& ctx, std::int64_t n) {
  for (;;) {
    if (sends.TryTake(n)) return {};
    if (Error err = sends.Ended()) return err;
    if (read_failed_) return read_failed_;
    if (ctx.Done()) return ctx.Err();
    // Reading, the reader hears the client again (or its silence).
    deaf_.store(false, std::memory_order_relaxed);
    Result<wire::Header> h = reader_.Header();
    deaf_.store(true, std::memory_order_relaxed);
    Error err = h ? Error{} : h.error();
    if (h) {
      heard_.fetch_add(1, std::memory_order_relaxed);
      err = Take(*h);
    }
    if (err) {
      // The reader loop ends with it once the call is over; the streams
      // learn it now, this one among them.
      read_failed_ = err;
      LoseStreams(Errorf("%w: %w", errClientGone, err));
    }
  }
}

void Session::LetGo(std::int64_t n) {
  const std::int64_t back = credit_.Consume(n);
  if (back > 0) (void)Send(CreditFrame(0, back));  // a failed send stops the session itself
}

Error Session::LetGoFromReader(std::int64_t n) {
  const std::int64_t back = credit_.Consume(n);
  if (back <= 0) return {};
  return writer_.Post(CreditFrame(0, back));
}

Error Session::Send(std::string_view frame) { return SendParts({&frame, 1}); }

Error Session::SendParts(std::span<const std::string_view> parts) {
  // The reader never waits on the client: what it sends (the answers of
  // calls it runs itself) goes out as far as the connection takes it now,
  // and the rest through a short-lived leader.
  Error err = reading == this ? writer_.Offer(parts) : writer_.SendParts(parts);
  if (err) {
    // A writer sealed by its last frame refuses later frames, and the
    // connection closes once that frame is out: stopping now would drop it.
    if (!Is(err, flow::ErrWriterStopped)) Stop(err);
    return err;
  }
  return {};
}

Error Session::Finish(Stream& stream, std::span<const std::string_view> parts) {
  bool close_after = false;
  {
    std::lock_guard g(mu_);
    if (auto it = streams_.find(stream.id); it != streams_.end() && it->second.get() == &stream) streams_.erase(it);
    close_after = going_away_ && streams_.empty();
  }
  Error err = SendParts(parts);
  if (close_after) CloseWritten();
  return err;
}

bool Session::IsGoingAway() {
  std::lock_guard g(mu_);
  return going_away_;
}

// ---- Going away and ending --------------------------------------------------

void Session::GoAway() {
  bool was;
  std::size_t open;
  {
    std::lock_guard g(mu_);
    was = going_away_;
    going_away_ = true;
    open = streams_.size();
  }
  if (was) return;
  if (Error err = writer_.Post(GoAwayFrame("unavailable", errClosing.Text()))) {
    Stop(err);
    return;
  }
  if (open != 0) return;  // the last stream to finish closes the connection
  // Flushing may wait on a slow reader; the server's Close does not.
  // The thread keeps the session and its server until it is done.
  auto close = [self = shared_from_this(), server = server_.shared_from_this()]() mutable {
    self->CloseWritten();
    self.reset();
  };
  if (Error err = SpawnDetached(std::move(close))) Stop(err);
}

Error Session::End(const Error& err) {
  LoseStreams(Errorf("%w: %w", errClientGone, err));
  if (Is(err, ErrEOF) || IsGoingAway()) {
    StopWorkers();
    CloseWritten();
    return {};
  }
  Error result = err;
  if (Is(err, wire::ErrProtocol)) result = Join({err, SayLast("protocol", err.Text())});
  Stop(result);
  StopWorkers();
  return result;
}

void Session::LoseStreams(const Error& cause) {
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard g(mu_);
    open.reserve(streams_.size());
    for (auto& [id, s] : streams_) open.push_back(s);
  }
  for (auto& s : open) s->Lose(cause);
}

Error Session::SayLast(const wire::Code& code, const std::string& message) {
  Timer guard(server_.limits().silence, [this] { Close(); });
  if (Error err = writer_.SendLast(GoAwayFrame(code, message))) return err;
  return Linger();
}

Error Session::Linger() { return detail::Linger(*conn_, server_.limits().linger); }

void Session::CloseWritten() {
  Timer guard(server_.limits().silence, [this] { Close(); });
  if (Error err = writer_.Flush()) Stop(err);
  Close();
}

void Session::Stop(const Error& cause) {
  cancel_(cause);
  Close();
}

void Session::Close() {
  std::call_once(closing_, [this] {
    writer_.Stop(errClientGone);
    close_err_ = UnlessClosed(conn_->Close());
  });
}

// ---- The silence watch ------------------------------------------------------

void Session::Look() {
  std::unique_lock g(watch_mu_);
  if (watch_stopped_) return;
  const std::uint64_t heard = heard_.load(std::memory_order_relaxed);
  // A reader answering a call itself reads nothing meanwhile: the client is
  // waiting for it, not silent.
  if (heard == last_heard_ && !deaf_.load(std::memory_order_relaxed)) {
    if (pinged_) {
      g.unlock();
      Stop(errSilentClient);
      return;
    }
    pinged_ = true;
    std::string f;
    wire::AppendFrame(f, wire::Header{.Kind = wire::Kind::Ping}, std::string(8, '\0'));
    if (Error err = writer_.Post(f)) {
      // The writer has failed: the client reads nothing, and is gone.
      g.unlock();
      Stop(err);
      return;
    }
  } else {
    last_heard_ = heard;
    pinged_ = false;
  }
  watch_slot_ ^= 1;
  watch_[watch_slot_].Start(server_.limits().silence, [this] { Look(); });
}

// ---- Lingering ----------------------------------------------------------------

Error Linger(Conn& conn, Duration d) {
  if (!conn.CanCloseWrite()) return {};
  if (Error err = conn.CloseWrite()) return UnlessClosed(err);
  Timer timer(d, [&conn] { (void)conn.Close(); });  // a second Close is ErrClosed, which nobody needs
  char buf[4096];
  for (;;) {
    Result<std::size_t> n = conn.Read({buf, sizeof buf});
    if (n) continue;
    if (Is(n.error(), ErrEOF)) return {};
    return UnlessClosed(n.error());
  }
}

}  // namespace quernhold::server::detail
