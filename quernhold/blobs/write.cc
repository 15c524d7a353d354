// The write core: every change of objects runs through a Change inside one
// grouped write; files whose content lost its last name go after the commit.
#include "quernhold/base/format.h"
#include "quernhold/blobs/object_call.h"
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::blobs::detail {

namespace {
// Reduces an exec result to its error, for steps that need nothing from the result on success.
Error ExecOnly(const Result<sqlite::ExecResult>& r) { return r ? Error() : r.error(); }
}  // namespace

// The current row is read through the same writer this change writes with.
Result<Current> Change::CurrentRow(std::int64_t bucket, std::string_view path) {
  return ReadCurrentOn(ctx_, w_, bucket, path);
}

// fetch_add returns the old value, so a counter at 41 yields revision 42. The new value is then
// stored in the meta table within the same write.
Result<std::int64_t> Change::NextRevision() {
  const std::int64_t rev = s_.revision.fetch_add(1) + 1;
  if (Error err = ExecOnly(w_.ExecContext(ctx_, "update meta set value = ?1 where name = 'revision'", {rev})))
    return Fail(err);
  return rev;
}

// The precondition is checked before a revision is taken, so a failing precondition writes
// nothing. The content gains its name before the object row points to it. The old content loses
// one name only when a row existed.
Error Change::Replace(std::int64_t bucket, std::string_view path, Version& v, const CallSettings& settings) {
  auto cur = CurrentRow(bucket, path);
  if (!cur) return cur.error();
  if (Error err = settings.Check(now_, *cur)) return err;
  auto rev = NextRevision();
  if (!rev) return rev.error();
  v.revision = *rev;
  if (Error err = Name(v.content)) return err;
  if (Error err = Write(bucket, path, v)) return err;
  if (cur->found) return Release(cur->content, 1);
  return {};
}

// Shared content gains one name on its existing row; a missing row is reported as corrupt data.
// New content is inserted with one name, and its body goes to bodies only when inline.
Error Change::Name(const Content& c) {
  if (c.shared) {
    std::int64_t names = 0;
    Error err = sqlite::QueryRow(ctx_, w_, "update contents set names = names + 1 where id = ?1 returning names", {c.id})
                    .Scan(names);
    if (Is(err, sqlite::ErrNoRows))
      return Errorf("%w: content %d, which an object names, is missing", ErrCorruptData, c.id);
    return err;
  }
  if (Error err = ExecOnly(w_.ExecContext(
          ctx_, "insert into contents (id, names, size, sha256, inline) values (?1, 1, ?2, ?3, ?4)",
          {c.id, c.size, sqlite::Blob{c.sha256}, c.is_inline})))
    return err;
  if (c.is_inline)
    return ExecOnly(w_.ExecContext(ctx_, "insert into bodies (id, bytes) values (?1, ?2)", {c.id, sqlite::Blob{c.body}}));
  return {};
}

// Upserts on (bucket, path), so a path keeps one row and a replace overwrites every field but the
// key.
Error Change::Write(std::int64_t bucket, std::string_view path, const Version& v) {
  std::optional<std::string> meta = MetaText(v.meta);
  return ExecOnly(w_.ExecContext(
      ctx_,
      "insert into objects (bucket, path, revision, content, size, etag, type, modified, expires, meta) "
      "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) on conflict (bucket, path) do update set "
      "revision = excluded.revision, content = excluded.content, size = excluded.size, etag = excluded.etag, "
      "type = excluded.type, modified = excluded.modified, expires = excluded.expires, meta = excluded.meta",
      {bucket, path, v.revision, v.content.id, v.content.size, sqlite::Blob{v.content.etag}, v.content_type,
       v.modified, v.expires, meta}));
}

// Removing an absent path is no error; otherwise the removed row's content loses one name.
Error Change::Remove(std::int64_t bucket, std::string_view path) {
  std::int64_t content = 0;
  Error err = sqlite::QueryRow(ctx_, w_, "delete from objects where bucket = ?1 and path = ?2 returning content",
                               {bucket, path})
                  .Scan(content);
  if (Is(err, sqlite::ErrNoRows)) return {};
  if (err) return err;
  return Release(content, 1);
}

// Drops n names in one update. A negative result is corrupt data, and a positive one ends here. At
// zero, inline rows are deleted inside this write. A file content's id is only collected, and its
// file goes after the commit, so a write that fails leaves no row naming a missing file.
Error Change::Release(std::int64_t id, std::int64_t n) {
  std::int64_t names = 0;
  bool is_inline = false;
  Error err = sqlite::QueryRow(ctx_, w_,
                               "update contents set names = names - ?2 where id = ?1 returning names, inline", {id, n})
                  .Scan(names, is_inline);
  if (Is(err, sqlite::ErrNoRows)) return Errorf("%w: content %d, which an object named, is missing", ErrCorruptData, id);
  if (err) return err;
  if (names < 0) return Errorf("%w: content %d lost more names than it had", ErrCorruptData, id);
  if (names > 0) return {};
  if (is_inline) {
    if (Error e = ExecOnly(w_.ExecContext(ctx_, "delete from bodies where id = ?1", {id}))) return e;
    return ExecOnly(w_.ExecContext(ctx_, "delete from contents where id = ?1", {id}));
  }
  freed_.push_back(id);
  return {};
}

// Duplicate ids are grouped, so {5, 5, 9} becomes Release(5, 2) then Release(9, 1). The first
// error stops the rest.
Error Change::ReleaseAll(std::span<const std::int64_t> ids) {
  std::map<std::int64_t, std::int64_t> counts;
  for (std::int64_t id : ids) ++counts[id];
  for (const auto& [id, n] : counts)
    if (Error err = Release(id, n)) return err;
  return {};
}

// fn runs inside one grouped write. Its Change uses a context that ignores cancellation, so a
// cancelled caller cannot stop a change halfway.
Error Commit(const Context& ctx, State& s, std::int64_t bytes, FunctionRef<Error(Change&)> fn) {
  std::vector<std::int64_t> freed;
  Error err = s.file().UpdateGroupedAs(ctx, {}, bytes, [&](sqlite::Writer& w) -> Error {
    Change c(WithoutCancel(ctx), w, s, s.Clock());
    if (Error e = fn(c)) return e;
    // Freed ids are taken only when fn succeeded.
    freed = std::move(c.freed());
    return {};
  });
  if (err) return err;
  // Files go only after the grouped write has returned without error.
  s.LetFilesGo(freed);
  return {};
}

}  // namespace quernhold::blobs::detail
