// Group commit. No thread is dedicated to committing: the first write that
// finds nobody leading leads. It takes the write slot, gathers briefly when
// the load suggests more writes are on their way, runs a batch of queued
// writes in one transaction (each in a savepoint of its own), commits once
// and answers every write of the batch. While writes stay queued it leads
// the next batch itself, up to kLeadRounds batches (waking a sleeping thread
// to lead costs a scheduler round trip on a busy machine); then it hands the
// lead to the first write still queued. Its own write is answered with its
// batch, but its caller returns only when it stops leading. The queue's
// mutex is never held while waiting or running SQL.
//
// A batch runs on the writer connection with the functions that the first
// queued write asking for any asks for (the one used last when none does),
// and takes the writes that ask for those or for none: those asking for the
// other set stay queued, in order, for the next batch. So no transaction of
// a batch changes its connection's functions, and alternating callers of
// the two kinds cost a commit each, not a new connection.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "quernhold/base/scope_guard.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/internal/sqlite/group_internal.h"
#include "quernhold/internal/sqlite/statement_cache.h"
#include "quernhold/internal/sqlite/tx.h"

namespace quernhold::internal::sqlite {
namespace {

constexpr Duration kMaxGather = std::chrono::milliseconds(2);

class groupedWriter;

// A grouped write's Writer whose statements keep their context's deadline.
class deadlineWriter final : public Writer {
 public:
  explicit deadlineWriter(groupedWriter& g) noexcept : grouped_(g) {}
  groupedWriter& grouped() noexcept { return grouped_; }

 protected:
  Result<Rows> DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<ExecResult> DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) override;
  Result<Rows> DoQueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                              std::span<const Arg> args) override;
  Result<ExecResult> DoExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                   std::span<const Arg> args) override;

 private:
  Context bound(const Context& ctx);
  groupedWriter& grouped_;
};

// The Writer a grouped write is given: the writer connection, with every
// statement detached from its context's cancellation and deadline.
class groupedWriter final : public Writer {
 public:
  explicit groupedWriter(PreparedConn& conn) noexcept : conn_(conn), deadline_(*this) {}

  PreparedConn& conn() noexcept { return conn_; }
  Writer& untilDeadline() noexcept { return deadline_; }
  Deferred defer(GroupEnd& hook) {
    if (std::find(ends_.begin(), ends_.end(), &hook) != ends_.end()) return Deferred::Again;
    ends_.push_back(&hook);
    return Deferred::First;
  }
  void ended(bool kept) noexcept {
    for (GroupEnd* h : ends_) h->WriteEnded(kept);
  }
  // Runs the registered hooks once, in the order they came.
  Error runEnds(const Context& ctx) {
    for (GroupEnd* h : ends_)
      if (Error err = h->Run(ctx, *this)) return err;
    return {};
  }
  // Releases the deadline contexts made for the write that just ran.
  void letGo() noexcept { deadlines_.clear(); }

 protected:
  Result<Rows> DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) override {
    return conn_.QueryContext(WithoutCancel(ctx), query, args);
  }
  Result<ExecResult> DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) override {
    return conn_.ExecContext(WithoutCancel(ctx), statement, args);
  }
  Result<Rows> DoQueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                              std::span<const Arg> args) override {
    return conn_.QueryChecked(WithoutCancel(ctx), checks, query, args);
  }
  Result<ExecResult> DoExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                   std::span<const Arg> args) override {
    return conn_.ExecChecked(WithoutCancel(ctx), checks, statement, args);
  }

 private:
  friend class deadlineWriter;
  PreparedConn& conn_;
  std::vector<Canceler> deadlines_;
  std::vector<GroupEnd*> ends_;
  deadlineWriter deadline_;
};

Context deadlineWriter::bound(const Context& ctx) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return WithoutCancel(ctx);
  auto [dctx, release] = WithDeadline(WithoutCancel(ctx), *deadline);
  grouped_.deadlines_.push_back(std::move(release));
  return dctx;
}

Result<Rows> deadlineWriter::DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  return grouped_.conn_.QueryContext(bound(ctx), query, args);
}

Result<ExecResult> deadlineWriter::DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) {
  return grouped_.conn_.ExecContext(bound(ctx), statement, args);
}

Result<Rows> deadlineWriter::DoQueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                                            std::span<const Arg> args) {
  return grouped_.conn_.QueryChecked(bound(ctx), checks, query, args);
}

Result<ExecResult> deadlineWriter::DoExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                                 std::span<const Arg> args) {
  return grouped_.conn_.ExecChecked(bound(ctx), checks, statement, args);
}

const Error ErrGroupEnded = Sentinel(Error::New("a grouped write ended its group's transaction"));
const Error ErrGroupRolledBack = Sentinel(Error::New("SQLite rolled the group's transaction back after a failed write"));

Error Panicked(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Errorf("a grouped write panicked: %s", std::string_view(e.what()));
  } catch (...) {
    return Error::New("a grouped write panicked: an exception of unknown type");
  }
}

// Runs one of the savepoint statements that bracket every grouped write.
// They take no arguments and return no rows, so the cached statement is
// stepped as it is, without the general path's binding and bookkeeping
// (a sixth of the leader's work on such a statement).
Error savepointStep(const Context& ctx, PreparedConn& conn, std::string_view text) {
  auto st = conn.Prepare(ctx, text);
  if (!st) return Errorf("execute SQLite write: %w", st.error());
  Stmt* s = *st;
  if (s->busy()) {
    auto r = conn.ExecContext(ctx, text);
    return r ? Error() : r.error();
  }
  Conn& c = *conn.conn();
  Conn::Scope scope(c, ctx);
  const int rc = sqlite3_step(s->raw());
  Error err = rc == SQLITE_DONE ? Error() : Errorf("execute SQLite write: %w", c.ErrorOf(rc));
  sqlite3_reset(s->raw());
  return err;
}

// Runs one write in a savepoint of its own: the write's own error, and the
// error that ends the group (its hold passed, or a savepoint statement
// failed).
std::pair<Error, Error> runSavepoint(const Context& gctx, groupedWriter& gw, groupedWrite& w) {
  if (gctx.Done()) return {Error(), gctx.Err()};
  const Context sctx = WithoutCancel(gctx);
  PreparedConn& conn = gw.conn();
  if (Error e = savepointStep(sctx, conn, "savepoint grouped")) return {Error(), e};
  Error err;
  try {
    err = w.write(gw);
  } catch (...) {
    // Kept for the write's own caller; the rest of the group goes on.
    w.thrown = std::current_exception();
    err = Panicked(w.thrown);
  }
  gw.letGo();
  gw.ended(!err);
  if (!conn.conn()->InTransaction()) {
    // The group's transaction is gone, and no further write runs. A write
    // that failed had SQLite roll it back: nothing of the group is stored.
    // One that succeeded ended it with a statement of its own (a COMMIT or a
    // ROLLBACK): what the group wrote may be stored or not.
    if (err) return {err, ErrGroupRolledBack};
    return {Error(), ErrGroupEnded};
  }
  if (err) {
    if (Error e = savepointStep(sctx, conn, "rollback to grouped")) return {err, Join({err, e})};
    if (Error e = savepointStep(sctx, conn, "release grouped")) return {err, e};
    return {err, Error()};
  }
  if (Error e = savepointStep(sctx, conn, "release grouped")) return {Error(), e};
  return {Error(), Error()};
}

}  // namespace

Writer& UntilDeadline(Writer& w) {
  if (auto* g = dynamic_cast<groupedWriter*>(&w)) return g->untilDeadline();
  return w;
}

Deferred AtGroupEnd(Writer& w, GroupEnd& hook) {
  if (auto* g = dynamic_cast<groupedWriter*>(&w)) return g->defer(hook);
  if (auto* d = dynamic_cast<deadlineWriter*>(&w)) return d->grouped().defer(hook);
  return Deferred::No;
}

Error File::UpdateGroupedAs(const Context& ctx, std::string_view label, std::int64_t bytes,
                            FunctionRef<Error(Writer&)> write, Functions want) {
  if (WriterHeldByThisThread()) return refuseHeld("write SQLite");
  return writes_->Run(ctx, label, bytes, write, want);
}

Group::Group(File& f) : f_(f) {}

Error Group::Run(const Context& ctx, std::string_view label, std::int64_t bytes, FunctionRef<Error(Writer&)> write,
                 Functions want) {
  if (ctx.Done()) return ctx.Err();
  groupedWrite w(ctx, label, std::max<std::int64_t>(bytes, 0), write, want);
  if (enqueue(w)) return lead(w);
  return follow(w);
}

void Group::unlink(groupedWrite& w) noexcept {
  (w.prev ? w.prev->next : head_) = w.next;
  (w.next ? w.next->prev : tail_) = w.prev;
  w.prev = w.next = nullptr;
  --size_;
}

bool Group::enqueue(groupedWrite& w) {
  {
    std::lock_guard g(mu_);
    w.prev = tail_;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
    ++size_;
    if (!leading_) {
      leading_ = true;
      w.state = writeState::writeLeading;
      return true;
    }
    if (want_ == 0 || size_ < want_) return false;
    want_ = 0;
  }
  // The queue holds what the gathering leader waits for: it is woken once
  // per gather, not once per arrival.
  grew_.Poke();
  return false;
}

void Group::settle(groupedWrite& w) noexcept {
  w.done.Fire();
  w.released.store(true, std::memory_order_release);
}

Error Group::finish(groupedWrite& w) {
  w.done.Wait();
  // The settling thread may still be inside done.Fire: w stays until it
  // has let go (a few instructions at most).
  while (!w.released.load(std::memory_order_acquire)) std::this_thread::yield();
  for (groupedWrite* f : w.fan)
    if (f) settle(*f);
  if (w.thrown) std::rethrow_exception(w.thrown);
  return w.err;
}

Error Group::follow(groupedWrite& w) {
  WaitResult r = WaitAny({&w.lead, &w.done}, w.ctx);
  if (r.index == WaitResult::kContextEnded) {
    {
      std::lock_guard g(mu_);
      if (w.state == writeState::writeQueued) {
        unlink(w);
        return w.ctx.Err();
      }
    }
    // Handed the lead or taken already: the context no longer matters.
    r = WaitAny({&w.lead, &w.done}, Context::Background());
  }
  if (r.index == 0) return lead(w);
  return finish(w);
}

Error Group::lead(groupedWrite& w) {
  if (Error err = waitForWriter(w)) {
    resign(w, err);
    return finish(w);
  }
  for (int round = 1;; ++round) {
    gather();
    const SteadyTime start = SteadyClock::now();
    commitGroup(w.ctx);
    held_ = SteadyClock::now() - start;
    groupedWrite* settled;
    bool keep;
    {
      std::lock_guard g(mu_);
      settled = answer();
      keep = round < kLeadRounds && head_ && f_.write_slots_.TryAcquire();
      if (!keep) passLead();
    }
    wake(settled, w);
    if (!keep) break;
  }
  return finish(w);
}

void Group::wake(groupedWrite* settled, groupedWrite& leader) noexcept {
  // The group's callers wake in a tree: each woken write wakes two more
  // (finish). The leader's own write is settled here, outside the tree, as
  // it may go on leading before it returns.
  groupedWrite* order[kMaxWrites];
  std::size_t n = 0;
  for (groupedWrite* s = settled; s;) {
    groupedWrite* next = s->next;
    s->next = nullptr;
    if (s == &leader)
      settle(leader);
    else
      order[n++] = s;
    s = next;
  }
  for (std::size_t i = 0; i < n; i++) {
    order[i]->fan[0] = 2 * i + 1 < n ? order[2 * i + 1] : nullptr;
    order[i]->fan[1] = 2 * i + 2 < n ? order[2 * i + 2] : nullptr;
  }
  if (n > 0) settle(*order[0]);
}

Error Group::waitForWriter(groupedWrite& w) {
  Semaphore& slot = f_.write_slots_;
  if (slot.TryAcquire()) return {};
  WaitResult r = WaitAny({&slot}, w.ctx, SaturatingAdd(SteadyClock::now(), f_.patience_));
  if (r.index == WaitResult::kTimedOut) {
    if (f_.waited_) {
      try {
        f_.waited_(w.label);
      } catch (...) {
        w.thrown = std::current_exception();
        return Panicked(w.thrown);
      }
    }
    r = WaitAny({&slot}, w.ctx);
  }
  if (r.ready()) return {};
  return w.ctx.Err();
}

void Group::resign(groupedWrite& w, const Error& err) {
  std::lock_guard g(mu_);
  unlink(w);
  w.err = err;
  w.state = writeState::writeSettled;
  settle(w);
  passLead();
}

void Group::passLead() {
  if (head_) {
    head_->state = writeState::writeLeading;
    head_->lead.Fire();
    return;
  }
  leading_ = false;
}

void Group::gather() {
  std::int64_t target;
  {
    std::lock_guard g(mu_);
    target = last_;
    if (static_cast<std::int64_t>(size_) >= target) return;
  }
  const Duration quarter = held_ / 4;
  if (quarter <= Duration::zero()) return;
  const SteadyTime until = SteadyClock::now() + std::min(quarter, kMaxGather);
  {
    std::lock_guard g(mu_);
    if (static_cast<std::int64_t>(size_) >= target) return;
    want_ = static_cast<std::size_t>(target);
  }
  for (;;) {
    // A poke left over from an earlier gather only costs one more look.
    if (WaitAny({&grew_}, Context::Background(), until).index == WaitResult::kTimedOut) break;
    std::lock_guard g(mu_);
    if (static_cast<std::int64_t>(size_) >= target) break;
    want_ = static_cast<std::size_t>(target);
  }
  std::lock_guard g(mu_);
  want_ = 0;
}

Functions Group::queuedWant() {
  std::lock_guard g(mu_);
  std::size_t n = 0;
  for (groupedWrite* w = head_; w && n < kMaxWrites; w = w->next, ++n)
    if (w->want != Functions::Any) return w->want;
  return Functions::Any;
}

void Group::take(Functions set) {
  std::lock_guard g(mu_);
  std::int64_t bytes = 0;
  groupedWrite* tail = nullptr;
  for (groupedWrite* w = head_; w && taken_count_ < kMaxWrites;) {
    groupedWrite* next = w->next;
    if (w->ctx.Done()) {
      unlink(*w);
      w->err = w->ctx.Err();
      w->state = writeState::writeSettled;
      settle(*w);
    } else if (set == Functions::Any || w->want == Functions::Any || w->want == set) {
      if (taken_count_ > 0 && w->bytes > kMaxBytes - bytes) break;
      unlink(*w);
      w->state = writeState::writeTaken;
      bytes += w->bytes;
      (tail ? tail->next : taken_) = w;
      tail = w;
      ++taken_count_;
    }
    w = next;
  }
}

void Group::commitGroup(const Context& ctx) {
  auto [gctx, release] = WithTimeout(WithoutCancel(ctx), f_.hold_);
  ScopeExit slot([&] { f_.write_slots_.Release(); });
  taken_ = nullptr;
  taken_count_ = 0;
  bool took = false;
  bool ran = false;
  const Functions want = queuedWant();
  const Error err = f_.holding(gctx, [&](PreparedConn& conn) {
    return TransactReusable(gctx, *conn.conn(), [&](Tx&) -> Error {
      take(conn.bounded() ? Functions::Bounded : Functions::Own);
      took = true;
      groupedWriter gw(conn);
      for (groupedWrite* w = taken_; w; w = w->next) {
        auto [own, group] = runSavepoint(gctx, gw, *w);
        w->own = std::move(own);
        if (group) return group;
      }
      if (Error err = gw.runEnds(gctx)) return err;
      ran = true;
      return {};
    });
  }, want);
  if (!took) take(Functions::Any);
  // One shared error for every write the group's failure reaches. A group
  // whose transaction a write ended is never answered "rolled back": its
  // writes may be stored.
  Error shared;
  if (err) {
    shared = ran || Is(err, ErrGroupEnded) ? Errorf("%w: %w", ErrCommitOutcomeUnknown, err)
                                           : Errorf("rolled back with its group: %w", err);
  }
  for (groupedWrite* w = taken_; w; w = w->next) w->err = w->own ? std::move(w->own) : shared;
}

groupedWrite* Group::answer() {
  last_ = static_cast<std::int64_t>(taken_count_);
  for (groupedWrite* w = taken_; w; w = w->next) w->state = writeState::writeSettled;
  return std::exchange(taken_, nullptr);
}

}  // namespace quernhold::internal::sqlite
