// The object writes other than uploads: Delete, Copy, Move and Clear. None
// reads a content's bytes: a copy adds a name to the content, and a content
// whose last name goes loses its bytes (an inline body at once, a file once
// the write has committed).
#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/blobs/object_call.h"
#include "quernhold/blobs/reads.h"
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::blobs {
namespace detail {
namespace {

// One bit per option kind, the same 1u << kind test that Collect applies to the allowed mask.
constexpr unsigned Bit(ObjectOption::Kind k) { return 1u << static_cast<unsigned>(k); }
// Delete accepts IfMatch alone; any other option fails in Collect with "Delete takes no ...".
constexpr unsigned kDeleteOptions = Bit(ObjectOption::Kind::IfMatch);
// Copy takes Create's options without Size, since the size comes from the source's content.
constexpr unsigned kCopyOptions = kCreateOptions & ~Bit(ObjectOption::Kind::Size);
// Up to this many rows Clear deletes them in its own write; past it, it only marks the prefix.
// Example: 10,000 rows are deleted, 10,001 are marked.
constexpr std::int64_t kClearBound = 10'000;

// Copy replaces the source's meta as a whole when any Meta option was passed, found by the option
// names Collect records.
bool MetaGiven(const CallSettings& c) {
  for (std::string_view g : c.given)
    if (g == "Meta") return true;
  return false;
}

// Copy and Move: the destination names the live source's content.
Result<Object> CopyIn(const Context& ctx, const Bucket& b, std::string_view from, std::string_view to,
                      std::span<const ObjectOption> options, std::string_view operation, bool move) {
  // The source is checked with no options and an empty mask; every option applies to the
  // destination.
  auto src = Begin(b, from, operation, {}, 0);
  if (!src) return Fail(FailAt(b, src.error(), BucketAccess::folder(b) + std::string(from)));
  auto dst = Begin(b, to, operation, options, kCopyOptions);
  if (!dst) return Fail(FailAt(b, dst.error(), BucketAccess::folder(b) + std::string(to)));
  State& s = *BucketAccess::state(b);
  // From here on, the ScopeExit pairs each successful admission with LeaveWrite on every return
  // path.
  if (Error err = s.AdmitWrite(ctx)) return Fail(err);
  ScopeExit leave([&] { s.LeaveWrite(); });
  const std::int64_t bucket = BucketAccess::id(b);
  const CallSettings& c = dst->settings;
  Version v;
  // The source row is read inside the same write transaction that replaces the destination, so it
  // cannot change in between.
  Error err = Commit(ctx, s, 0, [&](Change& ch) -> Error {
    auto cur = ch.CurrentRow(bucket, src->path);
    if (!cur) return cur.error();
    // A missing, expired or cleared-hidden source fails with ErrNoSource under the source's path,
    // which FailAt keeps.
    if (!cur->Live(ch.now())) return KeyError{b.name(), src->path, ErrNoSource}.Make();
    v = Version{};
    v.content.id = cur->content;
    v.content.size = cur->size;
    v.content.etag = cur->etag;
    // The destination reuses the source's content id, so no bytes are read or written.
    v.content.shared = true;
    // typed is set by any ContentType option, so ContentType("") still replaces the source's type
    // with an empty one.
    v.content_type = c.typed ? c.content_type : cur->content_type;
    if (MetaGiven(c)) {
      v.meta = c.meta;
    } else if (cur->meta) {
      // The stored meta is parsed only when no Meta option was given, so corrupt source meta fails
      // the copy only in that case.
      auto meta = MetaOf(*cur->meta);
      if (!meta) return KeyError{b.name(), src->path, meta.error()}.Make();
      v.meta = std::move(*meta);
    }
    v.modified = ch.now();
    // The expiry comes from this call's options and the bucket's default TTL; the source's own
    // expiry never carries over.
    v.expires = c.Expires(ch.now(), BucketAccess::default_ttl(b));
    if (Error e = ch.Replace(bucket, dst->path, v, c)) return e;
    // Moving a key onto itself keeps the row written by Replace, with a new modified time, and the
    // names stay unchanged.
    if (move && src->path != dst->path) return ch.Remove(bucket, src->path);
    return {};
  });
  // An error already carrying a KeyError, such as ErrNoSource with the source path, keeps that
  // path.
  if (err) return Fail(FailAt(b, err, dst->path));
  // v is read only when the commit succeeded, after the callback filled it.
  Object obj = v.ObjectAt(BucketAccess::folder(b), dst->path);
  return obj;
}

}  // namespace
}  // namespace detail

Error Bucket::Delete(const Context& ctx, std::string_view key, std::span<const ObjectOption> options) const {
  auto call = detail::Begin(*this, key, "Delete", options, detail::kDeleteOptions);
  if (!call) return detail::FailAt(*this, call.error(), folder_ + std::string(key));
  detail::State& s = *state_;
  if (Error err = s.AdmitWrite(ctx)) return err;
  ScopeExit leave([&] { s.LeaveWrite(); });
  Error err = detail::Commit(ctx, s, 0, [&](detail::Change& ch) -> Error {
    auto cur = ch.CurrentRow(id_, call->path);
    if (!cur) return cur.error();
    // Preconditions are checked before found, so IfMatch on a missing key gives ErrNoMatch.
    if (Error e = call->settings.Check(ch.now(), *cur)) return e;
    // Without preconditions, deleting a missing key succeeds.
    if (!cur->found) return {};
    return ch.Remove(id_, call->path);
  });
  // FailAt returns an empty Error for an empty err, so success passes through.
  return detail::FailAt(*this, err, call->path);
}

Result<Object> Bucket::Copy(const Context& ctx, std::string_view from, std::string_view to,
                            std::span<const ObjectOption> options) const {
  return detail::CopyIn(ctx, *this, from, to, options, "Copy", false);
}

Result<Object> Bucket::Move(const Context& ctx, std::string_view from, std::string_view to,
                            std::span<const ObjectOption> options) const {
  return detail::CopyIn(ctx, *this, from, to, options, "Move", true);
}

Error Bucket::Clear(const Context& ctx) const {
  // Clear takes no key, so only the bucket's own error, such as a bad owner from Of, is checked.
  if (Error unusable = detail::BucketAccess::Unusable(*this)) return unusable;
  detail::State& s = *state_;
  if (Error err = s.AdmitWrite(ctx)) return err;
  ScopeExit leave([&] { s.LeaveWrite(); });
  // The paths in [folder_, end) are those under this bucket's folder.
  const std::string end = detail::RangeEnd(folder_);
  std::vector<std::int64_t> freed;
  Error err = s.file().UpdatePrepared(ctx, [&](detail::sqlite::Writer& w) -> Error {
    // Once the transaction runs, its statements finish regardless of the caller.
    const Context c = WithoutCancel(ctx);
    detail::Change ch(c, w, s, s.Clock());
    std::int64_t rows = 0;
    // The limit of kClearBound + 1 keeps this count cheap on huge folders: it only needs to tell
    // whether the bound is passed.
    if (Error e = detail::sqlite::QueryRow(c, w,
                                           "select count(*) from (select 1 from objects where bucket = ?1 and "
                                           "path >= ?2 and path < ?3 limit ?4)",
                                           {id_, folder_, end, detail::kClearBound + 1})
                      .Scan(rows))
      return e;
    // Past the bound no row is deleted. The mark's revision hides every row at or below it (see
    // kCurrentQuery), so later writes stay live; repeating Clear raises the revision.
    if (rows > detail::kClearBound) {
      auto rev = ch.NextRevision();
      if (!rev) return rev.error();
      auto r = w.ExecContext(c,
                             "insert into cleared (bucket, prefix, revision) values (?1, ?2, ?3) "
                             "on conflict (bucket, prefix) do update set revision = excluded.revision",
                             {id_, folder_, *rev});
      return r ? Error() : r.error();
    }
    // returning gives one content id per deleted row, so a content shared by several names appears
    // once per name.
    auto deleted = w.QueryContext(c, "delete from objects where bucket = ?1 and path >= ?2 and path < ?3 returning content",
                                  {id_, folder_, end});
    if (!deleted) return deleted.error();
    std::vector<std::int64_t> contents;
    if (Error e = detail::sqlite::EachRow(*deleted, "deleted objects", [&](detail::sqlite::Rows& row) -> Error {
          std::int64_t id = 0;
          if (Error se = row.Scan(id)) return se;
          contents.push_back(id);
          return {};
        }))
      return e;
    if (Error e = ch.ReleaseAll(contents)) return e;
    // Freed ids are gathered inside the transaction, and their files are let go only after it
    // commits, so a failed write never drops files whose rows remain.
    freed = std::move(ch.freed());
    return {};
  });
  if (!err) s.LetFilesGo(freed);
  return detail::FailAt(*this, err, folder_);
}

}  // namespace quernhold::blobs
