// Quotas: each key's windows are one JSON row {"name":[used,reset],...},
// decided and rewritten inside one write, so concurrent calls on a key are
// serial. The row expires when its last window ends.
#include "quernhold/kv/quota.h"

#include <algorithm>
#include <set>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/json/json.h"
#include "quernhold/kv/branch_access.h"
#include "quernhold/kv/quota_row.h"
#include "quernhold/kv/statements.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

namespace detail {

// Any value that is not an object, any member that is not a two-element array, or any element that
// is not an int64 fails with ErrCorruptData.
Result<WindowsHeld> DecodeWindows(std::string_view bytes) {
  const Error corrupt = Errorf("%w: a quota's row is not the windows it wrote", ErrCorruptData);
  WindowsHeld held;
  auto doc = json::Parse(bytes);
  if (!doc || !doc->is_object()) return Fail(corrupt);
  for (const json::Member& m : doc->members()) {
    if (!m.value.is_array() || m.value.size() != 2) return Fail(corrupt);
    auto used = m.value.elements()[0].AsInt64();
    auto reset = m.value.elements()[1].AsInt64();
    if (!used || !reset) return Fail(corrupt);
    held[m.name] = WindowPair{*used, *reset};
  }
  return held;
}

// Writes one member per window as [used, reset]; for example a window "minute" with 3 used and a
// reset at 60000 ms becomes {"minute":[3,60000]}.
std::string EncodeWindows(const WindowsHeld& held) {
  json::Value obj = json::Value::Object();
  for (const auto& [name, p] : held) {
    json::Value pair = json::Value::Array();
    pair.Push(json::Value::Int(p.used));
    pair.Push(json::Value::Int(p.reset));
    obj.Add(name, std::move(pair));
  }
  return json::Write(obj);
}

}  // namespace detail

namespace {

using A = BranchAccess;
// A quota has between 1 and 8 windows.
constexpr int kMaxWindows = 8;
constexpr std::int64_t kReserve = 2048;

using Pair = detail::WindowPair;
using Held = detail::WindowsHeld;

// A name starts with a lowercase letter, followed by lowercase letters, digits or underscores, at
// most 32 bytes in all; for example "per_min2" passes and "2fast" fails.
bool ValidWindowName(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

Error NotWindows() { return Errorf("%w: a quota's row is not the windows it wrote", ErrCorruptData); }

// The key's windows from its live row (none: empty).
Result<Held> Decode(const Row* row) {
  // With no live row every window starts unused.
  if (!row) return Held();
  auto v = row->Held();
  if (!v) return Fail(v.error());
  // Only a blob row can hold the windows.
  if (v->kind != Stored::Kind::Blob) return Fail(NotWindows());
  return detail::DecodeWindows(v->bytes);
}

std::string Encode(const Held& held) { return detail::EncodeWindows(held); }

Result<std::optional<Row>> ReadLive(const Context& ctx, sq::Reader& r, std::int64_t bucket, const Call& call) {
  Row live;
  Error e = sq::QueryRowByKey(ctx, r, sql::kReadLive, {bucket, sq::Blob{call.path}, call.now, call.hidden})
                .Scan(live.version, live.expires, live.value, live.spill, live.spilled);
  // A missing key is an empty optional, not an error.
  if (e && Is(e, sq::ErrNoRows)) return std::optional<Row>();
  if (e) return Fail(e);
  return std::optional<Row>(std::move(live));
}

}  // namespace

void QuotaOption::Apply(QuotaSettings& s) const {
  // The span is truncated to milliseconds, so any span under 1 ms becomes 0 and is refused below.
  const std::int64_t span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(span_).count();
  if (!ValidWindowName(name_))
    s.err = Errorf("%w: a window name is [a-z][a-z0-9_]{0,31}, not %q", ErrInvalidRequest, name_);
  else if (limit_ <= 0 || span_ms <= 0)
    s.err = Errorf("%w: window %q of %d every %v, not at least one every millisecond", ErrInvalidRequest, name_,
                   limit_, span_);
  // The window is appended even when refused; err alone makes OpenQuota fail.
  s.windows.push_back(QuotaWindow{name_, limit_, span_ms});
}

QuotaOption Window(std::string name, std::int64_t limit, Duration span) {
  QuotaOption o;
  o.name_ = std::move(name);
  o.limit_ = limit;
  o.span_ = span;
  return o;
}

Result<Quota> OpenQuota(const Context& ctx, Store& store, std::string_view name,
                        std::span<const QuotaOption> options) {
  QuotaSettings s;
  for (const QuotaOption& o : options) o.Apply(s);
  Error err = s.err;
  // A quota needs between one and kMaxWindows windows.
  if (!err && (s.windows.empty() || s.windows.size() > kMaxWindows))
    err = Errorf("%w: %d windows, not one to %d", ErrInvalidRequest, s.windows.size(), kMaxWindows);
  if (!err) {
    // The first repeated name is reported.
    std::set<std::string, std::less<>> seen;
    for (const QuotaWindow& w : s.windows)
      if (!seen.insert(w.name).second) {
        err = Errorf("%w: two windows named %q", ErrInvalidRequest, w.name);
        break;
      }
  }
  if (err) return Fail(Errorf("kv: quota %q: %w", name, err));
  auto id = ClaimBucket(ctx, store, name, "quota");
  if (!id) return Fail(id.error());
  Quota q;
  q.core_ = BucketCore(store.state(), *id, std::string(name), BucketSettings{});
  q.windows_ = std::move(s.windows);
  // least_ is the smallest limit; AllowN refuses any n above it, since such a request could never
  // pass the smallest window.
  q.least_ = q.windows_[0].limit;
  for (const QuotaWindow& w : q.windows_) q.least_ = std::min(q.least_, w.limit);
  return q;
}

namespace {

// The window's pair at now: (0, 0) when the row has none or it has ended.
// A pair written here never counts below 0 nor ends more than the window's
// span after now; one read from a tampered row is held to that, so no sum
// or difference of it overflows.
Pair PairAt(const QuotaWindow& w, const Held& held, std::int64_t now) {
  auto it = held.find(w.name);
  // A window past its reset counts as unused, so it restarts at the next counted request.
  if (it == held.end() || now >= it->second.reset) return Pair{};
  // Clamped; for example, with a span of 60000, now = 1000 and a stored reset of 999999, the reset
  // becomes 61000.
  return Pair{std::max<std::int64_t>(it->second.used, 0), std::min(it->second.reset, now + w.span)};
}

// Decides n requests (0: whether one more would pass) over the windows;
// counts them into next when they pass.
QuotaUsage Decide(const std::vector<QuotaWindow>& windows, const Held& held, std::int64_t now, std::int64_t n,
                  Held& next) {
  QuotaUsage u;
  u.OK = true;
  std::int64_t wait = 0;
  std::vector<Pair> pairs;
  for (const QuotaWindow& w : windows) {
    const Pair p = PairAt(w, held, now);
    // With n = 0 the check asks for room for one; for example, with a limit of 10 and 9 used, n =
    // 1 passes and n = 2 fails.
    if (w.limit - p.used < std::max<std::int64_t>(n, 1)) {
      u.OK = false;
      // RetryAfter is the longest wait until a blocking window resets.
      wait = std::max(wait, p.reset - now);
    }
    pairs.push_back(p);
  }
  // next is rebuilt from the configured windows only, so a window the row holds but the quota no
  // longer has is dropped from the rewritten row.
  next.clear();
  u.Left = -1;
  for (std::size_t i = 0; i < windows.size(); i++) {
    const QuotaWindow& w = windows[i];
    Pair& p = pairs[i];
    // Only a passing request with n > 0 counts; a window's end is set at its first counted
    // request, now + span.
    if (u.OK && n > 0) {
      if (p.reset == 0) p.reset = now + w.span;
      p.used += n;
    }
    next[w.name] = p;
    const std::int64_t left = std::max<std::int64_t>(0, w.limit - p.used);
    // A reset of 0 means no window is running and is shown as the zero Time.
    u.Windows[w.name] = WindowUsage{p.used, w.limit, left, p.reset ? Time::UnixMilli(p.reset) : Time()};
    // Left is the smallest remaining count over all windows; -1 marks it as unset before the first
    // window.
    u.Left = u.Left < 0 ? left : std::min(u.Left, left);
  }
  u.RetryAfter = u.OK ? Duration(0) : Duration(std::chrono::milliseconds(wait));
  return u;
}

Error WriteWindows(const BucketCore& core, const Context& ctx, sq::Writer& w, const Call& call, const Held& next) {
  std::int64_t latest = 0;
  // The row expires when its latest window ends; the TTL is cleared so that only this ExpireAt
  // applies.
  for (const auto& [name, p] : next) latest = std::max(latest, p.reset);
  auto kept = Keep(Stored::Bytes(Encode(next)));
  if (!kept) return kept.error();
  Call at = call;
  at.options.ttl = Duration(0);
  at.options.expireAt = Time::UnixMilli(latest);
  auto r = A::SetCell(core, ctx, w, at, *kept);
  return r ? Error() : r.error();
}

}  // namespace

Result<QuotaUsage> Quota::AllowN(const Context& ctx, const KeyArg& key, std::int64_t n) const {
  if (Error err = core_.Unusable()) return Fail(err);
  Admission admit(*A::State(core_)->life);
  auto call = A::Begin(core_, admit, key);
  if (!call) return Fail(call.error());
  if (n < 1 || n > least_)
    return Fail(core_.FailFor(
        Errorf("%w: %d at once, past the smallest window's limit of %d", ErrInvalidRequest, n, least_), call->key));
  QuotaUsage out;
  // The read, the decision and the write share one write transaction, so no other call's count
  // lands between them.
  Error err = A::WriteReserving(core_, admit, ctx, kReserve, [&](sq::Writer& w) -> Error {
    auto row = ReadLive(ctx, w, core_.id(), *call);
    if (!row) return row.error();
    auto held = Decode(*row ? &**row : nullptr);
    if (!held) return held.error();
    Held next;
    out = Decide(windows_, *held, call->now, n, next);
    // A refused request writes nothing and returns its usage with OK false and no error.
    if (!out.OK) return {};
    return WriteWindows(core_, ctx, w, *call, next);
  });
  if (err) return Fail(core_.FailFor(err, call->key));
  return out;
}

Result<QuotaUsage> Quota::Get(const Context& ctx, const KeyArg& key) const {
  if (Error err = core_.Unusable()) return Fail(err);
  Admission admit(*A::State(core_)->life);
  auto call = A::Begin(core_, admit, key);
  if (!call) return Fail(call.error());
  // The reservation is released after the read whatever its result.
  auto reservation = A::Reserve(core_, admit, ctx, kReserve);
  if (!reservation) return Fail(core_.FailFor(reservation.error(), call->key));
  QuotaUsage out;
  Error err = A::Read(core_, admit, ctx, [&](sq::Reader& r) -> Error {
    auto row = ReadLive(ctx, r, core_.id(), *call);
    if (!row) return row.error();
    auto held = Decode(*row ? &**row : nullptr);
    if (!held) return held.error();
    Held next;
    // With n = 0 nothing is counted and next is discarded.
    out = Decide(windows_, *held, call->now, 0, next);
    return {};
  });
  reservation->Release();
  if (err) return Fail(core_.FailFor(err, call->key));
  return out;
}

Error Quota::RefundN(const Context& ctx, const KeyArg& key, std::int64_t n) const {
  if (Error err = core_.Unusable()) return err;
  Admission admit(*A::State(core_)->life);
  auto call = A::Begin(core_, admit, key);
  if (!call) return call.error();
  if (n < 1) return core_.FailFor(Errorf("%w: a refund of %d", ErrInvalidRequest, n), call->key);
  Error err = A::WriteReserving(core_, admit, ctx, kReserve, [&](sq::Writer& w) -> Error {
    auto row = ReadLive(ctx, w, core_.id(), *call);
    if (!row) return row.error();
    auto held = Decode(*row ? &**row : nullptr);
    if (!held) return held.error();
    Held next;
    for (const QuotaWindow& win : windows_) {
      const Pair p = PairAt(win, *held, call->now);
      if (p.reset == 0) continue;  // none, or ended
      // A refund never goes below 0; for example, 3 used minus a refund of 5 gives 0. The reset is
      // kept, so the window's end does not move.
      next[win.name] = Pair{p.used > n ? p.used - n : 0, p.reset};
    }
    // With no running window there is nothing to refund and nothing is written.
    if (next.empty()) return {};
    return WriteWindows(core_, ctx, w, *call, next);
  });
  return core_.FailFor(err, call->key);
}

Error Quota::Delete(const Context& ctx, const KeyArg& key) const { return core_.Delete(ctx, key, {}); }

}  // namespace quernhold::kv
