// Keys, owners, object options, preconditions and the meta text.
#include <algorithm>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/blobs/object_call.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/json/json.h"

namespace quernhold::blobs {

// Each sentinel wraps a general error with %w, so Is matches both, e.g. Is(ErrNoMatch,
// ErrStateChanged).
const Error ErrClosed = Sentinel(Errorf("blobs: %w", ErrStoreClosed));
const Error ErrLiveObject = Sentinel(Errorf("%w: the key holds a live object", ErrStateChanged));
const Error ErrNoMatch = Sentinel(Errorf("%w: the key holds no live object with the ETag given", ErrStateChanged));
const Error ErrUploadEnded = Sentinel(Errorf("blobs: the upload has ended: %w", ErrStoreClosed));
const Error ErrNoSource = Sentinel(Errorf("%w: no live object to copy", ErrStateChanged));

// Err is passed as the wrapped cause, so Is(err, ErrNoMatch) holds through a KeyError while
// As<KeyError> exposes Path.
Error KeyError::Make() const {
  return Error::Typed(*this, Sprintf("blobs: bucket %q, key %q: %v", Bucket, Path, Err), {Err});
}

// These constructors only record values; OpenBucket and Collect validate them.
BucketOption DefaultTTL(Duration d) { return {.kind = BucketOption::Kind::DefaultTTL, .ttl = d}; }
BucketOption MaxSize(std::int64_t n) { return {.kind = BucketOption::Kind::MaxSize, .max_size = n}; }

ObjectOption ContentType(std::string s) { return {.kind = ObjectOption::Kind::ContentType, .text = std::move(s)}; }
ObjectOption Meta(std::string name, std::string value) {
  return {.kind = ObjectOption::Kind::Meta, .text = std::move(name), .value = std::move(value)};
}
ObjectOption TTL(Duration d) { return {.kind = ObjectOption::Kind::TTL, .ttl = d}; }
ObjectOption ExpireAt(Time t) { return {.kind = ObjectOption::Kind::ExpireAt, .at = t}; }
ObjectOption Size(std::int64_t n) { return {.kind = ObjectOption::Kind::Size, .size = n}; }
ObjectOption IfMatch(std::string etags) { return {.kind = ObjectOption::Kind::IfMatch, .text = std::move(etags)}; }
ObjectOption IfNoneMatch() { return {.kind = ObjectOption::Kind::IfNoneMatch}; }

namespace detail {
namespace {

// This covers the C0 controls, DEL and the C1 range.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// CheckSegment calls this only after ValidUTF8 has passed, so each decoded size steps over one
// whole rune.
bool HasControl(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (IsControl(d.rune)) return true;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return false;
}

// ^[a-z0-9][a-z0-9_-]{0,63}$
bool GoodName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return lower_digit(c) || c == '_' || c == '-'; });
}

// The array is indexed by the numeric Kind, so its order must follow the enum's.
constexpr std::string_view kOptionNames[] = {"ContentType", "Meta", "TTL", "ExpireAt", "Size", "IfMatch",
                                             "IfNoneMatch"};

}  // namespace

Error CheckSegment(std::string_view s) {
  if (s.empty()) return Errorf("%w: an empty segment", ErrInvalidRequest);
  if (s == "." || s == "..") return Errorf("%w: a segment %q", ErrInvalidRequest, s);
  if (!ValidUTF8(s)) return Errorf("%w: a segment that is not UTF-8", ErrInvalidRequest);
  if (HasControl(s)) return Errorf("%w: a segment holding a control character", ErrInvalidRequest);
  return {};
}

// This returns only an error. Each piece between slashes is checked, so "a//", a leading '/' and a
// trailing '/' all fail on an empty segment. The count starts at the owner depth: at depth 1,
// "a/b" makes 3 segments. The byte limit applies to folder plus key.
Error PathOf(std::string_view folder, int depth, std::string_view key) {
  int count = depth;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view piece = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (Error err = CheckSegment(piece)) return err;
    ++count;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count > kMaxSegments) return Errorf("%w: a path of %d segments, over %d", ErrInvalidRequest, count, kMaxSegments);
  if (folder.size() + key.size() > kMaxPath)
    return Errorf("%w: a path of %d bytes, over 1 KiB", ErrInvalidRequest, folder.size() + key.size());
  return {};
}

// Only the first error is kept by note, yet every option is still applied. given records names in
// option order, so given[i] pairs with options[i] below.
CallSettings Collect(std::span<const ObjectOption> options, std::string_view operation, unsigned allowed) {
  CallSettings c;
  auto note = [&](Error e) {
    if (!c.err) c.err = std::move(e);
  };
  using K = ObjectOption::Kind;
  for (const auto& o : options) {
    c.given.push_back(kOptionNames[static_cast<int>(o.kind)]);
    switch (o.kind) {
      case K::ContentType:
        c.content_type = o.text;
        c.typed = true;
        if (o.text.size() > kMaxContentType)
          note(Errorf("%w: a content type of %d bytes, over %d", ErrInvalidRequest, o.text.size(), kMaxContentType));
        else if (!ValidUTF8(o.text))
          note(Errorf("%w: a content type that is not UTF-8", ErrInvalidRequest));
        break;
      case K::Meta:
        // A repeated Meta name keeps its last value.
        c.meta[o.text] = o.value;
        if (!GoodName(o.text))
          note(Errorf("%w: a meta key is [a-z0-9][a-z0-9_-]{0,63}, not %q", ErrInvalidRequest, o.text));
        break;
      case K::TTL:
        c.ttl = o.ttl;
        if (o.ttl <= Duration::zero()) note(Errorf("%w: a TTL of %v", ErrInvalidRequest, o.ttl));
        break;
      case K::ExpireAt:
        c.expire_at = o.at;
        if (o.at.IsZero()) note(Errorf("%w: a zero expiry", ErrInvalidRequest));
        break;
      // Any size below -1 is clamped to -1.
      case K::Size: c.size = o.size < -1 ? -1 : o.size; break;
      case K::IfMatch:
        c.if_match = o.text;
        if (o.text.empty()) note(Errorf("%w: IfMatch with no ETag", ErrInvalidRequest));
        break;
      case K::IfNoneMatch: c.if_none_match = true; break;
    }
  }
  // The mask is checked after every value check, so a bad value in any option is reported before a
  // refused kind.
  for (std::size_t i = 0; i < options.size(); ++i)
    if (!(allowed & (1u << static_cast<unsigned>(options[i].kind))))
      note(Errorf("%w: %s takes no %s", ErrInvalidRequest, operation, c.given[i]));
  std::size_t meta_bytes = 0;
  for (const auto& [k, v] : c.meta) meta_bytes += k.size() + v.size();
  // The else-if chain reports only the first conflict, and note drops even that when an earlier
  // error exists.
  if (c.ttl >= Duration(1) && !c.expire_at.IsZero()) note(Errorf("%w: both TTL and ExpireAt", ErrInvalidRequest));
  else if (!c.if_match.empty() && c.if_none_match) note(Errorf("%w: both IfMatch and IfNoneMatch", ErrInvalidRequest));
  else if (meta_bytes > kMaxMeta) note(Errorf("%w: meta of %d bytes, over %d", ErrInvalidRequest, meta_bytes, kMaxMeta));
  return c;
}

Error BucketAccess::Unusable(const Bucket& b) {
  if (b.err_) return b.err_;
  if (!b.state_) return Errorf("%w: blobs: a bucket that was not opened", ErrInvalidRequest);
  return {};
}

// The bucket's own error is checked before the key, and the key before the options.
Result<Call> Begin(const Bucket& b, std::string_view key, std::string_view operation,
                   std::span<const ObjectOption> options, unsigned allowed) {
  Call call;
  call.path = BucketAccess::folder(b) + std::string(key);
  call.key = std::string(key);
  if (Error unusable = BucketAccess::Unusable(b)) return Fail(unusable);
  if (Error err = PathOf(BucketAccess::folder(b), BucketAccess::depth(b), key)) return Fail(err);
  call.settings = Collect(options, operation, allowed);
  if (call.settings.err) return Fail(call.settings.err);
  return call;
}

// Cancellation, deadline and closed-store errors pass through unwrapped, and so does any KeyError,
// which keeps its own path.
Error FailAt(const Bucket& b, const Error& err, std::string_view path) {
  if (!err) return {};
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || Is(err, ErrStoreClosed) || As<KeyError>(err)) return err;
  return KeyError{b.name(), std::string(path), err}.Make();
}

// TTL wins, then ExpireAt, then the bucket default; nullopt means the object never expires. Counts
// are divided by 1,000,000 to match now in milliseconds: TTL(5s) gives now + 5000.
std::optional<std::int64_t> CallSettings::Expires(std::int64_t now, Duration default_ttl) const {
  if (ttl > Duration::zero()) return now + ttl.count() / 1'000'000;
  if (!expire_at.IsZero()) return expire_at.UnixMilli();
  if (default_ttl >= Duration(1)) return now + default_ttl.count() / 1'000'000;
  return std::nullopt;
}

// This splits the list at commas and trims spaces, tabs, CR and LF. "*" matches any ETag, and an
// empty entry never does. Example: "\"x\", \"y\"" matches "\"y\"".
bool Matches(std::string_view list, std::string_view etag) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    std::string_view e = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t' || e.front() == '\n' || e.front() == '\r'))
      e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t' || e.back() == '\n' || e.back() == '\r'))
      e.remove_suffix(1);
    if (e == "*" || (!e.empty() && e == etag)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// The 16 bytes become quoted hex, the form that IfMatch entries are compared against.
std::string ETagText(std::string_view etag16) { return "\"" + internal::digest::Hex(etag16) + "\""; }

// An expired or hidden row counts as absent: IfNoneMatch passes on it, while IfMatch, even "*",
// fails on it.
Error CallSettings::Check(std::int64_t now, const Current& cur) const {
  const bool live = cur.Live(now);
  if (if_none_match && live) return ErrLiveObject;
  if (!if_match.empty() && (!live || !Matches(if_match, ETagText(cur.etag)))) return ErrNoMatch;
  return {};
}

// Empty meta gives nullopt, so the row holds no text. Map order makes equal maps give equal text.
std::optional<std::string> MetaText(const std::map<std::string, std::string>& meta) {
  if (meta.empty()) return std::nullopt;
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : meta) {  // std::map orders names by their bytes
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    json::AppendString(out, v);
  }
  out += '}';
  return out;
}

// A valid JSON object with any non-string value still counts as corrupt.
Result<std::map<std::string, std::string>> MetaOf(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(Errorf("%w: meta that no longer reads: %w", ErrCorruptData, v.error()));
  if (!v->is_object()) return Fail(Errorf("%w: meta that no longer reads: %w", ErrCorruptData, Error::New("not an object")));
  std::map<std::string, std::string> out;
  for (const auto& m : v->members()) {
    if (!m.value.is_string())
      return Fail(Errorf("%w: meta that no longer reads: %w", ErrCorruptData, Error::New("a value that is not a string")));
    out[m.name] = m.value.text();
  }
  return out;
}

// This strips the folder from the path; min guards against a path shorter than the folder.
Object Version::ObjectAt(std::string_view folder, std::string_view path) const {
  Object o;
  o.Key = std::string(path.substr(std::min(folder.size(), path.size())));
  o.Size = content.size;
  o.ETag = ETagText(content.etag);
  o.ContentType = content_type;
  o.Modified = Time::UnixMilli(modified);
  if (expires) o.Expires = Time::UnixMilli(*expires);
  o.Meta = meta;
  return o;
}

namespace {
// The row under a key and whether a cleared mark hides it. SQLite computes
// both sides of an `and` that yields a value, so the mark lookup is behind a
// `case`: a bucket without marks pays only the first probe.
constexpr std::string_view kCurrentQuery =
    "select o.content, o.size, o.etag, o.type, o.expires, o.meta, "
    "(case when exists (select 1 from cleared where bucket = ?1) then exists (select 1 from cleared as m where "
    "m.bucket = o.bucket and m.revision >= o.revision and substr(o.path, 1, length(m.prefix)) = m.prefix) "
    "else 0 end) "
    "from objects as o where o.bucket = ?1 and o.path = ?2";
}  // namespace

// With no row, Current{} comes back with found false, and no error is returned.
Result<Current> ReadCurrentOn(const Context& ctx, sqlite::Reader& r, std::int64_t bucket, std::string_view path) {
  Current c;
  std::int64_t hidden = 0;
  // The key is bound twice in spirit: ?1 serves both the objects filter and the cleared probe.
  Error err = sqlite::QueryRowByKey(ctx, r, kCurrentQuery, {bucket, path})
                  .Scan(c.content, c.size, c.etag, c.content_type, c.expires, c.meta, hidden);
  // A missing row is a normal outcome here, not a failure.
  if (Is(err, sqlite::ErrNoRows)) return Current{};
  if (err) return Fail(err);
  c.found = true;
  c.hidden = hidden != 0;
  return c;
}

// out carries the callback's result out of Lookup; an error inside fails both.
Result<Current> ReadCurrent(const Context& ctx, State& s, std::int64_t bucket, std::string_view path) {
  Result<Current> out = Current{};
  Error err = s.file().Lookup(ctx, [&](sqlite::Reader& r) -> Error {
    out = ReadCurrentOn(ctx, r, bucket, path);
    return out ? Error() : out.error();
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace detail

// ---- Buckets -----------------------------------------------------------------

Result<Bucket> OpenBucket(const Context& ctx, Store& store, std::string_view name,
                          std::span<const BucketOption> options) {
  // For each option kind the last value wins. opt_err keeps the last bad option's error, and any
  // kind other than DefaultTTL is read as MaxSize.
  Duration ttl{0};
  std::int64_t max_size = 0;
  Error opt_err;
  for (const auto& o : options) {
    if (o.kind == BucketOption::Kind::DefaultTTL) {
      ttl = o.ttl;
      if (o.ttl < Duration(1)) opt_err = Errorf("%w: blobs: a default TTL of %v", ErrInvalidRequest, o.ttl);
    } else {
      max_size = o.max_size;
      if (o.max_size <= 0) opt_err = Errorf("%w: blobs: MaxSize(%d)", ErrInvalidRequest, o.max_size);
    }
  }
  if (opt_err) return Fail(Errorf("blobs: bucket %q: %w", name, opt_err));
  // The name is checked after the options, so an option error wins.
  if (!detail::GoodName(name))
    return Fail(Errorf("%w: blobs: a bucket name is [a-z0-9][a-z0-9_-]{0,63}, not %q", ErrInvalidRequest, name));
  detail::State& s = *store.state();
  // Leave below runs whether or not the write failed, pairing every successful Enter.
  if (Error err = s.life->gate().Enter(ctx, ErrClosed)) return Fail(err);
  std::int64_t id = 0;
  // An existing bucket of the same name keeps its id; only a new name inserts a row.
  Error err = s.file().UpdatePrepared(ctx, [&](internal::sqlite::Writer& w) -> Error {
    Error e = internal::sqlite::QueryRow(ctx, w, "select id from buckets where name = ?1", {name}).Scan(id);
    if (Is(e, internal::sqlite::ErrNoRows))
      e = internal::sqlite::QueryRow(ctx, w, "insert into buckets (name) values (?1) returning id", {name}).Scan(id);
    return e;
  });
  s.life->gate().Leave();
  if (err) return Fail(Errorf("blobs: open bucket %q: %w", name, err));
  Bucket b;
  b.state_ = store.state();
  b.id_ = id;
  b.name_ = std::string(name);
  b.default_ttl_ = ttl;
  b.max_size_ = max_size;
  return b;
}

// Each owner adds "text/" to the folder. A bad owner is skipped, and only the first error is kept,
// with the folder so far plus its Shown text; every later call fails through Unusable.
Bucket Bucket::Of(std::span<const Owner> owners) const {
  Bucket b = *this;
  for (const Owner& o : owners) {
    Error err;
    if (!o.bad_type().empty()) {
      err = Errorf("%w: an owner is a string or an integer, not %s", ErrInvalidRequest, o.bad_type());
    } else if (o.text().find('/') != std::string::npos) {
      err = Errorf("%w: an owner holding /: %q", ErrInvalidRequest, o.text());
    } else if (Error seg = detail::CheckSegment(o.text())) {
      err = seg;
    } else if (b.depth_ + 1 > detail::kMaxSegments || b.folder_.size() + o.text().size() + 1 > detail::kMaxPath) {
      err = Errorf("%w: a folder past %d segments or 1 KiB", ErrInvalidRequest, detail::kMaxSegments);
    }
    if (!err) {
      b.folder_ += o.text() + "/";
      ++b.depth_;
    } else if (!b.err_) {
      b.err_ = KeyError{b.name_, b.folder_ + o.Shown(), err}.Make();
    }
  }
  return b;
}

}  // namespace quernhold::blobs
