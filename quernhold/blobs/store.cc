// Open, close, maintenance and the snapshot of the blob engine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "quernhold/base/format.h"
#include "quernhold/blobs/maintenance.h"
#include "quernhold/blobs/object_call.h"
#include "quernhold/internal/sqlite/copy.h"
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::blobs {

// The embedded migrations of blobs.db (generated from blobs/migrations).
const internal::sqlite::Scripts& Migrations();

namespace {
constexpr std::int64_t kAppID = 0x51424C42;  // "QBLB"
namespace files = internal::files;
namespace sqlite = internal::sqlite;
using detail::Dir;

// Makes the folders below blobs/ durable in it; held is
// blobs/ inside the directory the store holds (s.dir names it in messages).
Error OpenDirectory(detail::State& s, const std::string& held) {
  // Dir::Open with no parent opens the held path directly; s.dir only names the folder in error
  // messages.
  auto root = Dir::Open(nullptr, held, s.dir);
  if (!root) return Errorf("blobs: open %s: %w", s.dir, root.error());
  s.root = std::move(*root);
  // An ErrExist from Mkdir is accepted, so reopening a store reuses both folders; any other
  // failure stops the open.
  for (std::string_view name : {"uploads", "objects"})
    if (Error err = s.root.Mkdir(name); err && !Is(err, files::ErrExist))
      return Errorf("blobs: create %s: %w", name, err);
  // The subfolders are opened through s.root's handle. If one fails, s.root is already set, so
  // Open joins CloseDirs to release whatever did open.
  auto uploads = Dir::Open(&s.root, "uploads", s.dir + "/uploads");
  if (!uploads) return Errorf("blobs: open %s: %w", s.dir + "/uploads", uploads.error());
  s.uploads = std::move(*uploads);
  auto objects = Dir::Open(&s.root, "objects", s.dir + "/objects");
  if (!objects) return Errorf("blobs: open %s: %w", s.dir + "/objects", objects.error());
  s.objects = std::move(*objects);
  // blobs/ itself is durable in the store's directory since its claim.
  if (Error err = files::SyncDir(held)) return Errorf("blobs: sync %s: %w", s.dir, err);
  return {};
}

// Clears the subfolder bookkeeping under folders_mu, then closes objects, uploads and root. All
// three errors are joined, so one failed close does not skip the others.
Error CloseDirs(detail::State& s) {
  {
    std::lock_guard lock(s.folders_mu);
    s.made.clear();
    s.open_subfolders.clear();
  }
  return Join({s.objects.Close(), s.uploads.Close(), s.root.Close()});
}

// Copies a content file that cannot be linked.
Error CopyInto(const Dir& sub, const std::string& name, const std::string& target) {
  auto src = sub.OpenRead(name);
  if (!src) return src.error();
  // O_EXCL makes the copy fail rather than overwrite a file already at target.
  auto dst = files::File::Open(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!dst) return Join({dst.error(), src->Close()});
  Error err;
  // With a 64 KiB buffer, a 150000-byte file takes reads of 65536, 65536 and 18928 bytes, then a
  // zero-byte read ends the loop.
  std::string buf(1 << 16, '\0');
  while (true) {
    auto n = files::ReadSome(src->fd(), std::span<char>(buf.data(), buf.size()), src->name());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = files::WriteAll(dst->fd(), std::string_view(buf.data(), *n), target))) break;
  }
  // Both files are closed whatever the loop's outcome, and every error is joined into one.
  return Join({err, dst->Close(), src->Close()});
}
}  // namespace

// Opens the engine file, then the folders, then recovery, then attaches the store. Failures in the
// folder and recovery steps pass their error, joined with CloseDirs, to Abandon.
Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options) {
  internal::engine::FileSpec spec;
  spec.engine = "blobs";
  spec.claim = "blobs/";
  spec.file = "blobs/blobs.db";
  spec.config.Readers = 8;
  spec.config.PageSize = 4096;
  spec.app_id = kAppID;
  spec.migrations = &Migrations();
  auto life = internal::engine::Lifecycle::Open(ctx, runtime, std::move(spec));
  if (!life) return Fail(life.error());
  auto s = std::make_shared<detail::State>();
  s->life = std::move(*life);
  const std::string held = files::Join(runtime.Held(), "blobs");
  s->dir = runtime.Shown(held);
  // Only 0 selects the default; any other value, negative included, is kept as given.
  s->keep_free = options.KeepFree == 0 ? detail::kDefaultKeepFree : options.KeepFree;
  if (Error err = OpenDirectory(*s, held)) return Fail(s->life->Abandon(Join({err, CloseDirs(*s)})));
  if (Error err = s->Recover(ctx)) return Fail(s->life->Abandon(Join({err, CloseDirs(*s)})));
  std::shared_ptr<Store> store(new Store(s));
  if (Error err = s->life->Attach(store)) return Fail(Join({err, CloseDirs(*s)}));
  // The scheduled task holds only a weak pointer, so it does not keep the store alive; once the
  // store is gone, each run returns no error.
  std::weak_ptr<Store> weak = store;
  runtime.EveryEngine("blobs", "blobs maintenance", std::chrono::seconds(60), [weak](const Context& c) -> Error {
    auto st = weak.lock();
    return st ? detail::MaintainInBackground(c, *st) : Error();
  });
  return store;
}

Store::~Store() = default;

Error Store::Close(const Context& ctx) {
  detail::State& s = *state_;
  // Aborting first also sets live_closed, so AddLive refuses uploads created after this point.
  s.AbortAll(ErrClosed);
  Error err = s.life->Close(ctx, [&](const Context& background) -> Error {
    s.ResolveDoubts(background);
    return s.Settle(background);
  });
  // When the lifecycle has not closed, for example a canceled context while an admitted call
  // remains, the folders stay open so a later Close can finish.
  if (!s.life->closed()) return err;
  // call_once closes the folders a single time; repeated Closes reuse the stored dirs_err, which
  // is returned only when the lifecycle reported no error.
  std::call_once(s.dirs_once, [&] { s.dirs_err = CloseDirs(s); });
  if (s.dirs_err && !err) return s.dirs_err;
  return err;
}

Result<std::vector<SnapshotFile>> Store::Snapshot(const Context& ctx, const std::string& dir) {
  detail::State& s = *state_;
  std::lock_guard hold(s.collection);  // removals skip their work meanwhile
  auto files_out = s.life->Snapshot(ctx, dir);
  if (!files_out) return Fail(files_out.error());
  // Every content file appended below carries the schema of the first file the lifecycle listed.
  const std::int64_t schema = files_out->front().Schema;
  std::vector<std::int64_t> ids;
  // Ids come from the copied database in dir, not the live one, so they match the snapshot's
  // state.
  Error err = sqlite::ReadCopy(ctx, files::Join(dir, "blobs/blobs.db"), [&](sqlite::Reader& r) -> Error {
    auto rows = r.QueryContext(ctx, "select id from contents where not inline and names > 0 order by id");
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "the files a copy names", [&](sqlite::Rows& row) -> Error {
      std::int64_t id = 0;
      if (Error e = row.Scan(id)) return e;
      ids.push_back(id);
      return {};
    });
  });
  if (err) return Fail(Errorf("snapshot blobs: %w", err));
  std::set<std::int64_t> folders;
  for (std::int64_t id : ids) {
    if (ctx.Done()) return Fail(Errorf("snapshot blobs: %w", ctx.Err()));
    const std::string name = "blobs/" + detail::ObjectName(id);
    const std::string target = files::Join(dir, name);
    // id >> 12 picks the subfolder, for example 74565 >> 12 = 18, giving objects/12/12345. The set
    // makes each subfolder's MkdirAll run once.
    if (folders.insert(id >> 12).second)
      if (Error e = files::MkdirAll(files::Dir(target), 0750)) return Fail(Errorf("snapshot blobs: %w", e));
    auto sub = s.SubDir(id >> 12);
    int rc = -1, code = 0;
    if (sub) {
      const std::string hex = detail::Hex(id);
      // A hard link shares the file rather than copying its bytes; the call is retried while
      // interrupted by a signal.
      do rc = ::linkat((*sub)->fd(), hex.c_str(), AT_FDCWD, target.c_str(), 0);
      while (rc != 0 && errno == EINTR);
      code = rc == 0 ? 0 : errno;
    } else {
      // A subfolder that does not exist counts as a lost file; any other open error leads to the
      // copy branch, which returns that error.
      code = Is(sub.error(), files::ErrNotExist) ? ENOENT : EIO;
    }
    if (code == ENOENT) {
      // Lost before the snapshot (removals are held off meanwhile): the
      // content is marked damaged and the keys naming it are told.
      MarkMissing(id);
      continue;
    }
    // Any other link failure, such as EXDEV when dir lies on another filesystem, falls back to a
    // byte copy.
    if (code != 0) {
      Error copied = sub ? CopyInto(**sub, detail::Hex(id), target) : sub.error();
      if (copied) return Fail(Errorf("snapshot blobs: %w", copied));
    }
    // Files found missing were skipped above and so are never listed.
    files_out->push_back({name, "blobs", schema, true});
  }
  return files_out;
}

// Uses a background context so the marking is not cut short by the snapshot's context; a failure
// is only logged, never returned.
void Store::MarkMissing(std::int64_t id) {
  detail::State& s = *state_;
  const Context bg = Context::Background();
  std::vector<std::string> keys;
  Error err = s.file().UpdatePrepared(bg, [&](sqlite::Writer& w) -> Error {
    auto r = w.ExecContext(bg, "update contents set damaged = 1 where id = ?1", {id});
    if (!r) return r.error();
    auto rows = w.QueryContext(bg,
                               "select b.name, o.path from objects as o join buckets as b on b.id = o.bucket "
                               "where o.content = ?1 order by b.name, o.path",
                               {id});
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "the keys of a missing file", [&](sqlite::Rows& row) -> Error {
      std::string bucket, path;
      if (Error e = row.Scan(bucket, path)) return e;
      keys.push_back(bucket + "/" + path);
      return {};
    });
  });
  std::string listed;
  // Keys are joined with ", ", for example "b/x, b/y".
  for (const auto& k : keys) listed += (listed.empty() ? "" : ", ") + k;
  s.log().Error("a file the snapshot names is missing", LogAttr("content", id), LogAttr("keys", listed),
                LogAttr("error", err));
}

}  // namespace quernhold::blobs
