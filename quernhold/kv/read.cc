// Bucket reads: GetEntry, Has and Scan.
#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/statements.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

namespace {
// The keys a page may ask for, and what a page gives when it names none.
constexpr std::int64_t kMaxPage = 1000;
constexpr std::int64_t kDefaultPage = 100;
// A page stops early once its values pass this many bytes (after its first
// entry), so a page of large values stays within its reservation.
constexpr std::int64_t kPageBytes = 4 * kMaxValue;
// The memory a scanned entry takes besides its value: the key and path (up
// to 1 KiB of path) and the entry's own fields. A scan reserves this per
// entry, room for the at most four largest values kPageBytes lets in, one
// more value and one more entry (the row read to learn that more follow).
// A point read (GetEntry) reserves one largest value, kMaxValue.
constexpr std::int64_t kPerEntry = 1152;

std::int64_t Weight(const Stored& v) {
  switch (v.kind) {
    case Stored::Kind::Blob:
    case Stored::Kind::Text: return static_cast<std::int64_t>(v.bytes.size());
    case Stored::Kind::Integer:
    case Stored::Kind::Float: return 8;
    case Stored::Kind::Null: return 0;
  }
  return 0;
}
}  // namespace

Error BucketCore::GetEntry(const Context& ctx, const KeyArg& key, BuildEntry build, bool& found) const {
  found = false;
  if (Error err = Unusable()) return err;
  Admission admit(*state_->life);
  auto call = Begin(admit, key, {});
  if (!call) return call.error();
  auto reservation = ReserveMem(admit, ctx, kMaxValue);
  if (!reservation) return FailFor(reservation.error(), call->key);
  Row row;
  bool live = false;
  Error err = Read(admit, ctx, [&](sq::Reader& r) -> Error {
    Error e = sq::QueryRowByKey(ctx, r, sql::kReadLive, {id_, sq::Blob{call->path}, call->now, call->hidden})
                  .Scan(row.version, row.expires, row.value, row.spill, row.spilled);
    if (e && Is(e, sq::ErrNoRows)) return {};
    if (e) return e;
    live = true;
    return {};
  });
  if (err || !live) return FailFor(err, call->key);
  Renew(admit, ctx, row.version, row.expires, *call);
  row.path = call->path;
  Error decoded = build(call->key, row);
  found = !decoded;
  return FailFor(decoded, call->key);
}

Result<bool> BucketCore::Has(const Context& ctx, const KeyArg& key) const {
  if (Error err = Unusable()) return Fail(err);
  Admission admit(*state_->life);
  auto call = Begin(admit, key, {});
  if (!call) return Fail(call.error());
  std::int64_t version = 0;
  std::optional<std::int64_t> expires;
  bool found = false;
  Error err = Read(admit, ctx, [&](sq::Reader& r) -> Error {
    Error e = sq::QueryRowByKey(ctx, r, sql::kHas, {id_, sq::Blob{call->path}, call->now, call->hidden})
                  .Scan(version, expires);
    if (e && Is(e, sq::ErrNoRows)) return {};
    if (e) return e;
    found = true;
    return {};
  });
  if (err) return Fail(FailFor(err, call->key));
  if (found) Renew(admit, ctx, version, expires, *call);
  return found;
}

Error BucketCore::Scan(const Context& ctx, std::string_view after, std::int64_t limit, BuildEntry build,
                       bool& more) const {
  more = false;
  if (Error err = Unusable()) return err;
  if (err_) return err_;
  if (limit < 0 || limit > kMaxPage)
    return FailFor(Errorf("%w: a page of %d keys; at most %d", ErrInvalidRequest, limit, kMaxPage), after);
  const std::int64_t n = limit == 0 ? kDefaultPage : limit;
  Admission admit(*state_->life);
  auto reservation =
      ReserveMem(admit, ctx, n * kPerEntry + std::min<std::int64_t>(n, 4) * kMaxValue + kMaxValue + kPerEntry);
  if (!reservation) return reservation.error();
  auto now = NowMs(admit);
  if (!now) return now.error();
  std::string lower = prefix_;
  lower += '\x02';
  AppendEscaped(lower, after);
  std::string upper = prefix_;
  upper += '\x03';

  std::vector<Row> rows;
  Error err = Read(admit, ctx, [&](sq::Reader& r) -> Error {
    rows.clear();
    more = false;
    auto cursor = r.QueryContext(ctx, sql::kScan,
                                 {id_, sq::Blob{lower}, sq::Blob{upper}, *now, n + 1, hidden_});
    if (!cursor) return cursor.error();
    std::int64_t total = 0;
    static const Error stop = Sentinel(Error::New("page full"));
    Error e = sq::EachRow(*cursor, "a branch", [&](sq::Rows& c) -> Error {
      if (static_cast<std::int64_t>(rows.size()) >= n) {
        more = true;
        return stop;
      }
      Row row;
      if (Error s = c.Scan(row.path, row.version, row.expires, row.value, row.spill, row.spilled)) return s;
      const std::int64_t w = Weight(row.value) + (row.spilled ? Weight(*row.spilled) : 0);
      if (!rows.empty() && total + w > kPageBytes) {
        more = true;
        return stop;
      }
      total += w;
      rows.push_back(std::move(row));
      return {};
    });
    if (e && Is(e, stop)) return {};
    return e;
  });
  if (err) return FailFor(err, after);
  const std::size_t mark = prefix_.size();
  for (const Row& row : rows) {
    std::string key = KeyOf(row.path, mark);
    if (Error d = build(key, row)) return FailFor(d, key);
  }
  return {};
}

}  // namespace quernhold::kv
