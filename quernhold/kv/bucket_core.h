// The type-erased core of every bucket: a branch (the bucket, the owner keys
// it is narrowed to, the Tx it is bound to) and the operations of a values
// bucket on stored values. Bucket<T> (bucket.h) is a thin typed layer over
// it: it weighs, encodes and decodes, and the core does the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/budget.h"
#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/kv/codec.h"
#include "quernhold/kv/keys.h"
#include "quernhold/kv/options.h"
#include "quernhold/kv/state.h"
#include "quernhold/kv/kv_store.h"

namespace quernhold::kv {

template <class F>
using FnRef = FunctionRef<F>;

// The admission of one public call (gate, clock, memory), made once per call.
using Admission = detail::Admission;

// What begin prepares for one operation on one key.
struct Call {
  std::string path;
  std::string key;  // the key text
  std::int64_t now = 0;
  CallOptions options;
  std::int64_t hidden = 0;
  // The outcome when no row matched: none, or the not-live error with IfVersion.
  Error Absent() const;
};

// What a write has read of a row before writing it.
struct Cell {
  bool found = false;
  bool hidden = false;
  std::int64_t version = 0;
  std::optional<std::int64_t> expires;
  std::optional<std::int64_t> spill;
};

// One row of `cells` as a read gives it, its spilled value joined.
struct Row {
  std::string path;
  std::int64_t version = 0;
  std::optional<std::int64_t> expires;
  Stored value;
  std::optional<std::int64_t> spill;
  std::optional<Stored> spilled;
  // The value the row holds, or "%w: the spilled value %d is missing".
  Result<Stored> Held() const;
};

// What a typed bucket hands the core to build an entry from a row: the key
// text and the row; it decodes and keeps the entry.
using BuildEntry = FnRef<Error(const std::string& key, const Row& row)>;

// "%w: the key is not live at the version given" (ErrStateChanged).
extern const Error ErrNotLive;

namespace detail {
// "%w: kv: a bucket that was not opened" (ErrInvalidRequest): the answer of
// every call on a bucket of any kind that was default-constructed.
Error NotOpened();
}  // namespace detail

// A point in time from Unix milliseconds, the zero time for none.
Time ExpiryTime(const std::optional<std::int64_t>& ms);

// The settled options of a bucket's open.
struct BucketSettings {
  Duration ttl{0};
  Duration sliding{0};
};

// Checks a bucket name and claims it with its kind: the bucket's id.
Result<std::int64_t> ClaimBucket(const Context& ctx, Store& store, std::string_view name, std::string_view kind);

class BucketCore {
 public:
  BucketCore() = default;
  BucketCore(std::shared_ptr<detail::State> state, std::int64_t id, std::string name, BucketSettings settings);

  const std::string& name() const noexcept { return name_; }
  std::int64_t id() const noexcept { return id_; }
  const std::vector<std::string>& owners() const noexcept { return owners_; }
  const std::string& prefix() const noexcept { return prefix_; }
  std::int64_t level_word() const noexcept { return hidden_; }

  // A copy narrowed under more owner keys; an invalid one is kept as the
  // error of every later operation.
  BucketCore Under(std::span<const KeyArg> owners) const;
  // A copy bound to tx.
  BucketCore Bound(const Tx& tx) const;

  // Reads.
  Error GetEntry(const Context& ctx, const KeyArg& key, BuildEntry build, bool& found) const;
  Result<bool> Has(const Context& ctx, const KeyArg& key) const;
  // One page of own keys after `after`, at most `limit` (0: 100): build is
  // called per row, in order; more tells whether keys followed.
  Error Scan(const Context& ctx, std::string_view after, std::int64_t limit, BuildEntry build, bool& more) const;

  // Writes. encode gives the stored value once the write is admitted.
  struct Written {
    std::string key;
    std::int64_t version = 0;
    std::optional<std::int64_t> expires;
  };
  Result<Written> SetEntry(const Context& ctx, const KeyArg& key, std::span<const Option> options,
                           std::int64_t weight, FnRef<Result<Stored>()> encode) const;
  // set: whether it wrote; otherwise build got the live row.
  Result<Written> SetEntryIfAbsent(const Context& ctx, const KeyArg& key, std::span<const Option> options,
                                   std::int64_t weight, FnRef<Result<Stored>()> encode, BuildEntry build,
                                   bool& set) const;
  Error Take(const Context& ctx, const KeyArg& key, std::span<const Option> options, BuildEntry build,
             bool& found) const;
  Result<bool> Touch(const Context& ctx, const KeyArg& key, std::span<const Option> options) const;
  Error Delete(const Context& ctx, const KeyArg& key, std::span<const Option> options) const;
  // Clears the branch: its own keys and every deeper branch (clear.cc).
  Error Clear(const Context& ctx) const;

  // detail::NotOpened() for a bucket that was never opened (nothing to run
  // on), none otherwise. Every public call of every bucket kind checks it
  // before anything else.
  Error Unusable() const { return state_ ? Error() : detail::NotOpened(); }

  // Wraps an operation's failure in a KeyError for key_text, except a
  // context's end, the closed error, and one that holds a KeyError already.
  Error FailFor(Error err, std::string_view key_text) const;

 private:
  // The special bucket kinds (counters, limiters, quotas) build on the
  // branch's steps below.
  friend struct BranchAccess;

  // A place taken by Enter: the write turn and the memory reservation.
  struct Place {
    std::optional<internal::admission::Slot> turn;
    Reservation reservation;
    void Leave() {
      reservation.Release();
      if (turn) turn->Release();
    }
  };

  // An unbound operation makes one Admission and hands it to every step
  // below: the steps that need the gate enter it through the admission, so
  // the call enters it once. A bound operation (inside Tx or View) is
  // admitted by its Tx and enters nothing.
  Result<Call> Begin(Admission& admit, const KeyArg& key, std::span<const Option> options) const;
  // The store's clock in Unix milliseconds, for a call.
  Result<std::int64_t> NowMs(Admission& admit) const;
  Error Read(Admission& admit, const Context& ctx, FnRef<Error(internal::sqlite::Reader&)> fn) const;
  Result<Reservation> ReserveMem(Admission& admit, const Context& ctx, std::int64_t n) const;
  Result<Place> Enter(Admission& admit, const Context& ctx, std::int64_t n) const;
  Error Commit(const Context& ctx, std::int64_t weight, FnRef<Error(internal::sqlite::Writer&)> fn) const;
  Error CommitAlone(const Context& ctx, FnRef<Error(internal::sqlite::Writer&)> fn) const;
  Error Write(Admission& admit, const Context& ctx, FnRef<Error(internal::sqlite::Writer&)> fn) const;
  std::optional<std::int64_t> ExpiresFor(const Call& call, const Cell& cell) const;
  Result<Written> SetCell(const Context& ctx, internal::sqlite::Writer& w, const Call& call,
                          const StoredForm& stored) const;
  // What a Set took before it found it must read the old cell.
  struct Taken {
    std::int64_t revision = 0;
    std::optional<std::int64_t> spill;
  };
  // A Set that reads the old cell first (for IfVersion, an old spilled
  // value, or a Clear mark that may hide it).
  Result<Written> SetReadCell(const Context& ctx, internal::sqlite::Writer& w, const Call& call,
                              const StoredForm& stored, std::optional<Taken> taken) const;
  void Renew(Admission& admit, const Context& ctx, std::int64_t version, const std::optional<std::int64_t>& expires,
             const Call& call) const;

  std::shared_ptr<detail::State> state_;
  std::int64_t id_ = 0;
  std::string name_;
  Duration ttl_{0};
  Duration sliding_{0};
  std::vector<std::string> owners_;
  std::string prefix_;
  std::int64_t hidden_ = 0;
  std::shared_ptr<detail::TxState> tx_;
  Error err_;
};

}  // namespace quernhold::kv
