/*
 * Runs SQL statements for the sqldb layer and accounts for their memory. DB::run encodes the
 * arguments, then sends a write to Write and a read to Read. Each of those builds a gate on the
 * store's life, takes a Held from the State, and runs the statement through ReadFrom or WriteTo.
 * When the policy sets a memory bound, Bounded caps SQLite's own heap for the statement. Query and
 * ExecQuery collect rows through RowsOf, whose callback charges each row's weight against the row
 * bound and its bytes against the store budget via Held::take. Cover grows reservations by
 * doubling.
 */
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/internal/sqlite/heap.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb {

namespace sqlite = ::quernhold::internal::sqlite;
namespace engine = ::quernhold::internal::engine;

namespace detail {

// used is the weight checked against bound; bytes is the estimated memory that fit() reserves. A
// bound of 0 or less means no limit. The message gives the bound in whole MiB, by integer
// division.
Error Held::take(std::int64_t weight, std::int64_t taken) {
  used += weight;
  bytes += taken;
  if (bound > 0 && used > bound)
    return Errorf("%w: All holds %d MiB of rows at most; Each reads them a row at a time", ErrResourceLimit,
                  bound / (1024 * 1024));
  return fit();
}

Error Cover(Store& budget, std::vector<Reservation>& parts, std::int64_t& capacity, std::int64_t bytes,
            std::int64_t least) {
  if (bytes <= capacity) return {};
  // Doubling: n bytes take about log2(n / the first) reservations.
  const std::int64_t short_by = bytes - capacity;
  // Example: with capacity 4096 and bytes 5000, short_by is 904, so this asks for at least 4096,
  // bringing capacity to 8192 or more. If that fails, the fallback asks for just the 904 short.
  auto r = budget.ReserveNow(std::max({capacity, short_by, least}));
  if (!r) r = budget.ReserveNow(short_by);
  // ReserveNow's error as given; the callers wrap it with context.
  if (!r) return r.error();
  // capacity is the sum of every reservation in parts.
  capacity += r->bytes();
  parts.push_back(std::move(*r));
  return {};
}

Error Held::fit() {
  // No runtime budget: bytes are counted but never reserved.
  if (runtime == nullptr) return {};
  if (Error err = Cover(*runtime, parts, capacity, bytes))
    return Errorf("rows of %d bytes, past what the store's memory has free: %w", bytes, err);
  return {};
}

void Held::release() noexcept {
  // Gives back every reservation taken for this call's rows.
  for (Reservation& r : parts) r.Release();
  parts.clear();
}

Result<Encoded> EncodeArguments(std::span<const Arg> args) {
  Encoded out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    // Stops at the first refused argument and reports it wrapped in ErrInvalidRequest with its
    // 1-based position, e.g. "argument 3".
    if (a.refusal()) return Fail(Errorf("%w: argument %d: %w", ErrInvalidRequest, i + 1, a.refusal()));
    // Starts null, and Form::Null leaves it that way.
    sqlite::Arg b = nullptr;
    switch (a.form()) {
      case Arg::Form::Null: break;
      case Arg::Form::Integer: b = sqlite::Arg(a.integer()); break;
      case Arg::Form::Real: b = sqlite::Arg(a.real()); break;
      case Arg::Form::Text: b = sqlite::Arg(a.bytes()); break;
      case Arg::Form::Blob: b = sqlite::Arg(sqlite::Blob{a.bytes()}); break;
    }
    // A named Arg yields a named sqlite::Arg; an empty name means positional.
    out.push_back(a.name().empty() ? b : b.Named(a.name()));
  }
  return out;
}

std::int64_t HeapBytes(std::size_t n) noexcept {
  // Estimates an allocator block: n plus 8 bytes of header, rounded up to 16, with 32 at least.
  // Examples: n = 10 gives 32, n = 40 gives 48, and n = 100 gives 112.
  if (n == 0) return 0;
  return static_cast<std::int64_t>(std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}));
}

std::int64_t Weigh(std::span<const Arg> args) noexcept {
  std::int64_t w = 0;
  // A text or blob weighs its length; every other form weighs 8.
  for (const Arg& a : args) w += a.weight();
  return w;
}

namespace {

// A kept statement's bytes, reserved from the store's budget.
struct ReservedHold final : sqlite::KeptHold {
  explicit ReservedHold(Reservation r) noexcept : reservation(std::move(r)) {}
  // Owned here so the reservation lasts exactly as long as the kept statement's hold.
  Reservation reservation;
};

}  // namespace

sqlite::Checks ChecksOf(const Call& call, bool read_only, Store* budget) {
  // The call's own authorizer when set, otherwise the caller's default policy.
  sqlite::Checks checks{call.authorizer ? call.authorizer : CallerAuthorizer(), read_only};
  // A hold callback is attached only when a budget exists and the policy keeps statements.
  if (budget != nullptr && checks.authorizer->kept > 0)
    checks.hold = [budget](std::int64_t bytes) -> std::unique_ptr<sqlite::KeptHold> {
      // Taken at once or not at all: a statement not kept runs all the same.
      auto r = budget->ReserveNow(bytes);
      // A failed reservation yields no hold rather than an error.
      if (!r) return nullptr;
      return std::make_unique<ReservedHold>(std::move(*r));
    };
  return checks;
}

sqlite::Functions FunctionsOf(const std::shared_ptr<const sqlite::Authorizer>& policy) noexcept {
  // Functions::Bounded only for a set, bounded policy; Functions::Own otherwise, including when no
  // policy is set.
  return policy && policy->bounded ? sqlite::Functions::Bounded : sqlite::Functions::Own;
}

namespace {

// The SQLite memory of a statement whose policy bounds it: counted on the
// statement's thread, drawn from the store's budget as it grows (doubling,
// at once or not at all, as rows are), refused past the bound.
class StatementHeap final : public sqlite::HeapAccount {
 public:
  // bound is the per-statement cap the HeapAccount base enforces. A null budget means growth is
  // never drawn from the store.
  StatementHeap(std::int64_t bound, Store* budget) : HeapAccount(bound), budget_(budget) {}

  // The statement's outcome: when SQLite was refused memory, the limit it met
  // in place of SQLite's out-of-memory.
  Error Outcome(Error err) const {
    // SQLite was not refused memory, so the statement's own error stands.
    if (!refused()) return err;
    // A store budget shortfall is told apart from the policy's bound, and names the bytes SQLite
    // wanted.
    if (short_)
      return Errorf("SQLite's memory of %d bytes for one statement, past what the store's memory has free: %w", wanted_,
                    short_);
    return Errorf("%w: a statement holds %d MiB of SQLite's memory at most", ErrResourceLimit, bound() / (1024 * 1024));
  }

 private:
  // Called as SQLite's heap reaches held bytes. The first reservation asks for at least
  // kFirstHold, and later ones double. Returning false refuses SQLite the memory, and records why
  // for Outcome.
  bool Cover(std::int64_t held) noexcept override {
    if (budget_ == nullptr) return true;
    if (Error err = detail::Cover(*budget_, parts_, capacity_, held, kFirstHold)) {
      short_ = std::move(err);
      wanted_ = held;
      return false;
    }
    return true;
  }

  Store* budget_;
  std::vector<Reservation> parts_;
  std::int64_t capacity_ = 0;
  std::int64_t wanted_ = 0;
  Error short_;
};

// Runs one statement, its SQLite memory held to its policy's bound when
// that has one.
template <class F>
Error Bounded(const Call& call, const Held& held, F&& run) {
  // No policy, or a policy memory of 0 or less, runs the statement with no heap account.
  const std::int64_t bound = call.authorizer ? call.authorizer->memory : 0;
  if (bound <= 0) return run();
  StatementHeap heap(bound, held.budget);
  Error err;
  {
    // The scope ends before Outcome is read, so the statement's allocations are all counted by
    // then.
    sqlite::HeapScope scope(heap);
    err = run();
  }
  return heap.Outcome(std::move(err));
}

}  // namespace

Error ReadFrom(const Context& ctx, Call& call, sqlite::Reader& reader, const sqlite::Checks& checks,
               const Encoded& args, Held& held) {
  return Bounded(call, held, [&]() -> Error {
    // A checked query; rows go to call.rows when it is set.
    auto rows = reader.QueryChecked(ctx, checks, call.query, std::span<const sqlite::Arg>(args));
    if (!rows) return rows.error();
    if (call.rows) {
      if (Error err = call.rows(*rows, held)) {
        (void)rows->Close();  // the rows' own failure is the one to report
        return err;
      }
    }
    // On success the close's own error is returned, so a failure met at close is not lost.
    return rows->Close();
  });
}

Error WriteTo(const Context& ctx, Call& call, sqlite::Writer& writer, const sqlite::Checks& checks,
              const Encoded& args, Held& held) {
  // A write that returns rows (ExecQuery) collects them through the writer, using the same reader
  // path.
  if (call.rows) return ReadFrom(ctx, call, writer, checks, args, held);
  return Bounded(call, held, [&]() -> Error {
    auto res = writer.ExecChecked(ctx, checks, call.query, std::span<const sqlite::Arg>(args));
    if (!res) return res.error();
    // Kept in call so Exec can return it.
    call.result = *res;
    return {};
  });
}

namespace {

Error Read(State& s, const Context& ctx, Call& call, const Encoded& args) {
  engine::Call gate(*s.life);
  // Fails early if the store's life refuses entry, e.g. once it is closing.
  if (Error err = gate.Enter(ctx)) return err;
  // Takes a Held of kFirstHold from the State, limited by call.bound.
  auto held = s.Hold(ctx, kFirstHold, call.bound, true);
  if (!held) return held.error();
  Context rctx = ctx;
  Canceler cancel;
  // A snapshot read gets a deadline of tuning.snapshot, with ErrSnapshotHeld as its cause.
  if (call.snapshot) std::tie(rctx, cancel) = WithTimeout(ctx, s.tuning.snapshot, ErrSnapshotHeld);
  // The reader road runs only statements that cannot write.
  const sqlite::Checks checks = ChecksOf(call, true, held->budget);
  Error err = s.file().Lookup(
      rctx, [&](sqlite::Reader& r) { return ReadFrom(rctx, call, r, checks, args, *held); },
      FunctionsOf(call.authorizer));
  return HeldTooLong(rctx, std::move(err));
}

Error Write(State& s, const Context& ctx, Call& call, const Encoded& args, std::span<const Arg> raw) {
  // Refused inside a transaction before any gate or admission slot is taken.
  if (Error err = s.RefuseInsideTx()) return err;
  engine::Call gate(*s.life);
  ::quernhold::internal::admission::Slot slot;
  if (Error err = s.AdmitWrite(ctx, gate, slot)) return err;
  const std::int64_t weight = Weigh(raw);
  // The hold starts at the arguments' weight, plus kFirstHold when rows come back.
  auto held = s.Hold(ctx, weight + (call.rows ? kFirstHold : 0), call.bound, true);
  if (!held) return held.error();
  // The arguments themselves count against both the bound and the budget.
  held->used = weight;
  held->bytes = weight;
  std::exception_ptr thrown;
  const sqlite::Checks checks = ChecksOf(call, false, held->budget);
  // Runs grouped with other writes; weight gives the group this write's size.
  Error err = s.file().UpdateGroupedAs(ctx, call.query, weight, [&](sqlite::Writer& w) -> Error {
    try {
      return WriteTo(ctx, call, sqlite::UntilDeadline(w), checks, args, *held);
    } catch (...) {
      // Only this write's savepoint rolls back; the throw resumes on the
      // caller's thread once the group has answered.
      thrown = std::current_exception();
      return ErrWritePanicked;
    }
  }, FunctionsOf(call.authorizer));
  // Released before any rethrow, so a throwing statement still returns its reservations and its
  // write slot.
  held->release();
  slot.Release();
  if (thrown) std::rethrow_exception(thrown);
  return err;
}

// The memory a string's bytes take beside the string itself: none while
// they fit inside it.
std::int64_t StringBytes(const std::string& s) noexcept {
  // The capacity of an empty string, its inline room; contents within it take no heap.
  static const std::size_t inside = std::string().capacity();
  // Example: capacity 100 counts HeapBytes(101) = 112, including the terminating byte.
  return s.capacity() > inside ? HeapBytes(s.capacity() + 1) : 0;
}

Result<Rows> RowsOf(const Context& ctx, Handle& on, Call& call) {
  Rows out;
  call.rows = [&out](sqlite::Rows& rows, Held& held) -> Error {
    out.Columns = rows.Columns();
    const std::size_t n = out.Columns.size();
    // The column names' strings and their heap bytes are counted once, before any row.
    std::int64_t names = HeapBytes(n * sizeof(std::string));
    for (const std::string& c : out.Columns) names += StringBytes(c);
    // Names count toward memory but not toward the row bound.
    if (Error err = held.take(0, names)) return err;
    while (rows.Next()) {
      std::vector<Value> row;
      row.reserve(n);
      if (Error err = rows.ScanValues(row)) return err;
      // The weight the bound counts, and what the row takes in memory: its
      // values, their bytes, and its place in the list of rows, which grows
      // by doubling.
      std::int64_t weight = 24 * static_cast<std::int64_t>(n);
      // Example weight: 3 values holding 5, 0 and 10 bytes weigh 72 + 15 = 87.
      std::int64_t bytes = HeapBytes(row.capacity() * sizeof(Value));
      for (const Value& v : row) {
        weight += static_cast<std::int64_t>(v.bytes.size());
        bytes += StringBytes(v.bytes);
      }
      // When push_back will reallocate, the growth from cap to 2*cap slots (or to 1 slot from 0)
      // is charged now.
      if (const std::size_t cap = out.Values.capacity(); out.Values.size() == cap)
        bytes += HeapBytes(std::max<std::size_t>(2 * cap, 1) * sizeof(std::vector<Value>)) -
                 HeapBytes(cap * sizeof(std::vector<Value>));
      // Charged before the row is kept, so a refused row is never added.
      if (Error err = held.take(weight, bytes)) return err;
      out.Values.push_back(std::move(row));
    }
    // The reader's error at the end of the rows, if any.
    return rows.Err();
  };
  // on may be any Handle; its run drives the call with the callback above.
  if (Error err = on.run(ctx, call)) return Fail(err);
  return out;
}

}  // namespace
}  // namespace detail

Error DB::run(const Context& ctx, detail::Call& call) {
  // A refusal during encoding skips both the read path and the write path.
  auto args = detail::EncodeArguments(call.args);
  Error err;
  if (!args) err = args.error();
  else if (call.write) err = detail::Write(*state_, ctx, call, *args, call.args);
  else err = detail::Read(*state_, ctx, call, *args);
  // Every outcome, success included, passes through Explain.
  return state_->Explain(std::move(err));
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  // No row bound: Exec returns only the ExecResult.
  detail::Call call{.query = query, .args = args, .write = true};
  if (Error err = run(ctx, call)) return Fail(err);
  return call.result;
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view query, std::initializer_list<Arg> args) {
  return Exec(ctx, query, std::span<const Arg>(args.begin(), args.size()));
}

Result<Rows> Query(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args) {
  // Reads collected into memory are limited by kRowsBound.
  detail::Call call{.query = query, .args = args, .bound = detail::kRowsBound};
  return detail::RowsOf(ctx, on, call);
}
Result<Rows> Query(const Context& ctx, Handle& on, std::string_view query, std::initializer_list<Arg> args) {
  return Query(ctx, on, query, std::span<const Arg>(args.begin(), args.size()));
}
Result<Rows> ExecQuery(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args) {
  detail::Call call{.query = query, .args = args, .write = true, .bound = detail::kRowsBound};
  return detail::RowsOf(ctx, on, call);
}
Result<Rows> ExecQuery(const Context& ctx, Handle& on, std::string_view query, std::initializer_list<Arg> args) {
  return ExecQuery(ctx, on, query, std::span<const Arg>(args.begin(), args.size()));
}

// The default policy ChecksOf falls back to when a call has none.
const std::shared_ptr<const Authorizer>& CallerPolicy() { return detail::CallerAuthorizer(); }

Result<ExecResult> ExecChecked(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args,
                               std::shared_ptr<const Authorizer> policy) {
  // Like Exec, but checked against the given policy, and run through any Handle.
  detail::Call call{.query = query, .args = args, .write = true, .authorizer = std::move(policy)};
  if (Error err = on.run(ctx, call)) return Fail(err);
  return call.result;
}

Result<Rows> QueryChecked(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args,
                          bool write, std::shared_ptr<const Authorizer> policy) {
  // write picks the writer path, so statements that change data can return rows under the policy.
  detail::Call call{
      .query = query, .args = args, .write = write, .bound = detail::kRowsBound, .authorizer = std::move(policy)};
  return detail::RowsOf(ctx, on, call);
}

}  // namespace quernhold::sqldb
