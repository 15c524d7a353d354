// Reads of objects: Open gives a Reader that verifies a content's bytes
// against its SHA-256 as they are read in order (an inline content whole at
// Open), Stat the Object alone.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/blobs/object_call.h"
#include "quernhold/blobs/reads.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::blobs {
namespace detail {

struct ReaderState {
  std::string bucket;
  std::string path;
  std::int64_t size = 0;
  bool is_inline = false;
  files::File file;  // a file content, opened read-only
  std::string body;  // an inline content's bytes
  std::string want;  // the content's SHA-256
  std::int64_t offset = 0;
  internal::digest::SHA256 hash;  // of the bytes Read passed in order from 0
  std::int64_t hashed = 0;
  Reservation reserved;  // an inline reader's body
  bool closed = false;
  Error failed;  // the bytes did not verify: every later read fails with it

  Error Fault(std::string_view what) const {
    return KeyError{bucket, path, Errorf("%w: %s", ErrCorruptData, what)}.Make();
  }

  // Bytes at at, which lies in [0, size): as many as buf takes up to the end.
  Result<std::size_t> At(std::span<char> buf, std::int64_t at) const {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - at));
    std::size_t n = 0;
    if (is_inline) {
      if (at < static_cast<std::int64_t>(body.size())) {
        n = std::min(wanted, body.size() - static_cast<std::size_t>(at));
        std::memcpy(buf.data(), body.data() + at, n);
      }
    } else {
      while (n < wanted) {
        const ssize_t got = ::pread(file.fd(), buf.data() + n, wanted - n, at + static_cast<std::int64_t>(n));
        if (got < 0) {
          if (errno == EINTR) continue;
          return Fail(KeyError{bucket, path, files::PathError("read", file.name(), errno)}.Make());
        }
        if (got == 0) break;
        n += static_cast<std::size_t>(got);
      }
    }
    if (n < wanted) return Fail(Fault("its file ends before it does"));
    return n;
  }

  // Why no read may run now, if there is a reason.
  Error Refused() const {
    if (closed) return Errorf("%w: blobs: a reader used after Close", ErrInvalidRequest);
    return failed;
  }
};

namespace {

// What Open looks up: the object, its content's row, an inline body.
struct Opened {
  ObjectRow row;
  std::int64_t content = 0;
  std::optional<std::int64_t> id;  // none: the content's row is missing
  std::optional<std::int64_t> is_inline;
  std::optional<std::int64_t> damaged;
  std::optional<std::string> sha256;
  std::optional<std::string> body;
};

// The live row under path, or none.
Result<std::optional<Opened>> LookUp(const Context& ctx, State& s, std::int64_t bucket, std::string_view path) {
  Opened o;
  Error err = s.file().Lookup(ctx, [&](sqlite::Reader& r) {
    return sqlite::QueryRowByKey(ctx, r, kOpenQuery, {bucket, path, s.Clock()})
        .Scan(o.row.path, o.row.size, o.row.etag, o.row.type, o.row.modified, o.row.expires, o.row.meta, o.content,
              o.id, o.is_inline, o.damaged, o.sha256, o.body);
  });
  if (Is(err, sqlite::ErrNoRows)) return std::optional<Opened>();
  if (err) return Fail(err);
  return std::optional<Opened>(std::move(o));
}

// The reader of a looked-up row. A failure that says the content's file does
// not exist leads Open to look the key up again.
Result<std::unique_ptr<ReaderState>> ReaderOf(State& s, const Bucket& b, Opened& o, Object& obj,
                                              Reservation& reserved) {
  if (Error err = ObjectOf(o.row, BucketAccess::folder(b), obj)) return Fail(err);
  if (!o.id) return Fail(Errorf("%w: content %d, which the object names, is missing", ErrCorruptData, o.content));
  if (o.damaged.value_or(0) != 0)
    return Fail(Errorf("%w: the scrub found content %d changed or missing", ErrCorruptData, o.content));
  auto r = std::make_unique<ReaderState>();
  r->bucket = b.name();
  r->path = o.row.path;
  r->size = o.row.size;
  r->want = o.sha256.value_or("");
  if (o.is_inline.value_or(0) == 0) {
    auto sub = s.SubDir(o.content >> 12);
    if (!sub) return Fail(sub.error());
    auto f = (*sub)->OpenRead(Hex(o.content));
    if (!f) return Fail(f.error());
    r->file = std::move(*f);
    reserved.Release();  // a file reader holds no memory of the budget
    return r;
  }
  r->is_inline = true;
  r->body = std::move(o.body).value_or("");
  if (static_cast<std::int64_t>(r->body.size()) != r->size || internal::digest::Sum(r->body) != r->want)
    return Fail(Errorf("%w: the bytes of content %d do not hash to its SHA-256", ErrCorruptData, o.content));
  reserved.Shrink(static_cast<std::int64_t>(r->body.size()));
  r->reserved = std::move(reserved);
  return r;
}

constexpr int kLookups = 3;

}  // namespace

Error ObjectOf(const ObjectRow& row, std::string_view folder, Object& out) {
  Error err;
  if (row.meta) {
    auto meta = MetaOf(*row.meta);
    if (meta) out.Meta = std::move(*meta);
    else err = meta.error();
  }
  if (!err && row.etag.size() != 16) err = Errorf("%w: an ETag of %d bytes", ErrCorruptData, row.etag.size());
  out.Key = row.path.substr(std::min(folder.size(), row.path.size()));
  out.Size = row.size;
  out.ETag = ETagText(row.etag);
  out.ContentType = row.type;
  out.Modified = Time::UnixMilli(row.modified);
  out.Expires = row.expires ? Time::UnixMilli(*row.expires) : Time();
  return err;
}

}  // namespace detail

// ---- Reader ------------------------------------------------------------------

Reader::Reader(Object object, std::unique_ptr<detail::ReaderState> s) noexcept
    : object_(std::move(object)), s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the descriptor this reader held goes; nothing reads it any more
    object_ = std::move(other.object_);
    s_ = std::move(other.s_);
  }
  return *this;
}
Reader::~Reader() {
  (void)Close();  // a reader dropped unclosed: nothing is left to tell of a failed close
}

Result<std::size_t> Reader::Read(std::span<char> buf) {
  if (!s_) return Fail(Errorf("%w: blobs: a reader used after Close", ErrInvalidRequest));
  detail::ReaderState& r = *s_;
  if (Error err = r.Refused()) return Fail(err);
  if (r.offset >= r.size) return Fail(ErrEOF);
  if (buf.empty()) return 0;
  auto n = r.At(buf, r.offset);
  if (!n) return n;
  const auto end = r.offset + static_cast<std::int64_t>(*n);
  if (!r.is_inline && r.hashed >= r.offset && r.hashed < end) {
    const auto from = static_cast<std::size_t>(r.hashed - r.offset);
    r.hash.Write(std::string_view(buf.data() + from, *n - from));
    r.hashed = end;
    if (r.hashed == r.size && r.hash.Sum() != r.want) {
      r.failed = r.Fault("its bytes do not hash to its SHA-256");
      return Fail(r.failed);
    }
  }
  r.offset = end;
  return n;
}

Result<std::size_t> Reader::ReadAt(std::span<char> buf, std::int64_t off) {
  if (!s_) return Fail(Errorf("%w: blobs: a reader used after Close", ErrInvalidRequest));
  const detail::ReaderState& r = *s_;
  if (Error err = r.Refused()) return Fail(err);
  if (off < 0) return Fail(Errorf("%w: blobs: a read at %d", ErrInvalidRequest, off));
  if (off >= r.size) return Fail(ErrEOF);
  return r.At(buf, off);
}

Result<std::int64_t> Reader::Seek(std::int64_t offset, int whence) {
  if (!s_) return Fail(Errorf("%w: blobs: a reader used after Close", ErrInvalidRequest));
  detail::ReaderState& r = *s_;
  if (r.closed) return Fail(r.Refused());
  std::int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = r.offset; break;
    case 2: base = r.size; break;
    default: return Fail(Errorf("%w: blobs: a seek from %d", ErrInvalidRequest, whence));
  }
  std::int64_t to = 0;
  if (__builtin_add_overflow(base, offset, &to))
    return Fail(Errorf("%w: blobs: a seek past the largest offset", ErrInvalidRequest));
  if (to < 0) return Fail(Errorf("%w: blobs: a seek to %d", ErrInvalidRequest, to));
  r.offset = to;
  return to;
}

Error Reader::Close() {
  if (!s_ || s_->closed) return {};
  detail::ReaderState& r = *s_;
  r.closed = true;
  r.reserved.Release();
  std::string().swap(r.body);
  return r.file.valid() ? r.file.Close() : Error();
}

// ---- Open and Stat -----------------------------------------------------------

Result<std::optional<Reader>> Bucket::Open(const Context& ctx, std::string_view key) const {
  auto call = detail::Begin(*this, key, "Open", {}, 0);
  if (!call) return Fail(detail::FailAt(*this, call.error(), folder_ + std::string(key)));
  detail::State& s = *state_;
  if (Error err = s.life->gate().Enter(ctx, ErrClosed)) return Fail(err);
  ScopeExit leave([&] { s.life->gate().Leave(); });
  auto reserved = s.Reserve(ctx, detail::kBuffer);
  if (!reserved) return Fail(detail::FailAt(*this, reserved.error(), call->path));
  // A file vanishes only when its content lost its last name: the key was
  // written again between the lookup and the opening, and a new lookup
  // finds the new content.
  std::optional<std::int64_t> vanished;  // the content whose file was missing last time
  for (int i = 0; i < detail::kLookups; ++i) {
    auto found = detail::LookUp(ctx, s, id_, call->path);
    if (!found) return Fail(detail::FailAt(*this, found.error(), call->path));
    if (!*found) return std::optional<Reader>();
    detail::Opened& o = **found;
    if (s.lookup_step) s.lookup_step(i + 1);
    if (vanished && *vanished == o.content)
      return Fail(detail::FailAt(
          *this, Errorf("%w: the file of content %d is missing", ErrCorruptData, o.content), call->path));
    Object obj;
    auto r = detail::ReaderOf(s, *this, o, obj, *reserved);
    if (r) return std::optional<Reader>(Reader(std::move(obj), std::move(*r)));
    if (!Is(r.error(), detail::files::ErrNotExist)) return Fail(detail::FailAt(*this, r.error(), call->path));
    vanished = o.content;
  }
  return Fail(detail::FailAt(
      *this, Errorf("%w: the key changed %d times while it was opened", ErrStateChanged, detail::kLookups),
      call->path));
}

Result<std::optional<Object>> Bucket::Stat(const Context& ctx, std::string_view key) const {
  auto call = detail::Begin(*this, key, "Stat", {}, 0);
  if (!call) return Fail(detail::FailAt(*this, call.error(), folder_ + std::string(key)));
  detail::State& s = *state_;
  if (Error err = s.life->gate().Enter(ctx, ErrClosed)) return Fail(err);
  ScopeExit leave([&] { s.life->gate().Leave(); });
  detail::ObjectRow row;
  Error err = s.file().Lookup(ctx, [&](detail::sqlite::Reader& r) {
    return detail::sqlite::QueryRowByKey(ctx, r, detail::kStatQuery, {id_, call->path, s.Clock()})
        .Scan(row.path, row.size, row.etag, row.type, row.modified, row.expires, row.meta);
  });
  if (Is(err, detail::sqlite::ErrNoRows)) return std::optional<Object>();
  if (err) return Fail(detail::FailAt(*this, err, call->path));
  Object obj;
  if (Error bad = detail::ObjectOf(row, folder_, obj)) return Fail(detail::FailAt(*this, bad, call->path));
  return std::optional<Object>(std::move(obj));
}

}  // namespace quernhold::blobs
