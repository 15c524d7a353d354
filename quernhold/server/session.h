// A session: one admitted connection. Its handshake, the reader loop that
// takes every frame the client sends, the connection's receive credit, the
// opening of streams, the silence watch, going away when the server closes,
// and the end with its last GOAWAY. The thread that serves the connection is
// its reader; requests run on the session's own workers, a pool that grows
// whenever a request arrives while every worker is busy (256 at most) and
// lives as long as the connection. A quick call (a read answered at once)
// that arrives while no worker is busy runs on the reader itself, and so do a
// brief write and a bulk call of records or metrics when nothing more of the
// connection waits to be read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/log.h"
#include "quernhold/base/sync.h"
#include "quernhold/server/call.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/handles.h"
#include "quernhold/server/internal/flow/flow.h"
#include "quernhold/server/timer.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"

namespace quernhold::server::detail {

class ServerState;

// What the handshake settled for the connection.
struct Agreed {
  std::uint32_t maxBody = 0;         // the largest body either side may send
  std::uint32_t inFlight = 0;        // streams open at once
  std::uint32_t streamCredit = 0;    // the upload window of a stream
  std::uint32_t downloadCredit = 0;  // the window the client grants each download
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerState& server, std::unique_ptr<Conn> conn, bool remote, const Context& parent);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the connection to its end; on the thread that serves it.
  Error Serve();
  // The server is closing: GOAWAY "unavailable", no new request, close once
  // the running streams finished.
  void GoAway();
  // Ends the session at once with cause as its context's cause.
  void Stop(const Error& cause);

  bool remote() const noexcept { return remote_; }
  Conn& conn() noexcept { return *conn_; }

  // For workers, calls and handlers.
  ServerState& server() const noexcept { return server_; }
  const Logger& log() const noexcept { return log_; }
  const wire::Capability& capability() const noexcept { return capability_; }
  const std::string& client() const noexcept { return client_; }
  const Agreed& agreed() const noexcept { return agreed_; }
  const Context& ctx() const noexcept { return ctx_; }
  std::mutex& mu() noexcept { return mu_; }
  // Sends one encoded frame; a failure stops the session.
  Error Send(std::string_view frame);
  // Sends one frame, or a run of them, given in parts (see flow::Writer).
  Error SendParts(std::span<const std::string_view> parts);
  // Sends the last frame of a stream, which leaves the table of streams.
  Error Finish(Stream& stream, std::string_view frame) { return Finish(stream, {&frame, 1}); }
  Error Finish(Stream& stream, std::span<const std::string_view> parts);
  // Refunds consumed body bytes to the connection credit.
  void LetGo(std::int64_t n);
  // For a call running on the reader: takes n bytes from its download
  // allowance, reading and sorting the client's frames until they are
  // granted (the allowance's end, the context's or the connection's
  // failure otherwise). Every REQUEST read meanwhile goes to a worker.
  Error TakeReading(flow::Allowance& sends, const Context& ctx, std::int64_t n);
  bool IsGoingAway();

  // The connection's handle tables.
  Handles<KVHandle> kvHandles;
  Handles<JobsHandle> jobsHandles;
  Handles<HeldJob> claims;
  Handles<BlobsHandle> blobsHandles;
  Handles<SQLHandle> sqlHandles;

  // Threads applying this connection's settle outcomes, and workers of its
  // remote work streams, against the connection's bounds of each.
  std::atomic<std::int64_t> settling{0};
  std::atomic<std::int64_t> remoteWorkers{0};

  // Workers started so far (tests).
  std::int64_t WorkersStarted() const noexcept { return workers_.started.load(std::memory_order_relaxed); }
  // Workers running a call now (tests).
  std::int64_t WorkersBusy() const noexcept { return workers_.busy.load(std::memory_order_acquire); }
  // Frame headers the reader has read since the handshake (tests).
  std::uint64_t FramesHeard() const noexcept { return heard_.load(std::memory_order_relaxed); }
  // Calls answered by the reader itself so far (tests).
  std::int64_t AnsweredByReader() const noexcept { return answered_here_.load(std::memory_order_relaxed); }

  // Which of the server's bounds the session counts against, and its place
  // among the handshakes of its kind (oldest first); the server's to change,
  // under its lock. Displaced: it gave way to a newer connection.
  enum class Slot { None, Local, Remote, Handshake, Displaced };
  Slot slot = Slot::None;
  std::list<Session*>::iterator handshaking;
  // The connection's number in the order connections arrived.
  std::uint64_t arrival = 0;

 private:
  struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Call>> calls;  // at most inFlight: each has an open stream
    bool closed = false;
    std::atomic<std::int64_t> busy{0};
    std::atomic<std::int64_t> started{0};  // changed by the reader alone
    WaitGroup running;
  };

  Error Handshake();
  std::optional<wire::Capability> Admit(const wire::Hello& hello);
  Error RefuseHello(const wire::Code& code, const Error& err);
  Error Read();
  Error Take(const wire::Header& h);
  Error Request(const wire::Header& h);
  Error Data(const wire::Header& h);
  Error CancelStream(std::uint32_t id);
  Error Grant(const wire::Header& h);
  Error Pong(const wire::Header& h);
  Error ReadSmallBody();
  // The pending body, read into a pooled buffer.
  Result<Body> ReadBody(std::uint32_t n);
  std::shared_ptr<Stream> FindStream(std::uint32_t id);
  Error Unavailable(std::uint32_t id);
  Error LetGoFromReader(std::int64_t n);
  Error End(const Error& err);
  Error SayLast(const wire::Code& code, const std::string& message);
  void LoseStreams(const Error& cause);
  void CloseWritten();
  void Close();
  Error Linger();

  // Workers.
  Error Run(std::unique_ptr<Call> call);
  void Work();
  void Handle(Call& call);
  void Settle(Call& call, Error err);
  // For an open or a claim: keeps a place for its handle in the table of
  // its kind, or returns the limit error that answers it when the table is
  // full with the handles held and the places kept.
  Error RoomForHandle(Call& call);
  void StopWorkers();

  // The silence watch.
  void Look();

  // The connection as the writer's way to write without waiting.
  struct ConnPrompt final : flow::Prompt {
    Conn* conn;
    explicit ConnPrompt(Conn* c) : conn(c) {}
    Result<std::size_t> WriteNow(std::span<const std::string_view> parts) override { return conn->WriteNow(parts); }
    bool Holding() override { return conn->Holding(); }
  };

  ServerState& server_;
  std::unique_ptr<Conn> conn_;
  const bool remote_;
  Logger log_;
  wire::Reader reader_;
  ConnPrompt prompt_;
  flow::Writer writer_;
  wire::Capability capability_;
  std::string client_;
  Agreed agreed_;
  flow::Credit credit_;
  Context parent_;
  Context ctx_;
  Canceler cancel_;

  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  bool going_away_ = false;

  Workers workers_;
  std::atomic<std::uint64_t> heard_{0};
  std::string small_;  // the reader's buffer for CANCEL, CREDIT, PING and PONG bodies
  std::string here_;   // the reader's frame buffer for the quick calls it answers itself
  bool answering_ = false;         // the reader runs a call (its own field)
  std::atomic<bool> deaf_{false};  // ... and reads nothing meanwhile: busy, not unheard
  Error read_failed_;       // why reading for a call on the reader failed (the reader's own)
  std::atomic<std::int64_t> answered_here_{0};

  std::once_flag closing_;
  Error close_err_;

  // The silence watch: looks every `silence`; PINGs a silent client once,
  // then stops it. Two timers alternate, so a look arms the next one without
  // touching the timer it runs on.
  std::mutex watch_mu_;
  Timer watch_[2];
  int watch_slot_ = 0;
  std::uint64_t last_heard_ = 0;
  bool pinged_ = false, watch_stopped_ = true;
};

// A GOAWAY frame with its code and message.
std::string GoAwayFrame(const wire::Code& code, const std::string& message);

// Closes the connection's writing side and reads and drops what the peer
// still sends, for at most d; none for the end of the stream.
Error Linger(Conn& conn, Duration d);

}  // namespace quernhold::server::detail
