// Flow control of the frame protocol, shared by both ends of a connection.
// It moves opaque byte strings (each one whole encoded frame) and counts
// bytes; it knows nothing of frame kinds.
//
//   Writer     the one writer of a connection: senders queue their frame;
//              the first that finds no write under way leads and writes the
//              whole queue itself, batch after batch (a group write). Send
//              waits while the queue is over its bound; Post never waits.
//   Allowance  the bytes a sender may still send on a stream or connection:
//              taken before a frame goes out, granted back by the peer's
//              CREDIT frames.
//   Credit     a receiver's window: bytes received are charged and refused
//              past it; once half a window has been consumed the whole count
//              is handed back, to be returned in a CREDIT frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"
#include "quernhold/base/sync.h"

namespace quernhold::server::internal::flow {

// A frame offered after the writer was sealed by SendLast.
inline const Error ErrWriterStopped = Sentinel(Error::New("the connection's writer stopped"));
// Post found the unwritten queue would pass twice the bound: the peer has
// stopped reading. The writer has failed for good.
inline const Error ErrPeerReadsNone = Sentinel(Error::New("the peer reads none of what is written to it"));
// The end of an allowance ended without a reason, and the answer of a take
// whose done signal fired.
inline const Error ErrSenderEnded = Sentinel(Error::New("flow: the sender ended"));

// Batch buffers up to this capacity are kept for the next batch; larger ones
// are let go after their write, so one large batch does not pin its buffer
// for the life of the connection.
inline constexpr std::size_t kSpareLimit = 1 << 20;

// A byte stream that can also take bytes without waiting: what a thread
// that must never wait on the peer writes through (Writer::Offer).
class Prompt {
 public:
  virtual ~Prompt() = default;
  // Writes what the stream takes at once of the parts (their concatenation,
  // in order), without waiting; the count of bytes taken.
  virtual Result<std::size_t> WriteNow(std::span<const std::string_view> parts) = 0;
  // Whether bytes WriteNow took are still held by the stream itself, to go
  // out with its next write (even an empty one).
  virtual bool Holding() = 0;
};

class Writer {
 public:
  // Writes to `to`, which must outlive the Writer (and write all it is given
  // or fail). bound is the queue's bound in bytes. now, when given, is the
  // same stream's way to write without waiting, which Offer uses.
  Writer(quernhold::Writer& to, std::int64_t bound, Prompt* now = nullptr);
  // Waits for a lead that Post started to end; whoever owns the connection
  // closes it first, which makes a blocked write return.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a copy of the frame, waiting while the queue is over its bound,
  // and leads the write when none is under way (then returns after the
  // queue is empty). The stored error, ErrWriterStopped after SendLast, or
  // none. A failure of a write someone else leads surfaces on the next call.
  Error Send(std::string_view frame);
  // Send for a frame in parts (a header and a body held elsewhere, or a run
  // of such frames), written as their concatenation. When nothing is queued
  // or being written the parts go out straight from the caller's buffers in
  // one gathered write, with no copy; else they are queued as Send queues.
  Error SendParts(std::span<const std::string_view> parts);
  // Queues a copy of the frame without ever waiting; a short-lived thread
  // leads when no write is under way. Past twice the bound it fails the
  // writer with ErrPeerReadsNone.
  Error Post(std::string_view frame);
  // Sends without ever waiting, for a thread that must keep reading: when
  // no write is under way, writes what the stream takes now (the common
  // case: all of it, in one call, with no copy) and leaves the rest to a
  // short-lived leader; else queues as Post does.
  Error Offer(std::span<const std::string_view> parts);
  // The bytes queued and not yet taken by a leader.
  std::int64_t Queued() const;
  // Queues the connection's last frame, seals the writer and waits until
  // everything queued has been written or the writer failed.
  Error SendLast(std::string_view frame);
  // Waits until everything queued has been written or the writer failed;
  // the stored error or none.
  Error Flush();
  // Fails the writer with err (kept unless it failed already) and drops the
  // queue. A write in progress finishes; nothing more is written.
  void Stop(Error err);

  // The capacity of the buffer kept for the next batch (tests).
  std::size_t SpareCapacity() const;

 private:
  // Writes batches until the queue is empty or the writer failed; entered
  // and left with mu_ held through g.
  void Lead(std::unique_lock<std::mutex>& g);
  void LeadAlone();
  // Post's work, with mu_ held: queues the parts (size bytes in all) and
  // starts a leader when no write is under way.
  Error PostLocked(std::span<const std::string_view> parts, std::int64_t size);
  // Starts a short-lived leader; writing_ is set. False (the writer failed)
  // when no thread could be had.
  bool LeadOnAThread();
  Error Refusal() const;
  void FailLocked(Error err);
  bool Drained() const { return err_ || (!writing_ && queued_.empty()); }

  mutable std::mutex mu_;
  std::condition_variable room_;  // every change that may let a waiter on is broadcast
  std::string queued_;
  std::string spare_;
  bool has_spare_ = false;
  bool writing_ = false;
  quernhold::Writer* w_;
  Prompt* now_;
  bool held_ = false;  // the stream holds bytes Offer gave it: a leader writes them out
  Error err_;
  const std::int64_t bound_;
  bool sealed_ = false;
  int posted_leads_ = 0;  // leads running on threads Post started
};

// Writes the parts to a writer that has no gathered write of its own (TLS,
// a pair of descriptors): small parts are joined into writes of up to
// kJoinedWrite bytes, so that a frame's header does not go alone; a part
// that large goes as it is.
inline constexpr std::size_t kJoinedWrite = 64 * 1024;
Error WriteJoined(quernhold::Writer& to, std::span<const std::string_view> parts);

class Allowance {
 public:
  explicit Allowance(std::int64_t bytes);

  // Waits until the allowance holds n bytes and takes them all at once.
  // Fails with the allowance's end error (which goes before the bytes), the
  // context's error, or ErrSenderEnded when done fires. The context and done
  // are looked at only while waiting: a take the allowance can satisfy
  // succeeds even when they have ended.
  Error TakeUntil(const Context& ctx, std::int64_t n, Signal* done);
  Error Take(const Context& ctx, std::int64_t n) { return TakeUntil(ctx, n, nullptr); }
  // Takes n bytes when the allowance holds them now; false (nothing taken)
  // when it does not or has ended.
  bool TryTake(std::int64_t n);
  // Adds n bytes and wakes the waiters; nothing once ended.
  void Grant(std::int64_t n);
  // Ends the allowance with err, or ErrSenderEnded when err is empty; the
  // first end wins, and an ended allowance refuses every take.
  void End(Error err = {});
  // Why the allowance ended; none while it is open.
  Error Ended();

 private:
  std::mutex mu_;
  std::int64_t bytes_;
  Error ended_;
  std::shared_ptr<Signal> changed_;  // fired and replaced on every grant; fired for good on the end
};

// A receiver's window. Lock-free: Receive on the reading thread, Consume on
// any thread that is done with received bytes.
class Credit {
 public:
  explicit Credit(std::int64_t window) noexcept : window_(window) {}

  // Charges n received bytes; false (nothing charged) when they would pass
  // the window. Exactly filling the window is accepted.
  bool Receive(std::int64_t n) noexcept;
  // Counts n consumed bytes and returns what to hand back to the sender now:
  // the whole consumed count once it reaches half the window, else 0. Each
  // byte is handed back exactly once, however many threads consume.
  std::int64_t Consume(std::int64_t n) noexcept;

  std::int64_t window() const noexcept { return window_; }

 private:
  const std::int64_t window_;
  std::atomic<std::int64_t> outstanding_{0};
  std::atomic<std::int64_t> consumed_{0};
};

}  // namespace quernhold::server::internal::flow
