// The key-value methods (0x0101 to 0x0113): open a bucket of any kind as a
// handle of the connection, the one-key calls on values and counters,
// batches in one transaction and views in one snapshot, scans, and the
// methods of limiters, quotas, configs and once's answers.
//
// The one-key calls are the hot path of the wire: the request is decoded
// in place (keys and values stay views into the body), the handle is found
// in the connection's own table, and the answer is built in the worker's
// frame buffer.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/kv/keys.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/kv/options.h"
#include "quernhold/server/call.h"
#include "quernhold/server/durations.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/kv_handle.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/kv_messages.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

using Kind = KVHandle::Kind;

// "The client's run failed and keeps nothing": the computation's error
// when the client reports a failure; the stream still ends with a trailer.
const Error errClientRunFailed = Sentinel(Error::New("server: the client's run failed and keeps nothing"));

// The upper bound for Signed; wire counts are unsigned and the engine's are signed.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
// Caps a scan's page size, so a client's limit of 5,000,000,000 reaches the engine as 2147483647
// and fits the signed query field.
constexpr std::uint64_t kMaxInt32 = 2'147'483'647;

// Clamps rather than wraps: 2^63 or more becomes kMaxInt64, not a negative. NotBelowZero does the
// reverse for answers, so a signed -5 from the engine goes out as 0.
std::int64_t Signed(std::uint64_t n) { return n > static_cast<std::uint64_t>(kMaxInt64) ? kMaxInt64 : static_cast<std::int64_t>(n); }
std::uint64_t NotBelowZero(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }
// Nanoseconds as milliseconds, rounded up.
std::uint64_t CeilMillis(Duration d) {
  // A retry hint must never round down to too early a retry: 1,500,000 ns gives 1 + 1 = 2 ms,
  // 2,000,000 ns gives exactly 2, and zero or negative durations give 0.
  const std::int64_t ns = d.count();
  if (ns <= 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000 + (ns % 1'000'000 != 0));
}

// The owners of a call as the engine's key arguments.
std::vector<kv::KeyArg> OwnersOf(const wire::KVOwners& owners) {
  // Each owner stays a view into the request body; the vector only adapts them to the engine's
  // KeyArg type for a call of Of.
  std::vector<kv::KeyArg> out;
  out.reserve(owners.size());
  for (std::string_view o : owners) out.emplace_back(o);
  return out;
}

// Bytes are copied into an owned string because the view points into the request body; any kind
// other than Int or Bytes becomes Nothing.
kv::Raw RawOf(const wire::KVValueView& v) {
  switch (v.Kind) {
    case wire::KVKind::Int: return kv::Raw::Integer(v.Int);
    case wire::KVKind::Bytes: return kv::Raw::Of(std::string(v.Bytes));
    case wire::KVKind::Nothing: break;
  }
  return kv::Raw::Nothing();
}

// Takes the Raw by rvalue so its bytes are moved into the answer, not copied; a Nothing leaves the
// default KVValue.
wire::KVValue ValueOf(kv::Raw&& r) {
  wire::KVValue v;
  switch (r.Kind) {
    case kv::RawKind::Integer:
      v.Kind = wire::KVKind::Int;
      v.Int = r.Int;
      break;
    case kv::RawKind::Bytes:
      v.Kind = wire::KVKind::Bytes;
      v.Bytes = std::move(r.Bytes);
      break;
    case kv::RawKind::Nothing: break;
  }
  return v;
}

// An empty version becomes an absent field on the wire instead of an empty string.
std::optional<std::string> VersionOf(const kv::Version& v) {
  if (!v) return std::nullopt;
  return v.String();
}

// The zero Time maps to 0 rather than to the Unix milliseconds of the zero time, so 0 on the wire
// means no expiry time.
std::int64_t MillisOf(Time t) { return t.IsZero() ? 0 : t.UnixMilli(); }

// A found entry: its value, version and expiry.
wire::KVEntry EntryOf(kv::Entry<kv::Raw>&& e) {
  // Consumes the entry so its bytes move into the answer.
  return wire::KVEntry{.Found = true,
                       .Value = ValueOf(std::move(e.Value)),
                       .Version = VersionOf(e.Version),
                       .Expires = MillisOf(e.ExpiresAt)};
}

// What a write answers: found, with the entry's version and expiry and no value.
// Built field by field: GCC 12 takes the designated form's defaulted value for
// uninitialized when it is returned through a Result.
wire::KVEntry WrittenEntry(const kv::Version& version, Time expires) {
  wire::KVEntry e;
  e.Found = true;
  e.Version = VersionOf(version);
  e.Expires = MillisOf(expires);
  return e;
}

// Counters answer as a found integer with no version or expiry.
wire::KVEntry IntEntry(std::int64_t n) {
  return wire::KVEntry{.Found = true, .Value = wire::KVValue{.Kind = wire::KVKind::Int, .Int = n}};
}

// The format must start with %w for ErrInvalidRequest and then take the method number.
Error InvalidMethod(const char* format, wire::Method m) { return Errorf(format, ErrInvalidRequest, m); }

// Refuses a call that the handle's kind does not take as a one-key call.
Error Only(const KVHandle& h, std::string_view wanted) {
  // An empty Error means go on; once's answers and quotas pass here and are sorted out by Run.
  if (h.kind == Kind::Config)
    return Errorf("%w: kv: %q is a config, which takes configure and watch, not a call of %s", ErrInvalidRequest,
                  h.name, wanted);
  if (h.kind == Kind::Limiter)
    return Errorf("%w: kv: %q is a limiter, which takes allow, not a call of %s", ErrInvalidRequest, h.name, wanted);
  return {};
}

// The per-call options: TTL, ExpireAt, IfVersion, in this order.
Result<std::vector<kv::Option>> CallOptions(const wire::KVCall& c) {
  // A TTL of zero or less adds no option; an ExpireAt of 0 adds none.
  std::vector<kv::Option> out;
  if (c.TTL.count() > 0) {
    Result<Duration> ttl = FromMillis(c.TTL);
    if (!ttl) return Fail(ttl.error());
    out.push_back(kv::TTL(*ttl));
  }
  if (c.ExpireAt != 0) {
    // The conversion is only checked for failure, so an ExpireAt out of the nanosecond range is
    // refused before Time::UnixMilli sees it.
    if (Result<std::int64_t> ns = UnixMilliToNano(c.ExpireAt); !ns) return Fail(ns.error());
    out.push_back(kv::ExpireAt(Time::UnixMilli(c.ExpireAt)));
  }
  if (c.IfVersion) {
    // Text that does not parse as a version fails the whole call before any read or write.
    Result<kv::Version> v = kv::Version::UnmarshalText(*c.IfVersion);
    if (!v) return Fail(v.error());
    out.push_back(kv::IfVersion(*v));
  }
  return out;
}

// After a read of get or has: the read becomes a condition.
Error StillAsRead(const wire::KVCall& c, bool found, const kv::Version& version) {
  // IfAbsent fails when the key was found; IfVersion fails when the key is missing or its
  // version's text differs, e.g. asked "v3" but read "v4".
  if (c.IfAbsent && found)
    return Errorf("%w: kv: %q holds a value, which was absent", ErrStateChanged, c.Key);
  if (c.IfVersion && (!found || version.String() != *c.IfVersion))
    return Errorf("%w: kv: %q is no longer at the version read", ErrStateChanged, c.Key);
  return {};
}

// The options are parsed before anything touches the store, so a bad option fails the call with no
// effect.
Result<wire::KVEntry> RunValues(const Context& ctx, const KVHandle& h, const kv::Tx* tx, wire::Method m,
                                const wire::KVCall& c) {
  Result<std::vector<kv::Option>> opts = CallOptions(c);
  if (!opts) return Fail(opts.error());
  // A copy, so narrowing to owners or joining a transaction never changes the handle kept in the
  // session.
  kv::Bucket<kv::Raw> b = h.values;
  if (!c.Owners.empty()) {
    const std::vector<kv::KeyArg> owners = OwnersOf(c.Owners);
    b = b.Of(std::span<const kv::KeyArg>(owners));
  }
  // Inside a batch or view the call joins the shared transaction.
  if (tx) b = b.WithTx(*tx);
  const kv::KeyArg key(c.Key);
  switch (m) {
    case method::kKVGet: {
      // The result pairs the entry with whether it was found.
      auto e = b.GetEntry(ctx, key);
      if (!e) return Fail(e.error());
      if (Error err = StillAsRead(c, e->second, e->first.Version)) return Fail(err);
      // A miss answers the default entry, with Found false.
      if (!e->second) return wire::KVEntry{};
      return EntryOf(std::move(e->first));
    }
    case method::kKVHas: {
      // A conditional has needs the entry's version, so it reads the whole entry instead of
      // calling Has.
      if (c.IfVersion || c.IfAbsent) {
        auto e = b.GetEntry(ctx, key);
        if (!e) return Fail(e.error());
        if (Error err = StillAsRead(c, e->second, e->first.Version)) return Fail(err);
        return wire::KVEntry{.Found = e->second};
      }
      auto has = b.Has(ctx, key);
      if (!has) return Fail(has.error());
      return wire::KVEntry{.Found = *has};
    }
    case method::kKVSet: {
      const kv::Raw value = RawOf(c.Value);
      if (c.IfAbsent) {
        auto r = b.SetEntryIfAbsent(ctx, key, value, *opts);
        if (!r) return Fail(r.error());
        // The second member tells whether the write happened; on a write the answer carries only
        // version and expiry.
        if (r->second)
          return WrittenEntry(r->first.Version, r->first.ExpiresAt);
        wire::KVEntry live = EntryOf(std::move(r->first));
        live.Found = false;
        return live;
      }
      auto r = b.SetEntry(ctx, key, value, *opts);
      if (!r) return Fail(r.error());
      return WrittenEntry(r->Version, r->ExpiresAt);
    }
    case method::kKVDelete:
      // Delete takes the options, so IfVersion can make it conditional.
      if (Error err = b.Delete(ctx, key, *opts)) return Fail(err);
      return wire::KVEntry{};
    case method::kKVTake: {
      auto r = b.Take(ctx, key, *opts);
      if (!r) return Fail(r.error());
      if (!r->second) return wire::KVEntry{};
      // Take answers the removed value but no version or expiry.
      return wire::KVEntry{.Found = true, .Value = ValueOf(std::move(r->first))};
    }
    case method::kKVTouch: {
      auto r = b.Touch(ctx, key, *opts);
      if (!r) return Fail(r.error());
      return wire::KVEntry{.Found = *r};
    }
    case method::kKVClear:
      if (Error err = b.Clear(ctx)) return Fail(err);
      return wire::KVEntry{};
    // Reached by methods such as add or max on a handle of values.
    default: return Fail(InvalidMethod("%w: %#04x is a counters' method; this handle holds values", m));
  }
}

// Counters take no per-call options: TTL, ExpireAt and IfVersion in the call are not read here.
Result<wire::KVEntry> RunCounters(const Context& ctx, const KVHandle& h, const kv::Tx* tx, wire::Method m,
                                  const wire::KVCall& c) {
  kv::Counters n = h.counters;
  if (!c.Owners.empty()) {
    const std::vector<kv::KeyArg> owners = OwnersOf(c.Owners);
    n = n.Of(std::span<const kv::KeyArg>(owners));
  }
  if (tx) n = n.WithTx(*tx);
  const kv::KeyArg key(c.Key);
  // Set by get, add and max; delete and clear answer early without it.
  Result<std::int64_t> r;
  switch (m) {
    case method::kKVGet: r = n.Get(ctx, key); break;
    // Add and Max both use N from the call and answer the counter's resulting value as the engine
    // returns it.
    case method::kKVAdd: r = n.Add(ctx, key, c.N); break;
    case method::kKVMax: r = n.Max(ctx, key, c.N); break;
    case method::kKVDelete:
      if (Error err = n.Delete(ctx, key)) return Fail(err);
      return wire::KVEntry{};
    case method::kKVClear:
      if (Error err = n.Clear(ctx)) return Fail(err);
      return wire::KVEntry{};
    // Reached by methods such as set, take or touch on a counters handle.
    default: return Fail(InvalidMethod("%w: %#04x is a values' method; this handle holds counters", m));
  }
  if (!r) return Fail(r.error());
  return IntEntry(*r);
}

Result<wire::KVEntry> RunOnce(const Context& ctx, const KVHandle& h, const kv::Tx* tx, wire::Method m,
                              const wire::KVCall& c) {
  // Refused before any read, whatever the method.
  if (tx) return Fail(Errorf("%w: once's answers join no batch or view", ErrInvalidRequest));
  kv::Once<kv::Raw> o = h.once;
  if (!c.Owners.empty()) {
    const std::vector<kv::KeyArg> owners = OwnersOf(c.Owners);
    o = o.Of(std::span<const kv::KeyArg>(owners));
  }
  const kv::KeyArg key(c.Key);
  switch (m) {
    case method::kKVGet: {
      auto r = o.Get(ctx, key);
      if (!r) return Fail(r.error());
      if (!r->second) return wire::KVEntry{};
      return wire::KVEntry{.Found = true, .Value = ValueOf(std::move(r->first))};
    }
    case method::kKVDelete:
      if (Error err = o.Delete(ctx, key)) return Fail(err);
      return wire::KVEntry{};
    // Set, take and the rest land here; a run goes through KVRun instead.
    default: return Fail(InvalidMethod("%w: %#04x on once's answers, which take run, get and delete", m));
  }
}

// One call on a handle, inside a transaction or not.
Result<wire::KVEntry> Run(const Context& ctx, const KVHandle& h, const kv::Tx* tx, wire::Method m,
                          const wire::KVCall& c) {
  // Configs and limiters are refused first, whatever the method.
  if (Error err = Only(h, "values or counters")) return Fail(err);
  switch (h.kind) {
    case Kind::Once: return RunOnce(ctx, h, tx, m, c);
    case Kind::Quota: {
      // A quota takes only delete through this path, and never inside a batch or view.
      if (tx || m != method::kKVDelete)
        return Fail(Errorf("%w: kv: %q is a quota, which takes allow, usage, refund and delete, outside any batch",
                           ErrInvalidRequest, h.name));
      // Built even when empty, so the quota is always narrowed through Of before the delete.
      const std::vector<kv::KeyArg> owners = OwnersOf(c.Owners);
      if (Error err = h.quota.Of(std::span<const kv::KeyArg>(owners)).Delete(ctx, kv::KeyArg(c.Key))) return Fail(err);
      return wire::KVEntry{};
    }
    case Kind::Counters: return RunCounters(ctx, h, tx, m, c);
    // Handles of values, the default kind, land here.
    default: return RunValues(ctx, h, tx, m, c);
  }
}

// ---- open -------------------------------------------------------------------

Error KVOpen(Call& call) {
  wire::KVBucket req;
  if (Error err = req.Decode(call.request())) return err;
  // The store comes from the server; the handle keeps the shared pointer so the store outlives the
  // connection's use of it.
  Result<std::shared_ptr<kv::Store>> st = call.server().KVStore(call.ctx());
  if (!st) return st.error();
  kv::Store& store = **st;
  // Without MustExist, opening a name that has no bucket yet goes on to the kind's open below.
  if (req.MustExist) {
    Result<bool> has = kv::HasBucket(call.ctx(), store, req.Name);
    if (!has) return has.error();
    if (!*has) return Errorf("%w: kv: no bucket %q in this store", ErrInvalidRequest, req.Name);
  }
  // Each kind adds 1: the bools count as 0 or 1, a positive Rate means a limiter, any window means
  // a quota. Counters with Once gives 2 and is refused; 0 opens a bucket of values.
  const int kinds = req.Counters + req.Config + (req.Rate > 0) + req.Once + !req.Windows.empty();
  if (kinds > 1)
    return Errorf("%w: kv: %q opened as more than one of counters, a config, a limiter, once's answers and a quota",
                  ErrInvalidRequest, req.Name);
  auto h = std::make_shared<KVHandle>();
  h->name = req.Name;
  // Batches and views find their store through the first call's handle, so every handle records
  // it.
  h->state = *st;
  const Context& ctx = call.ctx();
  // The durations every kind may take, checked once.
  Result<Duration> ttl = FromMillis(req.DefaultTTL), sliding = FromMillis(req.Sliding),
                   lose = FromMillis(req.LoseAtMost), per = FromMillis(req.Per);
  // All four durations are checked even when the kind ignores some, so a bad Per also fails an
  // open of counters.
  for (const Result<Duration>* d : {&ttl, &sliding, &lose, &per})
    if (!*d) return d->error();
  if (req.Counters) {
    std::vector<kv::CounterOption> opts;
    if (ttl->count() > 0) opts.push_back(kv::DefaultTTL(*ttl));
    if (lose->count() > 0) opts.push_back(kv::LoseAtMost(*lose));
    auto r = kv::OpenCounters(ctx, store, req.Name, opts);
    if (!r) return r.error();
    h->kind = Kind::Counters;
    h->counters = std::move(*r);
  } else if (req.Config) {
    auto r = kv::OpenRawConfig(ctx, store, req.Name);
    if (!r) return r.error();
    h->kind = Kind::Config;
    h->config = std::move(*r);
  } else if (req.Rate > 0) {
    // Rate and Burst are clamped by Signed; a Burst of 0 leaves the limiter's own default.
    std::vector<kv::LimiterOption> opts{kv::Rate(Signed(req.Rate), *per)};
    if (req.Burst > 0) opts.push_back(kv::Burst(Signed(req.Burst)));
    auto r = kv::OpenLimiter(ctx, store, req.Name, opts);
    if (!r) return r.error();
    h->kind = Kind::Limiter;
    h->limiter = std::move(*r);
  } else if (req.Once) {
    std::vector<kv::BucketOption> opts;
    if (ttl->count() > 0) opts.push_back(kv::DefaultTTL(*ttl));
    if (sliding->count() > 0) opts.push_back(kv::Sliding(*sliding));
    auto r = kv::OpenOnce<kv::Raw>(ctx, store, req.Name, opts);
    if (!r) return r.error();
    h->kind = Kind::Once;
    h->once = std::move(*r);
  } else if (!req.Windows.empty()) {
    std::vector<kv::QuotaOption> opts;
    // The names are kept in the open's order so that AllowanceOf reports windows in that order.
    for (const wire::KVWindow& w : req.Windows) {
      Result<Duration> span = FromMillis(w.Per);
      if (!span) return span.error();
      opts.push_back(kv::Window(w.Name, Signed(w.Limit), *span));
      h->windows.push_back(w.Name);
    }
    auto r = kv::OpenQuota(ctx, store, req.Name, opts);
    if (!r) return r.error();
    h->kind = Kind::Quota;
    h->quota = std::move(*r);
  } else {
    std::vector<kv::OpenOption> opts;
    if (ttl->count() > 0) opts.push_back(kv::DefaultTTL(*ttl));
    if (sliding->count() > 0) opts.push_back(kv::Sliding(*sliding));
    auto r = kv::OpenBucket<kv::Raw>(ctx, store, req.Name, std::span<const kv::OpenOption>(opts));
    if (!r) return r.error();
    // Kind is left at its default of Values.
    h->values = std::move(*r);
  }
  // The handle goes into the session's table and the client gets back its number for later calls.
  return call.Respond(wire::Handle{.Handle = call.AddHandle(call.session().kvHandles, std::move(h))});
}

// ---- one key, batch, view, scan ----------------------------------------------

Error KVOne(Call& call) {
  // Handles are looked up only in this connection's session, so one connection cannot name
  // another's handle.
  wire::KVCall req;
  if (Error err = req.Decode(call.request())) return err;
  Result<std::shared_ptr<KVHandle>> h = call.session().kvHandles.Get(req.Handle);
  if (!h) return h.error();
  Result<wire::KVEntry> e = Run(call.ctx(), **h, nullptr, call.method(), req);
  if (!e) return e.error();
  return call.Respond(*e);
}

// One body serves both: a view runs it in a read snapshot, a batch in one transaction.
Error KVBatchOrView(Call& call, bool view) {
  wire::KVCalls req;
  if (Error err = req.Decode(call.request())) return err;
  // An empty list is refused, since the store is taken from the first call's handle.
  if (req.Calls.empty()) return Errorf("%w: a batch of no calls", ErrInvalidRequest);
  std::vector<std::shared_ptr<KVHandle>> handles;
  handles.reserve(req.Calls.size());
  // Every handle is resolved before the transaction starts, so an unknown handle fails with its
  // index and nothing has run.
  for (std::size_t i = 0; i < req.Calls.size(); i++) {
    Result<std::shared_ptr<KVHandle>> h = call.session().kvHandles.Get(req.Calls[i].Call.Handle);
    if (!h) return BatchError(static_cast<std::int64_t>(i), h.error());
    handles.push_back(std::move(*h));
  }
  wire::KVResults out;
  // Sized up front so each answer lands at the index of its call.
  out.Entries.resize(req.Calls.size());
  auto body = [&](kv::Tx& tx) -> Error {
    for (std::size_t i = 0; i < req.Calls.size(); i++) {
      const wire::Method m = req.Calls[i].Method;
      Error refused;
      // A view takes only get and has; a batch takes any method numbered from get to clear, the
      // same range KVMethods routes to KVOne.
      if (view && m != method::kKVGet && m != method::kKVHas)
        refused = InvalidMethod("%w: %#04x in a view, which reads", m);
      else if (!view && (m < method::kKVGet || m > method::kKVClear))
        refused = InvalidMethod("%w: %#04x in a batch", m);
      if (refused) return BatchError(static_cast<std::int64_t>(i), refused);
      Result<wire::KVEntry> e = Run(call.ctx(), *handles[i], &tx, m, req.Calls[i].Call);
      // Any refused or failing call ends the body with an error tagged by its index, and later
      // calls do not run.
      if (!e) return BatchError(static_cast<std::int64_t>(i), e.error());
      out.Entries[i] = std::move(*e);
    }
    return {};
  };
  // Every call runs in the transaction of the first call's store.
  kv::Store& store = *handles.front()->state;
  if (Error err = view ? store.View(call.ctx(), body) : store.Tx(call.ctx(), body)) return err;
  return call.Respond(out);
}

Error KVBatch(Call& call) { return KVBatchOrView(call, false); }
Error KVView(Call& call) { return KVBatchOrView(call, true); }

// A scan item written straight from the page's entry.
struct ScanItem {
  // A reference into the page, so an item must be written before the page is gone; values are
  // written as views, with no copy of their bytes.
  const kv::Entry<kv::Raw>& e;
  void Append(std::string& dst) const {
    wire::KVValueView v;
    switch (e.Value.Kind) {
      case kv::RawKind::Integer:
        v.Kind = wire::KVKind::Int;
        v.Int = e.Value.Int;
        break;
      case kv::RawKind::Bytes:
        v.Kind = wire::KVKind::Bytes;
        v.Bytes = e.Value.Bytes;
        break;
      case kv::RawKind::Nothing: break;
    }
    // Named so the string outlives AppendKVEntry, which is handed a view of it.
    const std::string version = e.Version ? e.Version.String() : std::string();
    wire::AppendKVEntry(dst, false, v,
                        e.Version ? std::optional<std::string_view>(version) : std::nullopt, MillisOf(e.ExpiresAt),
                        e.Key);
  }
};

// Scans read only buckets of values and answer as a stream: Begin, one item per entry, then a
// trailer.
Error KVScan(Call& call) {
  wire::KVCall req;
  if (Error err = req.Decode(call.request())) return err;
  Result<std::shared_ptr<KVHandle>> h = call.session().kvHandles.Get(req.Handle);
  if (!h) return h.error();
  if ((*h)->kind != Kind::Values)
    return Errorf("%w: kv: %q is not a bucket of values, which scan reads", ErrInvalidRequest, (*h)->name);
  kv::Bucket<kv::Raw> b = (*h)->values;
  if (!req.Owners.empty()) {
    const std::vector<kv::KeyArg> owners = OwnersOf(req.Owners);
    b = b.Of(std::span<const kv::KeyArg>(owners));
  }
  // After is the cursor from the previous page's trailer.
  auto page = b.Scan(call.ctx(), kv::Query{req.After, static_cast<std::int64_t>(std::min(req.Limit, kMaxInt32))});
  if (!page) return page.error();
  // The estimate is each entry's key and bytes plus 64, e.g. a 10-byte key with a 100-byte value
  // counts 174; it is held before Begin, so a refusal arrives as an error and not a cut stream.
  Result<Reservation> held = call.HoldAnswer([&] {
    std::int64_t n = 0;
    for (const auto& e : page->Entries)
      n += static_cast<std::int64_t>(e.Key.size() + e.Value.Bytes.size()) + 64;
    return n;
  });
  if (!held) return held.error();
  if (Error err = call.Begin(wire::Empty{})) return err;
  for (const auto& e : page->Entries)
    if (Error err = call.Item(ScanItem{e})) return err;
  // More and Next.After let the client ask for the following page.
  return call.Trailer(wire::KVPage{.More = page->More, .After = page->Next.After});
}

// ---- limiter, quota, config, run ----------------------------------------------

wire::KVAllowance AllowanceOf(const KVHandle& h, const kv::QuotaUsage& u) {
  // Windows the usage does not report still appear, by name, with zero fields; negative engine
  // numbers go out as 0.
  wire::KVAllowance a{.OK = u.OK, .Left = NotBelowZero(u.Left), .RetryAfter = CeilMillis(u.RetryAfter)};
  for (const std::string& name : h.windows) {
    wire::KVWindowUsage w{.Name = name};
    if (auto it = u.Windows.find(name); it != u.Windows.end()) {
      w.Used = NotBelowZero(it->second.Used);
      w.Limit = NotBelowZero(it->second.Limit);
      w.Left = NotBelowZero(it->second.Left);
      w.ResetAt = MillisOf(it->second.ResetAt);
    }
    a.Windows.push_back(std::move(w));
  }
  return a;
}

Error KVAllow(Call& call) {
  wire::KVCall req;
  if (Error err = req.Decode(call.request())) return err;
  Result<std::shared_ptr<KVHandle>> h = call.session().kvHandles.Get(req.Handle);
  if (!h) return h.error();
  const KVHandle& k = **h;
  // An N of zero or less counts as one unit.
  const std::int64_t n = req.N <= 0 ? 1 : req.N;
  const std::vector<kv::KeyArg> owners = OwnersOf(req.Owners);
  // Quotas answer per-window usage; limiters answer only the overall result.
  if (k.kind == Kind::Quota) {
    auto u = k.quota.Of(std::span<const kv::KeyArg>(owners)).AllowN(call.ctx(), kv::KeyArg(req.Key), n);
    if (!u) return u.error();
    return call.Respond(AllowanceOf(k, *u));
  }
  if (k.kind == Kind::Limiter) {
    auto a = k.limiter.Of(std::span<const kv::KeyArg>(owners)).AllowN(call.ctx(), kv::KeyArg(req.Key), n);
    if (!a) return a.error();
    // Left is signed in the engine and unsigned on the wire: never below 0.
    return call.Respond(
        wire::KVAllowance{.OK = a->OK, .Left = NotBelowZero(a->Left), .RetryAfter = CeilMillis(a->RetryAfter)});
  }
  // Every other kind is refused, values and counters included.
  return Errorf("%w: kv: %q is not a limiter or a quota, which allow asks", ErrInvalidRequest, k.name);
}

// A call of usage or refund: decoded, on a quota, narrowed to its owners.
struct QuotaCall {
  // Filled by Take, which must run before the other members are read.
  wire::KVCall req;
  // Held so the handle stays alive for the call even if the session drops it meanwhile.
  std::shared_ptr<KVHandle> h;
  // The handle's quota narrowed to the request's owners.
  kv::Quota quota;

  // Decodes, finds the handle, checks it is a quota and narrows it, stopping at the first failure.
  Error Take(Call& call) {
    if (Error err = req.Decode(call.request())) return err;
    auto found = call.session().kvHandles.Get(req.Handle);
    if (!found) return found.error();
    h = std::move(*found);
    if (h->kind != Kind::Quota) return Errorf("%w: kv: %q is not a quota", ErrInvalidRequest, h->name);
    const std::vector<kv::KeyArg> owners = OwnersOf(req.Owners);
    quota = h->quota.Of(std::span<const kv::KeyArg>(owners));
    return {};
  }
};

Error KVUsage(Call& call) {
  QuotaCall q;
  if (Error err = q.Take(call)) return err;
  // Reads usage without spending, in the same shape allow answers.
  auto u = q.quota.Get(call.ctx(), kv::KeyArg(q.req.Key));
  if (!u) return u.error();
  return call.Respond(AllowanceOf(*q.h, *u));
}

Error KVRefund(Call& call) {
  QuotaCall q;
  if (Error err = q.Take(call)) return err;
  // As with allow, an N of zero or less refunds one unit.
  if (Error err = q.quota.RefundN(call.ctx(), kv::KeyArg(q.req.Key), q.req.N <= 0 ? 1 : q.req.N)) return err;
  return call.Respond(wire::Empty{});
}

// The config handle a configure or watch names; why names what the method
// does with a config.
template <class Req>
Result<std::shared_ptr<KVHandle>> ConfigCall(Call& call, Req& req, std::string_view why) {
  // Req is decoded in place, so the caller can read its fields after this returns.
  if (Error err = req.Decode(call.request())) return Fail(err);
  Result<std::shared_ptr<KVHandle>> h = call.session().kvHandles.Get(req.Handle);
  if (!h) return h;
  if ((*h)->kind != Kind::Config)
    return Fail(Errorf("%w: kv: %q is not a config, which %s", ErrInvalidRequest, (*h)->name, why));
  return h;
}

Error KVConfigure(Call& call) {
  wire::KVConfigChange req;
  Result<std::shared_ptr<KVHandle>> h = ConfigCall(call, req, "configure changes");
  if (!h) return h.error();
  kv::ConfigFields set;
  // Set is a flat list of path then text; an odd last element is ignored, so ["a","1","b"] sets
  // only a to 1.
  for (std::size_t i = 0; i + 1 < req.Set.size(); i += 2) set[req.Set[i]] = req.Set[i + 1];
  if (Error err = (*h)->config.Change(call.ctx(), set, req.Remove)) return err;
  return call.Respond(wire::Empty{});
}

Error KVWatch(Call& call) {
  wire::KVCall req;
  Result<std::shared_ptr<KVHandle>> h = ConfigCall(call, req, "watch follows");
  if (!h) return h.error();
  // Follow comes before Begin; the stream then carries one item per change the watch reports.
  call.Follow();
  if (Error err = call.Begin(wire::Empty{})) return err;
  Error sent;
  // The callback's result tells Watch whether to go on: it stops once an item fails to send.
  Error err = (*h)->config.Watch(call.ctx(), [&](const kv::ConfigFields& fields, std::int64_t changes) {
    wire::KVKept kept{.Changes = NotBelowZero(changes)};
    kept.Fields.reserve(fields.size() * 2);
    // Each field is sent as two strings, its path then its text, as the configure request lists
    // them.
    for (const auto& [path, text] : fields) {  // a std::map: paths in byte order
      kept.Fields.push_back(path);
      kept.Fields.push_back(text);
    }
    sent = call.Item(kept);
    return !sent;
  });
  // A failed send wins over everything; next a done context gives its cause; only then the watch's
  // own error.
  if (sent) return sent;
  if (call.ctx().Done()) return call.ctx().Cause();
  return err;
}

// The client's answer of a run: one DATA, the last it sends.
Result<kv::Raw> ClientAnswer(Call& call) {
  // The body is handed back through Consumed even when it fails to decode, so it is released on
  // every path.
  Result<Inbox::Next> next = call.Receive();
  if (!next) return Fail(next.error());
  wire::KVEntry e;
  Error err = e.Decode(next->body.data);
  const bool last = next->last;
  call.Consumed(std::move(next->body));
  if (err) return Fail(err);
  if (!last) return Fail(Errorf("%w: a run's answer is the last DATA its client sends", wire::ErrInvalidMessage));
  // Found false is how a client reports that its run failed; nothing is kept for the key.
  if (!e.Found) return Fail(errClientRunFailed);
  kv::Raw r;
  switch (e.Value.Kind) {
    case wire::KVKind::Int: r = kv::Raw::Integer(e.Value.Int); break;
    case wire::KVKind::Bytes: r = kv::Raw::Of(std::move(e.Value.Bytes)); break;
    case wire::KVKind::Nothing: break;
  }
  return r;
}

// When Run calls the computation, this call streams: Begin asks the client to compute, its answer
// is kept, and a trailer ends the stream. When an answer is already kept, it comes back in one
// plain response.
Error KVRun(Call& call) {
  wire::KVCall req;
  if (Error err = req.Decode(call.request())) return err;
  Result<std::shared_ptr<KVHandle>> h = call.session().kvHandles.Get(req.Handle);
  if (!h) return h.error();
  if ((*h)->kind != Kind::Once)
    return Errorf("%w: kv: %q is not once's answers, which run keeps", ErrInvalidRequest, (*h)->name);
  const std::vector<kv::KeyArg> owners = OwnersOf(req.Owners);
  const kv::Once<kv::Raw> once = (*h)->once.Of(std::span<const kv::KeyArg>(owners));
  bool ran = false;
  kv::Raw answer;
  Error err = once.Run(
      call.ctx(), kv::KeyArg(req.Key),
      [&](const Context&) -> Result<kv::Raw> {
        ran = true;
        // The empty entry that opens the stream is the client's cue to compute and send its
        // answer.
        if (Error e = call.Begin(wire::KVEntry{})) return Fail(e);
        return ClientAnswer(call);
      },
      answer);
  // A failure the client reported is no error of the call; the stream it opened still ends with a
  // trailer.
  if (err && !Is(err, errClientRunFailed)) return err;
  if (ran) return call.Trailer(wire::Empty{});
  return call.Respond(wire::KVEntry{.Found = true, .Value = ValueOf(std::move(answer))});
}

}  // namespace

// Every method number from get to clear, inclusive, goes to KVOne, the same range a batch accepts.
void KVMethods(MethodTable& t) {
  t.Set(method::kKVOpen, &KVOpen);
  for (wire::Method m = method::kKVGet; m <= method::kKVClear; m++) t.Set(m, &KVOne);
  t.Set(method::kKVBatch, &KVBatch);
  t.Set(method::kKVView, &KVView);
  t.Set(method::kKVScan, &KVScan);
  t.Set(method::kKVAllow, &KVAllow);
  t.Set(method::kKVConfigure, &KVConfigure);
  t.Set(method::kKVWatch, &KVWatch);
  t.Set(method::kKVRun, &KVRun);
  t.Set(method::kKVUsage, &KVUsage);
  t.Set(method::kKVRefund, &KVRefund);
}

}  // namespace quernhold::server::detail
