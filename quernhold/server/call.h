// Streams, calls and answers. Every REQUEST opens a stream on its
// connection, and its handler answers through the builders here, which fix
// the shape of every answer:
//
//   Respond                  one RESPONSE with END: the whole answer
//   Begin, Item..., Trailer  a download: RESPONSE, DATA per message, DATA+END
//   Begin, Chunk...          a download of raw bytes, the last chunk with END
//   (an error returned)      RESPONSE (or, once begun, DATA) with END+ERROR
//
// A handler that sends a whole answer at once may Gather first: its frames
// are then held and written in runs of up to kRunBytes, each run charged to
// the download allowance once and written with one system call, and the
// trailer goes with the last run. The client sees the same frames.
//
// Each frame is built in the worker's reusable buffer, checked against the
// body size the connection agreed, charged to the stream's download
// allowance when it is DATA, and handed to the connection's writer. An
// upload arrives as DATA bodies in the stream's inbox (Receive, Consumed).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/base/sync.h"
#include "quernhold/budget.h"
#include "quernhold/server/bodies.h"
#include "quernhold/server/handles.h"
#include "quernhold/server/internal/flow/flow.h"
#include "quernhold/server/wire/frame.h"

namespace quernhold::server::detail {

namespace flow = ::quernhold::server::internal::flow;

class Session;
class ServerState;

// The upload side of a stream whose REQUEST did not carry END.
class Inbox {
 public:
  explicit Inbox(std::int64_t window) : credit_(window) {}

  enum class Pushed { Queued, Refused, Late };
  // From the connection's reader: queues one DATA body. Refused (a protocol
  // error in err) past the stream's window or after its END; Late once the
  // stream has been settled (the body is the caller's to give back).
  Pushed Push(std::uint32_t stream, Body& body, bool end, Error& err);
  // The next body and whether it is the last; ErrEOF once the last was
  // taken; the failure recorded by Fail; the context's cause when it ends
  // first.
  struct Next {
    Body body;
    bool last = false;
  };
  Result<Next> Take(const Context& ctx);
  // Records a failure unless one is recorded or the last body was taken;
  // a waiting Take returns it.
  void Fail(const Error& err);
  // Takes every body still queued and refuses later ones (the call is over).
  std::vector<Body> Drain();
  flow::Credit& credit() noexcept { return credit_; }

 private:
  flow::Credit credit_;
  std::mutex mu_;
  std::vector<Body> bodies_;  // in arrival order, taken from the front
  std::size_t head_ = 0;
  bool ended_ = false, taken_ = false, drained_ = false;
  Error err_;
  Trigger ready_;
};

class Stream {
 public:
  Stream(Session& session, const wire::Header& h, const Context& parent, std::int64_t upload_window);

  const std::uint32_t id;
  const wire::Method method;
  Session& session;
  Context ctx;
  Canceler cancel;
  std::unique_ptr<Inbox> upload;  // none when the REQUEST carried END

  // Guarded by the session's mutex.
  std::shared_ptr<flow::Allowance> sends;  // the download allowance, once the answer began
  Error lost;
  bool follows = false;

  // From the reader: one DATA body for the upload. A stream without an
  // upload refuses it (a protocol error). late is set when the stream was
  // settled already: the body is the caller's to give back and credit.
  Error Receive(Body& body, bool end, bool& late);
  // The stream is lost (CANCEL, the connection's end): its upload fails, its
  // download allowance ends and a following handler's context is cancelled.
  void Lose(const Error& cause);
};

class Call {
 public:
  Call(std::shared_ptr<Stream> stream, Body request, std::uint32_t length);
  ~Call();

  // What the handler is given.
  const Context& ctx() const noexcept { return stream_->ctx; }
  std::string_view request() const noexcept { return request_.data; }
  wire::Method method() const noexcept { return stream_->method; }
  Session& session() const noexcept { return stream_->session; }
  ServerState& server() const noexcept;
  Stream& stream() const noexcept { return *stream_; }

  // The answer builders; M is any message with Append(std::string&).
  template <class M>
  Error Respond(const M& m) {
    StartFrame(wire::Kind::Response, wire::kEnd);
    m.Append(*frame_);
    if (Error e = Fits()) return e;
    return Final();
  }
  template <class M>
  Error Begin(const M& m) {
    StartFrame(wire::Kind::Response, 0);
    m.Append(*frame_);
    if (Error e = Fits()) return e;
    return Began();
  }
  template <class M>
  Error Item(const M& m) {
    StartFrame(wire::Kind::Data, 0);
    m.Append(*frame_);
    if (Error e = Fits()) return e;
    return SendData();
  }
  template <class M>
  Error Trailer(const M& m) {
    StartFrame(wire::Kind::Data, wire::kEnd);
    m.Append(*frame_);
    if (Error e = Fits()) return e;
    if (gather_) return FinalRun();
    if (Error e = TakeSends()) return e;
    return Final();
  }
  // From now on the answer's frames are held and written in runs (see
  // above). For answers built whole before they are sent, never for one that
  // waits between its items.
  void Gather() noexcept { gather_ = true; }
  // Raw bytes as one DATA frame, with END when last; callers cut them to at
  // most the agreed body size. The bytes are written where they are.
  Error Chunk(std::string_view bytes, bool last);
  // Raw bytes as DATA frames of `piece` bytes each (the last one shorter
  // when the bytes run out), none with END; piece is at most the agreed body
  // size. Frames go in runs of up to half the client's window, each run
  // charged once and written from the caller's bytes in one gathered write.
  Error Chunks(std::string_view bytes, std::size_t piece);

  // The next upload body, whether it is the last, or why there is none
  // (ErrEOF after the last). Hand each body back with Consumed.
  Result<Inbox::Next> Receive();
  void Consumed(Body&& body);
  // Declares that the handler follows until the client goes away.
  void Follow();
  // Holds the estimated size of a streamed answer against the store's
  // memory budget until the reservation goes; without a budget it holds
  // nothing and size is not called.
  Result<Reservation> HoldAnswer(FunctionRef<std::int64_t()> size);

  // Stores what an open or a claim gave out in the connection's table, in
  // the place the worker kept for it there; its number.
  template <class T>
  std::uint64_t AddHandle(Handles<T>& table, std::type_identity_t<std::shared_ptr<T>> value) {
    const bool kept = place_ == &table;
    if (kept) place_ = nullptr;
    return table.Add(std::move(value), kept);
  }

  // The agreed largest body of the connection.
  std::uint32_t MaxBody() const noexcept;

  // The worker's side.
  void Lend(std::string* frame) noexcept { frame_ = frame; }
  // The call runs on the connection's reader: a wait for the download's
  // credit reads the client's frames meanwhile, since nobody else does.
  void OnReader() noexcept { on_reader_ = true; }
  bool ended() const noexcept { return ended_; }
  // The table in which a place was kept for the handler's value, until the
  // handler takes it; the worker gives back a place left untaken.
  void KeepPlace(HandlePlaces* table) noexcept { place_ = table; }
  HandlePlaces* TakePlace() noexcept { return std::exchange(place_, nullptr); }
  // Sends err as the stream's failure frame; none once it went out.
  Error Fail(const Error& err);
  Body TakeRequest() { return std::move(request_); }
  std::uint32_t request_length() const noexcept { return request_length_; }

 private:
  void StartFrame(wire::Kind kind, wire::Flags flags);
  Error Fits();
  Error Fits(std::size_t body);
  Error Began();
  Error SendData();
  Error TakeSends();
  Error Final();
  // Gathering: adds the built frame to the run, writing the run first when
  // the frame would take it past kRunBytes of DATA; writes the run; writes
  // the run with the built frame, the stream's last.
  // Checks the built frame, writing the run first when the frame would take
  // it past the limit; the frame's body size.
  Result<std::int64_t> RoomInRun();
  Error AddToRun();
  Error WriteRun();
  Error FinalRun();
  // Takes n bytes from the stream's download allowance.
  Error Charge(std::int64_t n);
  std::int64_t RunLimit() const noexcept;

  std::shared_ptr<Stream> stream_;
  Body request_;
  std::uint32_t request_length_;
  std::string* frame_ = nullptr;
  bool began_ = false, ended_ = false;
  bool gather_ = false;
  bool on_reader_ = false;
  HandlePlaces* place_ = nullptr;
  std::string run_;               // whole frames held for one write
  std::size_t run_response_ = 0;  // the bytes of a RESPONSE at the run's start
  std::int64_t run_data_ = 0;     // DATA body bytes in the run, charged when it goes
  std::vector<std::string_view> parts_;  // a run of Chunks: headers and the bytes between them
};

// The DATA bytes a gathered run holds before it is written.
inline constexpr std::int64_t kRunBytes = 64 * 1024;
// The most frames of one run of Chunks.
inline constexpr std::size_t kMaxRunFrames = 32;

}  // namespace quernhold::server::detail
