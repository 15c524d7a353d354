// The state behind Conn and Stream, shared by the callers' threads and the
// connection's receive thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/sync.h"
#include "quernhold/server/internal/client/byte_stream.h"
#include "quernhold/server/internal/flow/flow.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"

namespace quernhold::server::internal::client::detail {

// One entry of a stream's queue: a frame, or the error that ends the stream
// in place of one.
struct Entry {
  wire::Header header;
  std::string body;
  quernhold::Error err;
};

struct StreamState {
  StreamState(std::uint32_t stream_id, std::int64_t window_bytes, std::optional<std::int64_t> upload_credit)
      : id(stream_id), window(window_bytes) {
    if (upload_credit) sends = std::make_unique<flow::Allowance>(*upload_credit);
  }

  const std::uint32_t id;
  // The receive window, refunded to the server as DATA is taken.
  flow::Credit window;
  // What may still be uploaded; only on a stream opened without END.
  std::unique_ptr<flow::Allowance> sends;
  // Fires when the upload side ends; upload_err says why.
  Signal upload_done;

  std::mutex mu;  // over frames, ended, upload_err
  std::deque<Entry> frames;
  bool ended = false;
  quernhold::Error upload_err;
  // Set after each frame is queued.
  Trigger ready;
  // A CANCEL went out for the stream.
  std::atomic<bool> cancelled{false};

  // Ends the upload side with err ("client: the stream ended" when none);
  // the first reason wins.
  void EndUpload(quernhold::Error err);
  // Appends an entry and, with wake, wakes the reader of the stream.
  void Queue(Entry e, bool wake = true);
};

struct ConnState {
  explicit ConnState(std::unique_ptr<ByteStream> stream, std::int64_t window_bytes);
  ~ConnState();

  std::unique_ptr<ByteStream> conn;
  flow::Writer writer;
  wire::Reader reader;
  wire::Welcome welcome;
  // The connection credit, from WELCOME on.
  std::unique_ptr<flow::Allowance> credit;
  const std::int64_t window;

  std::mutex mu;  // over streams, next, go_away, ended
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::uint32_t next = 0;
  std::optional<wire::GoAway> go_away;
  quernhold::Error ended;
  // Fires when the connection has ended (End).
  Signal read;
  // Fires when the receive thread has left.
  Signal exited;

  // Frames read from the server, counted for the silence watch.
  std::atomic<std::uint64_t> heard{0};

  // The silence watch (Conn::WatchSilence): it looks every tenth of
  // `within`, PINGs a server it has not heard since its last look, and ends
  // the connection once it has heard nothing for `within`. Two timers
  // alternate, so that a look arms the next one without touching the timer
  // it runs on.
  struct WatchTimer {
    ContextCallback callback;
    Canceler cancel;
  };
  std::mutex watch_mu;  // over the fields below
  Duration watch_within{0};
  std::uint64_t watch_heard = 0;
  SteadyTime watch_since;  // the look that last found something heard
  bool watch_pinged = false;
  bool watch_stopped = false;  // Close: no look arms another
  bool silenced = false;       // the watch ended the connection and shut the stream
  WatchTimer watch[2];
  int watch_slot = 0;

  // Starts (or, with 0, stops) the watch.
  void Watch(Duration within);
  // One look; arms the next unless the watch has stopped or ended the
  // connection. Runs on the timer thread: it never waits.
  void Look();
  // Arms the timer of the next look (with watch_mu held).
  void ArmLook();
  // Stops the watch for good and waits out a look that runs.
  void StopWatch();

  std::mutex close_mu;  // over the fields below
  bool receiving = false;  // the receive thread was started
  quernhold::Error close_err;
  bool closed = false;

  // Taking turns at reading. Over a byte stream with a poll descriptor, the
  // thread that reads is either the receive thread or a caller waiting for
  // its own answer, one at a time: a caller that finds nobody reading reads
  // itself, so that its answer costs no hand-off between threads. The
  // receive thread reads while no caller has read for a while (frames nobody
  // waits for: PING, GOAWAY, the end of the connection), and whenever a
  // caller needs it: a frame too large for the buffer (read as its bytes
  // come), a wait for credit, Close. Whoever holds the turn owns `reader`.
  // Over any other stream the receive thread alone reads.
  const int poll_fd;
  int waker = -1;  // an eventfd raised to make the reading thread look up
  std::mutex turn_mu;  // over the fields below
  std::condition_variable turn_cv;  // the receive thread's wait
  bool turn_held = false;
  bool receiver_holds = false;
  bool receiver_wanted = false;  // the next turn is the receive thread's
  bool waker_raised = false;
  bool stopping = false;         // Close: the receive thread reads once more and leaves
  std::uint64_t caller_turns = 0;
  std::vector<StreamState*> wanting;  // callers waiting for the turn
  std::atomic<bool> over{false};      // End ran

  // Whether callers take turns at reading (else the receive thread alone reads).
  bool TakesTurns() const noexcept { return poll_fd >= 0 && waker >= 0; }
  // What a turn's reading came to.
  enum class Round { Read, Woken, Large };

  // Starts the receive thread.
  quernhold::Error StartReceiving();
  void Receive();
  // The receive thread's loop over a stream it alone reads.
  void ReceiveAlone();
  // One turn's reading: waits until the stream has bytes (a blocking read
  // with block, else a poll that the waker also ends), reads once and
  // queues every frame buffered whole. The receive thread also reads the
  // frames too large for the buffer, and a caller with block one of them a
  // turn; any other caller gets Large and leaves it to the receive thread.
  Result<Round> ReadRound(bool receiver, bool block);
  // What one reading thread sorts frames with while it reads on: the streams
  // to wake once the frames already read are queued, and the stream the
  // last DATA went to, so that the frames after it on the same stream (a
  // page's records) are queued without finding their stream again.
  struct Sorting {
    std::vector<std::shared_ptr<StreamState>> woken;
    std::uint32_t last_id = 0;
    std::shared_ptr<StreamState> last;
    void Wake();
  };
  // Sorts one frame: queues a RESPONSE or DATA on its stream, grants
  // credit, answers a PING, keeps a GOAWAY.
  quernhold::Error Dispatch(const wire::Header& h, std::string body, Sorting& sorting);
  // A caller's turn at reading, until its stream has an entry, its context
  // ends (the context's error) or the receive thread is needed.
  quernhold::Error Lead(StreamState& s, const Context& ctx);
  // Whether the caller of s takes the turn (else s joins the wanting).
  bool TakeTurn(StreamState& s);
  // A caller gives the turn back.
  void GiveTurn();
  // A caller stops waiting for the turn; leaving, it passes a free turn on.
  void Unwant(StreamState& s, bool leaving);
  // Asks the receive thread to read now (a caller is about to wait for
  // credit, which only reading brings).
  void Nudge();
  void RaiseWaker() noexcept;
  // Queues a RESPONSE or DATA on its stream, which joins the woken when its
  // reader is to be woken once the frames already read are queued.
  void Deliver(const wire::Header& h, std::string body, Sorting& sorting);
  void Grant(const wire::Header& h, std::string_view body);
  // Ends the connection with err: every open stream, the credit, the writer.
  // Only the first call does anything.
  void End(const quernhold::Error& err);
  // Closes the byte stream and waits for the receive thread to end (once).
  quernhold::Error Close();
  // Writes one frame through the writer (waiting while it is full).
  quernhold::Error SendFrame(const wire::Header& h, std::string_view body);
};

}  // namespace quernhold::server::internal::client::detail
