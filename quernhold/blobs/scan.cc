// Scan and Usage: the live objects of a folder, a page at a time or counted,
// read from objects alone on a reader connection.
#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/base/utf8.h"
#include "quernhold/blobs/object_call.h"
#include "quernhold/blobs/reads.h"
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::blobs {
namespace detail {
namespace {

// Over this, or below 0, a Limit fails with ErrInvalidRequest.
constexpr int kMaxPage = 1000;
constexpr int kDefaultPage = 100;
// Reserved per row a page may fetch, n + 1 of them: Limit 2 reserves 3 × 4096 = 12288 bytes.
constexpr std::int64_t kRowMemory = 4096;  // what one object of a page may take

// C0 (up to 0x1F), DEL and C1 (0x7F to 0x9F) count as control characters.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

// Example: "f/" gives "f0", as '/' + 1 is '0', so path < "f0" bounds every path starting "f/".
std::string RangeEnd(std::string_view prefix) {
  if (prefix.empty()) return std::string(1, '\xFF');
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

Error CheckPrefix(std::string_view text) {
  if (text.size() > kMaxPath) return Errorf("%w: a query of %d bytes, over 1 KiB", ErrInvalidRequest, text.size());
  bool bad = !ValidUTF8(text);
  // Runs only on valid UTF-8 and stops at the first control character.
  for (std::string_view rest = text; !bad && !rest.empty();) {
    auto d = DecodeRune(rest);
    bad = IsControl(d.rune);
    rest.remove_prefix(static_cast<std::size_t>(d.size));
  }
  if (bad) return Errorf("%w: a query that is not UTF-8 or holds a control character", ErrInvalidRequest);
  return {};
}

}  // namespace detail

// The extra (n + 1)th row tells whether another page follows, without a second query.
Result<Page> Bucket::Scan(const Context& ctx, const Query& q) const {
  // Built before any check, so failures name the queried path, such as "t/a\tb".
  const std::string low_prefix = folder_ + q.Prefix;
  if (Error unusable = detail::BucketAccess::Unusable(*this)) return Fail(unusable);
  if (q.Limit < 0 || q.Limit > detail::kMaxPage)
    return Fail(detail::FailAt(
        *this, Errorf("%w: a page of %d objects; at most %d", ErrInvalidRequest, q.Limit, detail::kMaxPage),
        low_prefix));
  // Join runs both checks, so both faults are reported together.
  if (Error err = Join({detail::CheckPrefix(q.Prefix), detail::CheckPrefix(q.After)}))
    return Fail(detail::FailAt(*this, err, low_prefix));
  std::string low = low_prefix;
  if (!q.After.empty()) {
    std::string after = folder_ + q.After;
    // Folder "t/", After "b": low is "t/b\0", which excludes "t/b" but keeps "t/ba".
    after.push_back('\0');  // the smallest path after folder + After
    // Prefix "p" with After "a" keeps low at "t/p".
    low = std::max(low, after);
  }
  const std::string high = detail::RangeEnd(low_prefix);
  const int n = q.Limit == 0 ? detail::kDefaultPage : q.Limit;

  detail::State& s = *state_;
  if (Error err = s.life->gate().Enter(ctx, ErrClosed)) return Fail(err);
  ScopeExit leave([&] { s.life->gate().Leave(); });
  // Asked before any read, so a page the budget cannot hold fails at once.
  auto reserved = s.Reserve(ctx, (n + 1) * detail::kRowMemory);
  if (!reserved) return Fail(reserved.error());

  std::vector<detail::ObjectRow> rows;
  Error err = s.file().Lookup(ctx, [&](detail::sqlite::Reader& r) -> Error {
    auto got = r.QueryContext(ctx, detail::kScanQuery, {id_, low, s.Clock(), high, n + 1});
    if (!got) return got.error();
    return detail::sqlite::EachRow(*got, "a folder", [&](detail::sqlite::Rows& row) -> Error {
      detail::ObjectRow o;
      if (Error e = row.Scan(o.path, o.size, o.etag, o.type, o.modified, o.expires, o.meta)) return e;
      rows.push_back(std::move(o));
      return {};
    });
  });
  if (err) return Fail(detail::FailAt(*this, err, low));
  Page page;
  // The extra row only sets More and is dropped.
  if (static_cast<int>(rows.size()) > n) {
    rows.resize(static_cast<std::size_t>(n));
    page.More = true;
  }
  page.Objects.reserve(rows.size());
  for (const auto& row : rows) {
    Object obj;
    // A row whose ETag or meta does not read fails the whole page.
    if (Error bad = detail::ObjectOf(row, folder_, obj)) return Fail(detail::FailAt(*this, bad, row.path));
    page.Objects.push_back(std::move(obj));
  }
  // Prefix and Limit carry over (0 stays the default); After is this page's last key.
  if (page.More) page.Next = Query{q.Prefix, page.Objects.back().Key, q.Limit};
  return page;
}

Result<Usage> Bucket::Usage(const Context& ctx) const {
  if (Error unusable = detail::BucketAccess::Unusable(*this)) return Fail(unusable);
  detail::State& s = *state_;
  if (Error err = s.life->gate().Enter(ctx, ErrClosed)) return Fail(err);
  ScopeExit leave([&] { s.life->gate().Leave(); });
  blobs::Usage u;
  Error err = s.file().Lookup(ctx, [&](detail::sqlite::Reader& r) {
    // Every path under folder_; one row comes back, so no ?5.
    return detail::sqlite::QueryRowByKey(ctx, r, detail::kUsageQuery,
                                         {id_, folder_, s.Clock(), detail::RangeEnd(folder_)})
        .Scan(u.Objects, u.Bytes);
  });
  if (err) return Fail(detail::FailAt(*this, err, folder_));
  return u;
}

}  // namespace quernhold::blobs
