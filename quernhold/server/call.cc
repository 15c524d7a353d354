/*
 * Implements the upload queue, the per-stream state and the answer builders whose shapes call.h
 * lists. The connection's reader pushes DATA bodies into a stream's Inbox, and the handler takes
 * them on its own thread, handing each back through Consumed so credit can return to the client.
 * Answer frames are built in the borrowed frame_ buffer, charged to the download allowance that
 * Began installs, and passed to the session to write. When gathering, they collect in run_ and go
 * out with one Send per run. Stream::lost, sends and follows are read and written under the
 * session's mutex, so Lose and the handler's Began or Follow see each other's effect whichever
 * runs first.
 */
#include "quernhold/server/call.h"

#include <algorithm>

#include "quernhold/base/format.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

// ---- Inbox ------------------------------------------------------------------

Inbox::Pushed Inbox::Push(std::uint32_t stream, Body& body, bool end, Error& err) {
  // The size comes from the view of the bytes read, not from the buffer's capacity: a pooled 64
  // KiB buffer holding 100 bytes charges 100 to the window.
  const auto n = static_cast<std::int64_t>(body.data.size());
  {
    std::lock_guard g(mu_);
    // Checked before the window is charged, so a body arriving after Drain costs the stream's
    // credit nothing.
    if (drained_) return Pushed::Late;
  }
  // credit_ is charged outside mu_, and a Drain can land in between; hence the second check below.
  if (!credit_.Receive(n)) {
    err = Errorf("%w: DATA past stream %d's credit", wire::ErrProtocol, stream);
    return Pushed::Refused;
  }
  {
    std::lock_guard g(mu_);
    if (drained_) return Pushed::Late;  // the stream is over; its window matters no more
    // A body after END is refused even when it fits the window.
    if (ended_) {
      err = Errorf("%w: DATA after the END of stream %d", wire::ErrProtocol, stream);
      return Pushed::Refused;
    }
    bodies_.push_back(std::move(body));
    // ended_ takes this push's END flag.
    ended_ = end;
  }
  // The poke comes after the lock is released and wakes a Take blocked in WaitAny.
  ready_.Poke();
  return Pushed::Queued;
}

Result<Inbox::Next> Inbox::Take(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (err_) return ::quernhold::Fail(err_);
      // bodies_ is read forward from head_ instead of being erased at the front.
      if (head_ < bodies_.size()) {
        Next next;
        next.body = std::move(bodies_[head_++]);
        // Once every queued body is taken, the vector is emptied and head_ reset, so it doesn't
        // grow over a long upload. With two bodies queued, the second take makes head_ 2, equal to
        // the size, and both return to empty and 0.
        if (head_ == bodies_.size()) {
          bodies_.clear();
          head_ = 0;
        }
        // A body is last only when nothing is queued behind it and END has come. If END came with
        // the third of three queued bodies, the first two are taken with last false.
        next.last = bodies_.empty() && ended_;
        taken_ = next.last;
        return next;
      }
      // After the last body, a further Take gets ErrEOF instead of blocking.
      if (taken_) return ::quernhold::Fail(ErrEOF);
    }
    // Waits for a Push or Fail to poke ready_, then looks again; an ended ctx returns its cause.
    const WaitResult r = WaitAny({&ready_}, ctx);
    if (r.index == WaitResult::kContextEnded) return ::quernhold::Fail(ctx.Cause());
  }
}

void Inbox::Fail(const Error& err) {
  {
    std::lock_guard g(mu_);
    // The first failure wins. A failure after the last body was taken is ignored, so a handler
    // that read the whole upload doesn't see a later loss.
    if (err_ || taken_) return;
    err_ = err;
  }
  ready_.Poke();
}

std::vector<Body> Inbox::Drain() {
  std::lock_guard g(mu_);
  // Set under the lock Push takes, so any Push after this returns Late and keeps its body.
  drained_ = true;
  std::vector<Body> rest;
  // Only bodies from head_ on are still queued; those before it were moved out already.
  for (std::size_t i = head_; i < bodies_.size(); i++) rest.push_back(std::move(bodies_[i]));
  bodies_.clear();
  head_ = 0;
  return rest;
}

// ---- Stream -----------------------------------------------------------------

Stream::Stream(Session& s, const wire::Header& h, const Context& parent, std::int64_t upload_window)
    : id(h.Stream), method(h.Method), session(s) {
  // The stream's context is a child of parent, so the stream can be cancelled alone while the
  // parent's end still ends it.
  auto [c, cancel_fn] = WithCancel(parent);
  ctx = c;
  cancel = std::move(cancel_fn);
  // The inbox exists only when the REQUEST left the client's side open.
  if (!(h.Flags & wire::kEnd)) upload = std::make_unique<Inbox>(upload_window);
}

Error Stream::Receive(Body& body, bool end, bool& late) {
  late = false;
  if (!upload)
    return Errorf("%w: DATA on stream %d, whose REQUEST ended the client's side", wire::ErrProtocol, id);
  Error err;
  switch (upload->Push(id, body, end, err)) {
    case Inbox::Pushed::Queued: return {};
    // A late body is no error; it goes back to the caller to give back and credit.
    case Inbox::Pushed::Late: late = true; return {};
    case Inbox::Pushed::Refused: return err;
  }
  return {};
}

void Stream::Lose(const Error& cause) {
  std::shared_ptr<flow::Allowance> allowance;
  bool following;
  {
    std::lock_guard g(session.mu());
    // Only the first cause is kept.
    if (!lost) lost = cause;
    // The allowance and follows are copied under the lock and acted on after it, so End and cancel
    // never run while the session's mutex is held.
    allowance = sends;
    following = follows;
  }
  if (upload) upload->Fail(cause);
  if (allowance) allowance->End(cause);
  // A handler that hasn't called Follow is not cancelled here; Follow cancels it later if it finds
  // the loss then.
  if (following) cancel(cause);
}

// ---- Call -------------------------------------------------------------------

Call::Call(std::shared_ptr<Stream> stream, Body request, std::uint32_t length)
    : stream_(std::move(stream)), request_(std::move(request)), request_length_(length) {}

Call::~Call() = default;

ServerState& Call::server() const noexcept { return stream_->session.server(); }

std::uint32_t Call::MaxBody() const noexcept { return stream_->session.agreed().maxBody; }

void Call::StartFrame(wire::Kind kind, wire::Flags flags) {
  // The header's length is left for SetLength to fill once the body is appended.
  frame_->clear();
  wire::AppendHeader(*frame_, wire::Header{.Kind = kind, .Flags = flags, .Stream = stream_->id});
}

// The body size is the frame less its header.
Error Call::Fits() { return Fits(frame_->size() - wire::kHeaderSize); }

Error Call::Fits(std::size_t body) {
  const std::uint32_t agreed = MaxBody();
  if (body <= agreed) return {};
  // The oversize frame is dropped, so the next frame starts from an empty buffer.
  frame_->clear();
  return Errorf("%w: an answer of %d bytes, past the %d a body holds", ErrResourceLimit, body, agreed);
}

Error Call::Final() {
  wire::SetLength(*frame_);
  ended_ = true;
  // The last frame of the stream goes through Finish, not Send.
  Error err = stream_->session.Finish(*stream_, *frame_);
  frame_->clear();
  return err;
}

Error Call::Began() {
  wire::SetLength(*frame_);
  began_ = true;
  // The download allowance opens before the RESPONSE goes, so the client's
  // first CREDIT for the stream finds it.
  auto allowance = std::make_shared<flow::Allowance>(stream_->session.agreed().downloadCredit);
  Error lost;
  {
    std::lock_guard g(stream_->session.mu());
    stream_->sends = allowance;
    // lost is read under the mutex Lose takes. If Lose ran first, its cause is seen here; if it
    // runs later, it finds sends and ends it.
    lost = stream_->lost;
  }
  // An allowance ended at once makes each later Charge fail instead of waiting for credit from a
  // client that is gone.
  if (lost) allowance->End(lost);
  if (gather_) {
    // run_response_ records the RESPONSE's size, so Fail can keep it when the run's DATA is
    // dropped.
    run_response_ = frame_->size();
    run_.append(*frame_);
    frame_->clear();
    return {};
  }
  Error err = stream_->session.Send(*frame_);
  frame_->clear();
  return err;
}

Error Call::TakeSends() {
  wire::SetLength(*frame_);
  if (!began_) {
    frame_->clear();
    return Error::New("server: DATA before the RESPONSE that begins its download");
  }
  // Only the DATA body counts against the allowance, not its header.
  if (Error err = Charge(static_cast<std::int64_t>(frame_->size() - wire::kHeaderSize))) {
    frame_->clear();
    return err;
  }
  return {};
}

Error Call::Charge(std::int64_t n) {
  std::shared_ptr<flow::Allowance> sends;
  {
    std::lock_guard g(stream_->session.mu());
    sends = stream_->sends;
  }
  // On the reader thread, a plain wait would block the only thread that reads the client's CREDIT
  // frames, so TakeReading reads them while it waits.
  if (on_reader_) return stream_->session.TakeReading(*sends, stream_->ctx, n);
  return sends->Take(stream_->ctx, n);
}

// Example: a downloadCredit of 4,096 gives 2,048, below kRunBytes of 65,536.
std::int64_t Call::RunLimit() const noexcept {
  // At most half the client's window: a run that size always finds its
  // allowance once the client has read what went before.
  return std::min<std::int64_t>(kRunBytes, stream_->session.agreed().downloadCredit / 2);
}

Result<std::int64_t> Call::RoomInRun() {
  wire::SetLength(*frame_);
  if (!began_) {
    frame_->clear();
    return ::quernhold::Fail(Error::New("server: DATA before the RESPONSE that begins its download"));
  }
  const auto body = static_cast<std::int64_t>(frame_->size() - wire::kHeaderSize);
  // The run_data_ > 0 test lets one frame larger than the limit go into an empty run. With a limit
  // of 2,048 and 1,500 bytes held, a 600-byte frame writes the 1,500 first.
  if (run_data_ > 0 && run_data_ + body > RunLimit()) {
    if (Error err = WriteRun()) {
      frame_->clear();
      return ::quernhold::Fail(err);
    }
  }
  return body;
}

Error Call::AddToRun() {
  Result<std::int64_t> body = RoomInRun();
  if (!body) return body.error();
  run_.append(*frame_);
  run_data_ += *body;
  frame_->clear();
  return {};
}

Error Call::WriteRun() {
  // Nothing is charged or sent.
  if (run_.empty()) return {};
  if (run_data_ > 0) {
    if (Error err = Charge(run_data_)) return err;  // the run stays for Fail to sort out
  }
  // A RESPONSE held at the run's start is not charged, so a run holding only a RESPONSE goes out
  // without a Charge.
  Error err = stream_->session.Send(run_);
  run_.clear();
  run_response_ = 0;
  run_data_ = 0;
  return err;
}

Error Call::FinalRun() {
  Result<std::int64_t> body = RoomInRun();
  if (!body) return body.error();
  // The run's DATA and the trailer are charged in one take: 3,000 bytes held plus a 10-byte
  // trailer charges 3,010.
  if (Error err = Charge(run_data_ + *body)) {
    frame_->clear();
    return err;
  }
  run_.append(*frame_);
  frame_->clear();
  ended_ = true;
  // The run goes through Finish, since it carries the stream's END.
  Error err = stream_->session.Finish(*stream_, run_);
  run_.clear();
  run_response_ = 0;
  run_data_ = 0;
  return err;
}

Error Call::SendData() {
  if (gather_) return AddToRun();
  if (Error err = TakeSends()) return err;
  Error err = stream_->session.Send(*frame_);
  frame_->clear();
  return err;
}

Error Call::Chunk(std::string_view bytes, bool last) {
  // Gathered frames are written first, so these bytes follow them in order.
  if (Error err = WriteRun()) return err;
  if (!began_) return Error::New("server: DATA before the RESPONSE that begins its download");
  frame_->clear();
  if (Error err = Fits(bytes.size())) return err;
  // Length is set here because the body is never appended to frame_; it is sent from the caller's
  // bytes.
  wire::AppendHeader(*frame_, wire::Header{.Length = static_cast<std::uint32_t>(bytes.size()),
                                           .Kind = wire::Kind::Data,
                                           .Flags = last ? wire::kEnd : wire::Flags{0},
                                           .Stream = stream_->id});
  if (Error err = Charge(static_cast<std::int64_t>(bytes.size()))) {
    frame_->clear();
    return err;
  }
  // The header and the caller's bytes go as two parts, so the body is not copied.
  const std::string_view parts[] = {*frame_, bytes};
  Error err;
  if (last) {
    ended_ = true;
    err = stream_->session.Finish(*stream_, parts);
  } else {
    err = stream_->session.SendParts(parts);
  }
  frame_->clear();
  return err;
}

Error Call::Chunks(std::string_view bytes, std::size_t piece) {
  if (Error err = WriteRun()) return err;
  if (!began_) return Error::New("server: DATA before the RESPONSE that begins its download");
  // A zero piece would make no progress through the bytes below.
  if (piece == 0 || piece > MaxBody())
    return Errorf("%w: pieces of %d bytes, past the %d a body holds", ErrResourceLimit, piece, MaxBody());
  // Whole pieces per run: at least one, at most half the client's window.
  const auto half = static_cast<std::size_t>(stream_->session.agreed().downloadCredit / 2);
  // Example: a downloadCredit of 65,536 gives half 32,768. Pieces of 4,096 give 8 per run, pieces
  // of 65,536 give 0, raised to 1, and pieces of 512 give 64, cut to 32.
  const std::size_t per_run = std::clamp<std::size_t>(half / piece, 1, kMaxRunFrames);
  std::string& headers = *frame_;
  std::vector<std::string_view>& parts = parts_;
  while (!bytes.empty()) {
    headers.clear();
    parts.clear();
    std::size_t run = 0;
    for (std::size_t i = 0; i < per_run && run < bytes.size(); i++) {
      // Example: 10,000 bytes in pieces of 4,096 with 8 per run give headers for 4,096, 4,096 and
      // 1,808 bytes, and run becomes 10,000.
      const std::size_t n = std::min(piece, bytes.size() - run);
      wire::AppendHeader(headers, wire::Header{.Length = static_cast<std::uint32_t>(n),
                                               .Kind = wire::Kind::Data,
                                               .Stream = stream_->id});
      run += n;
    }
    // The views into headers are taken once it holds the whole run, so that
    // no growth moves them.
    std::size_t at = 0;
    // off and at step together, so the k-th piece follows the k-th header.
    for (std::size_t off = 0; off < run; off += piece, at += wire::kHeaderSize) {
      parts.push_back(std::string_view(headers).substr(at, wire::kHeaderSize));
      parts.push_back(bytes.substr(off, std::min(piece, run - off)));
    }
    // Each run is charged once for its body bytes; the headers are not charged.
    if (Error err = Charge(static_cast<std::int64_t>(run))) {
      headers.clear();
      return err;
    }
    Error err = stream_->session.SendParts(parts);
    headers.clear();
    if (err) return err;
    // Moves on only after the run was sent; a failed charge or send returns with the rest unsent.
    bytes.remove_prefix(run);
  }
  return {};
}

Error Call::Fail(const Error& err) {
  // WriteRun is tried first, so held frames reach the client before the failure frame.
  if (!run_.empty() && WriteRun()) {
    // The allowance ended before the held items could go: they are
    // dropped, and a RESPONSE that began the answer goes before the failure.
    run_.resize(run_response_);
    run_data_ = 0;
  }
  // Failure turns err, with the stream's context, into the wire error sent.
  const wire::Error failure = Failure(stream_->ctx, err);
  // Before the RESPONSE, the failure is the RESPONSE itself; after it, a DATA frame. Either one
  // ends the stream.
  StartFrame(began_ ? wire::Kind::Data : wire::Kind::Response, wire::kEnd | wire::kError);
  failure.Append(*frame_);
  // Without held frames, the failure goes alone through Final; otherwise it is appended to what is
  // held and finishes with it.
  if (run_.empty()) return Final();
  wire::SetLength(*frame_);
  run_.append(*frame_);
  frame_->clear();
  ended_ = true;
  Error sent = stream_->session.Finish(*stream_, run_);
  run_.clear();
  run_response_ = 0;
  return sent;
}

Result<Inbox::Next> Call::Receive() {
  if (!stream_->upload)
    return ::quernhold::Fail(
        Errorf("%w: this method takes DATA; its REQUEST must not end the stream", wire::ErrInvalidMessage));
  return stream_->upload->Take(stream_->ctx);
}

void Call::Consumed(Body&& body) {
  // Read before GiveBody, which clears data.
  const auto n = static_cast<std::int64_t>(body.data.size());
  GiveBody(std::move(body));
  if (!stream_->upload) return;
  // Consume returns how much window to give back, 0 when none is due yet.
  const std::int64_t back = stream_->upload->credit().Consume(n);
  // No CREDIT goes once the answer has ended.
  if (back > 0 && !ended_) {
    std::string f;
    wire::AppendCredit(f, stream_->id, static_cast<std::uint32_t>(back));
    (void)stream_->session.Send(f);  // a failed send stops the session itself
  }
  // Only streams with an upload reach this; the return above skips it for the others.
  stream_->session.LetGo(n);
}

void Call::Follow() {
  Error lost;
  {
    std::lock_guard g(stream_->session.mu());
    stream_->follows = true;
    // Mirrors Lose: whichever of the two takes the mutex second sees the other's write, so a loss
    // before Follow still cancels the handler.
    lost = stream_->lost;
  }
  if (lost) stream_->cancel(lost);
}

Result<Reservation> Call::HoldAnswer(FunctionRef<std::int64_t()> size) {
  Store& store = server().store();
  if (store.MemoryCapacity() == 0) return Reservation();
  std::int64_t n = size();
  // A size of zero or less still reserves one byte.
  if (n <= 0) n = 1;
  return store.Reserve(stream_->ctx, n);
}

}  // namespace quernhold::server::detail
