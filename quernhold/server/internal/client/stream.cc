// A stream: the queue the receive thread fills and the caller takes from,
// the RESPONSE and DATA of an answer, uploads and cancelling.
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/client/conn_state.h"
#include "quernhold/server/internal/client/frames.h"
#include "quernhold/server/wire/message_errors.h"

namespace quernhold::server::internal::client {

using detail::ConnState;
using detail::Entry;
using detail::StreamState;

namespace {

const quernhold::Error& ErrStreamEnded() {
  static const quernhold::Error err = quernhold::Error::New("client: the stream ended");
  return err;
}

const quernhold::Error& ErrStreamHasEnded() {
  static const quernhold::Error err = quernhold::Error::New("client: the stream has ended");
  return err;
}

const quernhold::Error& ErrCancelled() {
  static const quernhold::Error err = quernhold::Error::New("client: the stream was cancelled");
  return err;
}

// Takes the stream's next entry, waiting for one under ctx: reading the
// connection itself when nobody else does, else until the one who reads
// queues an entry or passes the turn on.
Result<Entry> Take(ConnState& c, StreamState& s, const Context& ctx) {
  for (;;) {
    {
      std::lock_guard g(s.mu);
      if (s.ended) return Fail(ErrStreamHasEnded());
      if (!s.frames.empty()) {
        Entry e = std::move(s.frames.front());
        s.frames.pop_front();
        if (e.err || (e.header.Flags & wire::kEnd) != 0) s.ended = true;
        return e;
      }
    }
    if (!c.TakesTurns()) {
      if (quernhold::Error err = s.ready.Wait(ctx)) return Fail(err);
      continue;
    }
    if (c.TakeTurn(s)) {
      quernhold::Error err = c.Lead(s, ctx);
      c.GiveTurn();
      if (err) return Fail(err);
      continue;
    }
    quernhold::Error err = s.ready.Wait(ctx);
    bool has;
    {
      std::lock_guard g(s.mu);
      has = !s.frames.empty();
    }
    c.Unwant(s, err || has);
    if (err) return Fail(err);
  }
}

}  // namespace

quernhold::Error FrameError(const wire::Header& h, std::string_view body) {
  if ((h.Flags & wire::kError) == 0) return {};
  wire::Error e;
  if (quernhold::Error err = wire::SkipUnknown(e.Decode(body))) return err;
  return e.ToError();
}

namespace detail {

void StreamState::EndUpload(quernhold::Error err) {
  if (!sends) return;
  {
    std::lock_guard g(mu);
    if (upload_err) return;
    upload_err = err ? std::move(err) : ErrStreamEnded();
  }
  sends->End(upload_err);
  upload_done.Fire();
}

void StreamState::Queue(Entry e, bool wake) {
  {
    std::lock_guard g(mu);
    frames.push_back(std::move(e));
  }
  if (wake) ready.Poke();
}

}  // namespace detail

Stream::Stream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> s) noexcept
    : conn_(std::move(conn)), s_(std::move(s)) {}

Stream::Stream(Stream&&) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Drop();
    conn_ = std::move(other.conn_);
    s_ = std::move(other.s_);
  }
  return *this;
}

Stream::~Stream() { Drop(); }

void Stream::Drop() noexcept {
  if (!s_) return;
  bool ended;
  {
    std::lock_guard g(s_->mu);
    ended = s_->ended;
  }
  // A call left before its end would keep its stream open at the server,
  // and its id here, until the answer was read: ask the server to stop,
  // without waiting on a full writer (a peer that reads none of it fails
  // the connection instead).
  if (!ended && Cancelling()) {
    std::string frame;
    wire::AppendFrame(frame, {.Kind = wire::Kind::Cancel, .Stream = s_->id}, {});
    (void)conn_->writer.Post(frame);  // the caller left; nobody is there to hear it
  }
  s_.reset();
  conn_.reset();
}

std::uint32_t Stream::ID() const noexcept { return s_ ? s_->id : 0; }

Result<std::string> Stream::Response(const Context& ctx) {
  Result<Entry> e = Take(*conn_, *s_, ctx);
  if (!e) return Fail(e.error());
  if (e->err) return Fail(e->err);
  if (e->header.Kind != wire::Kind::Response)
    return Fail(Errorf("client: a %s where the RESPONSE belongs", wire::String(e->header.Kind)));
  if (quernhold::Error err = FrameError(e->header, e->body)) return Fail(err);
  return std::move(e->body);
}

Result<Chunk> Stream::Next(const Context& ctx) {
  Result<Entry> e = Take(*conn_, *s_, ctx);
  if (!e) return Fail(e.error());
  if (e->err) return Fail(e->err);
  if (e->header.Kind != wire::Kind::Data)
    return Fail(Errorf("client: a %s where DATA belongs", wire::String(e->header.Kind)));
  if (quernhold::Error err = FrameError(e->header, e->body)) return Fail(err);
  Chunk c{.body = std::move(e->body), .last = (e->header.Flags & wire::kEnd) != 0, .refund = {}};
  const std::int64_t refund = s_->window.Consume(static_cast<std::int64_t>(c.body.size()));
  if (refund > 0 && !c.last) {
    std::string frame;
    wire::AppendCredit(frame, s_->id, static_cast<std::uint32_t>(refund));
    c.refund = conn_->writer.Send(frame);
  }
  return c;
}

quernhold::Error Stream::Send(const Context& ctx, std::string_view body, bool last) {
  StreamState& s = *s_;
  if (!s.sends) return Errorf("client: stream %d was opened with END; nothing is uploaded on it", s.id);
  if (body.empty() && !last) return Error::New("client: an empty DATA must end the upload");
  if (body.size() > conn_->welcome.MaxBody)
    return Errorf("client: a DATA of %d bytes, %d agreed", body.size(), conn_->welcome.MaxBody);
  auto upload_error = [&s] {
    std::lock_guard g(s.mu);
    return s.upload_err;
  };
  if (s.upload_done.Fired()) return upload_error();
  const auto n = static_cast<std::int64_t>(body.size());
  if (!s.sends->TryTake(n)) {
    // Only reading brings the server's grants: make sure someone reads.
    conn_->Nudge();
    if (quernhold::Error err = s.sends->TakeUntil(ctx, n, &s.upload_done)) {
      if (quernhold::Error why = upload_error()) return why;
      return err;
    }
  }
  const wire::Header h{.Kind = wire::Kind::Data, .Flags = last ? wire::kEnd : wire::Flags{0}, .Stream = s.id};
  if (quernhold::Error err = conn_->SendFrame(h, body)) return err;
  if (last) s.EndUpload(Error::New("client: the upload has ended"));
  return {};
}

bool Stream::Cancelling() {
  bool open;
  {
    std::lock_guard g(conn_->mu);
    auto it = conn_->streams.find(s_->id);
    open = it != conn_->streams.end() && it->second == s_;
  }
  // The server ended the stream already: there is nothing to cancel.
  if (!open || s_->cancelled.exchange(true)) return false;
  s_->EndUpload(ErrCancelled());
  return true;
}

quernhold::Error Stream::Cancel() {
  if (!Cancelling()) return {};
  return conn_->SendFrame({.Kind = wire::Kind::Cancel, .Stream = s_->id}, {});
}

}  // namespace quernhold::server::internal::client
