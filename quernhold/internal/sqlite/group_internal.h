// The queue and leader of a File's grouped writes: seen by file.cc,
// group.cc and the tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/base/sync.h"

namespace quernhold::internal::sqlite {

class File;

enum class writeState : std::uint8_t {
  writeQueued = 0,   // in the queue; may still leave it
  writeLeading = 1,  // the leader, or handed the lead (first of the queue)
  writeTaken = 2,    // taken into a group's transaction
  writeSettled = 3,  // its outcome is set and done fired
};

// One call of UpdateGroupedAs; it lives on the caller's stack.
struct groupedWrite {
  groupedWrite(const Context& c, std::string_view l, std::int64_t b, FunctionRef<Error(Writer&)> w,
               Functions f) noexcept
      : ctx(c), label(l), bytes(b), write(w), want(f) {}

  const Context& ctx;
  std::string_view label;
  std::int64_t bytes;
  FunctionRef<Error(Writer&)> write;
  Functions want;  // the functions its statements run with
  writeState state = writeState::writeQueued;  // guarded by Group::mu_
  Signal lead;                                 // fired when handed the lead
  Signal done;                                 // fired when err holds the outcome
  std::atomic<bool> released{false};           // the settling thread let go of it
  Error err;
  std::exception_ptr thrown;  // what the write function threw, for its caller
  Error own;                  // the leader's slot for the write's own error
  groupedWrite* prev = nullptr;  // in the queue
  groupedWrite* next = nullptr;  // in the queue, then in the taken group
  // Settled writes of the same group this one wakes once it is woken, so
  // that a group's callers wake in a tree rather than one by one.
  groupedWrite* fan[2] = {nullptr, nullptr};
};

class Group {
 public:
  explicit Group(File& f);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  Error Run(const Context& ctx, std::string_view label, std::int64_t bytes, FunctionRef<Error(Writer&)> write,
            Functions want);

  // Bounds of one group.
  static constexpr std::size_t kMaxWrites = 1024;
  static constexpr std::int64_t kMaxBytes = 8 << 20;
  // Groups one leader commits in a row while writes stay queued, so that
  // the lead is not handed to a thread that must first be woken; its own
  // caller waits for them.
  static constexpr int kLeadRounds = 4;

 private:
  friend class GroupTestPeer;
  bool enqueue(groupedWrite& w);
  Error follow(groupedWrite& w);
  Error lead(groupedWrite& w);
  Error waitForWriter(groupedWrite& w);
  void resign(groupedWrite& w, const Error& err);
  void passLead();
  void gather();
  // Settles a committed group's writes; the leader's own among them.
  void wake(groupedWrite* settled, groupedWrite& leader) noexcept;
  void commitGroup(const Context& ctx);
  // The functions a group asks of the writer: those of the first queued
  // write that asks for any.
  Functions queuedWant();
  // Takes the queued writes of one group into taken_, in order: those that
  // ask for `set` or for none (all when `set` is Any); the others stay
  // queued.
  void take(Functions set);
  // Under mu_: the taken writes' states and last_; returns the list to settle.
  groupedWrite* answer();
  // Fires done; w may be gone once this returns.
  static void settle(groupedWrite& w) noexcept;
  // The settled write's outcome; rethrows what its function threw.
  Error finish(groupedWrite& w);
  void unlink(groupedWrite& w) noexcept;

  File& f_;
  std::mutex mu_;
  groupedWrite* head_ = nullptr;  // the queue, in arrival order
  groupedWrite* tail_ = nullptr;
  std::size_t size_ = 0;
  bool leading_ = false;
  std::int64_t last_ = 0;
  Duration held_{0};  // only the current leader touches it
  // While the leader gathers: the queue size it waits for (0: nobody
  // gathers). The enqueue that reaches it pokes grew_.
  std::size_t want_ = 0;
  Trigger grew_;
  // The current group's writes, linked through next; only the leader
  // touches them.
  groupedWrite* taken_ = nullptr;
  std::size_t taken_count_ = 0;
};

}  // namespace quernhold::internal::sqlite
