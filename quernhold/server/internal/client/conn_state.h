// The state behind Conn and Stream, shared by the callers' threads and the
// connection's receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
  // Fires when the receive thread has ended.
  Signal read;

  std::mutex close_mu;  // over the fields below
  bool receiving = false;  // the receive thread was started
  quernhold::Error close_err;
  bool closed = false;

  // Starts the receive thread.
  quernhold::Error StartReceiving();
  void Receive();
  // Queues a RESPONSE or DATA on its stream, which joins woken when its
  // reader is to be woken once the frames already read are queued.
  void Deliver(const wire::Header& h, std::string body, std::vector<std::shared_ptr<StreamState>>& woken);
  void Grant(const wire::Header& h, std::string_view body);
  // Ends the connection with err: every open stream, the credit, the writer.
  void End(const quernhold::Error& err);
  // Closes the byte stream and waits for the receive thread to end (once).
  quernhold::Error Close();
  // Writes one frame through the writer (waiting while it is full).
  quernhold::Error SendFrame(const wire::Header& h, std::string_view body);
};

}  // namespace quernhold::server::internal::client::detail
