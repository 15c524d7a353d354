// The server's own methods, for admin connections only: stop (0x0001) asks
// the serving program to end, clock (0x0002) sets or advances a private test
// server's clock, backup (0x0003) streams a consistent ZIP archive of the
// whole store.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "quernhold/backup/backup.h"
#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/call.h"
#include "quernhold/server/durations.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace files = ::quernhold::internal::files;
using namespace std::chrono_literals;

namespace {

bool IsAdmin(const Call& call) { return call.session().capability() == wire::kCapabilityAdmin; }

// ---- stop -------------------------------------------------------------------

Error ServerStop(Call& call) {
  wire::Empty req;
  if (Error err = req.Decode(call.request())) return err;
  if (!IsAdmin(call)) return Errorf("%w: server: a stop", errAdminOnly);
  const auto& stop = call.server().options().Stop;
  if (!stop) return errStopsWithProgram;
  // The answer goes first: a stop that cannot be answered does not happen.
  if (Error err = call.Respond(wire::Empty{})) return err;
  call.server().log().Info("stopping", LogAttr("asked by", call.session().client()));
  stop();
  return {};
}

// ---- clock ------------------------------------------------------------------

Error ServerClock(Call& call) {
  wire::Clock req;
  if (Error err = req.Decode(call.request())) return err;
  if (!IsAdmin(call)) return Errorf("%w: server: a clock", errAdminOnly);
  const std::shared_ptr<Clock>& clock = call.server().options().Clock;
  if (!clock)
    return Errorf("%w: server: this server runs on the system's time; a private server started with a clock moves",
                  ErrInvalidRequest);
  if (req.At != 0 && req.Advance.count() != 0)
    return Errorf("%w: server: a clock is set to a time or moved by a while, not both", ErrInvalidRequest);
  Time target;
  if (req.At != 0) {
    // Refused here when the milliseconds pass what nanoseconds hold.
    if (Result<std::int64_t> ns = UnixMilliToNano(req.At); !ns) return ns.error();
    target = Time::UnixMilli(req.At);
  } else {
    Result<Duration> advance = FromMillis(req.Advance);
    if (!advance) return advance.error();
    target = clock->Now().Add(*advance);
  }
  if (Error err = clock->Move(target)) return err;
  return call.Respond(wire::Clock{.At = clock->Now().UnixMilli()});
}

// ---- backup -----------------------------------------------------------------

// The byte sink the archive is written into: full chunks of the chunk size
// go out as DATA frames; End sends the rest, with END. Whole chunks of a
// large write go out from the writer's own bytes; only the tails that do not
// fill a chunk are gathered here.
class Chunks final : public quernhold::Writer {
 public:
  Chunks(Call& call, std::size_t size) : call_(call), size_(size) { buffer_.reserve(size); }

  Error Write(std::string_view p) override {
    if (!buffer_.empty()) {
      const std::size_t take = std::min(p.size(), size_ - buffer_.size());
      buffer_.append(p.substr(0, take));
      p.remove_prefix(take);
      if (buffer_.size() < size_) return {};
      if (Error err = call_.Chunk(buffer_, false)) return err;
      buffer_.clear();
    }
    const std::size_t whole = p.size() - p.size() % size_;
    if (whole > 0) {
      if (Error err = call_.Chunks(p.substr(0, whole), size_)) return err;
      p.remove_prefix(whole);
    }
    buffer_.append(p);
    return {};
  }

  Error End() { return call_.Chunk(buffer_, true); }

 private:
  Call& call_;
  const std::size_t size_;
  std::string buffer_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Opens every engine whose file is in the store directory, so that the
// store's snapshot covers it.
Error OpenEnginesOnDisk(Call& call) {
  ServerState& s = call.server();
  const std::string dir = s.store().Held();
  const Context& ctx = call.ctx();
  if (Exists(files::Join(dir, "kv.db")))
    if (auto r = s.KVStore(ctx); !r) return r.error();
  if (Exists(files::Join(dir, "jobs.db")))
    if (auto r = s.JobsStore(ctx); !r) return r.error();
  if (Exists(files::Join(dir, "blobs")))
    if (auto r = s.BlobsStore(ctx); !r) return r.error();
  if (Exists(files::Join(dir, "records.db")))
    if (auto r = s.RecordsStore(ctx); !r) return r.error();
  if (Exists(files::Join(dir, "metrics.db")))
    if (auto r = s.MetricsStore(ctx); !r) return r.error();
  return {};
}

// The database names of the store's sql folder, in lexical order.
std::vector<std::string> SQLFiles(const std::string& dir) {
  std::vector<std::string> names;
  auto all = files::ReadNames(files::Join(dir, "sql"));
  if (!all) return names;
  for (const std::string& name : *all)
    if (name.size() > 3 && name.ends_with(".db")) names.push_back(name.substr(0, name.size() - 3));
  std::sort(names.begin(), names.end());
  return names;
}

// missed is set when a database that another holder had claimed is in no
// snapshot: a backup without it would be reported complete and not be.
Result<SnapshotFolder> SnapshotOnce(Call& call, bool& missed) {
  ServerState& s = call.server();
  const Context& ctx = call.ctx();
  Result<SnapshotFolder> snap = s.store().Snapshot(ctx);
  if (!snap) return snap;
  for (const std::string& name : SQLFiles(s.store().Held())) {
    if (s.databases().contains(name)) continue;  // its copy is in the snapshot already
    Result<SnapshotFile> copied = sqldb::Copy(ctx, s.store(), name, snap->dir);
    if (copied) {
      snap->files.push_back(std::move(*copied));
      continue;
    }
    const std::string file = "sql/" + name + ".db";
    const bool in_snapshot = std::any_of(snap->files.begin(), snap->files.end(),
                                         [&](const SnapshotFile& f) { return f.Name == file; });
    if (Is(copied.error(), ErrInUse) && in_snapshot) continue;  // an engine of the store copied it
    Error err = copied.error();
    if (Is(err, ErrInUse)) {
      missed = true;
      err = Errorf("server: a backup: sql %q is claimed by another holder and in no snapshot: %w", name, err);
    }
    return Fail(Join({err, files::RemoveAll(snap->dir)}));
  }
  return snap;
}

// Takes the store's snapshot and copies the closed SQL databases, under the
// lock of open databases so that none opens meanwhile. A database claimed by
// a holder that is not in the snapshot (being opened right then) is tried
// again a few times before the backup fails.
Result<SnapshotFolder> SnapshotAll(Call& call) {
  constexpr int kTries = 3;
  for (int attempt = 1;; attempt++) {
    bool missed = false;
    Result<SnapshotFolder> snap;
    {
      std::lock_guard g(call.server().sqlOpening());
      snap = SnapshotOnce(call, missed);
    }
    if (snap || !missed || attempt == kTries) return snap;
    if (call.ctx().WaitUntil(SteadyClock::now() + 100ms)) return Fail(call.ctx().Err());
  }
}

Error ServerBackup(Call& call) {
  wire::Empty req;
  if (Error err = req.Decode(call.request())) return err;
  if (!IsAdmin(call)) return Errorf("%w: server: a backup", errAdminOnly);
  // The snapshot's files, and the one the archive reads, are open meanwhile.
  auto held = call.server().HoldDescriptors(kOpeningDescriptors, call.session().remote());
  if (!held) return held.error();
  if (Error err = OpenEnginesOnDisk(call)) return err;
  Result<SnapshotFolder> snap = SnapshotAll(call);
  if (!snap) return snap.error();
  ServerState& s = call.server();
  bool removed = false;
  auto remove = [&] {
    removed = true;
    if (Error err = files::RemoveAll(snap->dir))
      s.log().Warn("a backup's snapshot is left in the directory", LogAttr("dir", snap->dir), LogAttr("err", err));
  };
  ScopeExit cleanup([&] {
    if (!removed) remove();
  });
  if (Error err = call.Begin(wire::Empty{})) return err;
  Chunks chunks(call, std::min<std::size_t>(call.MaxBody(), 65536));
  const Time created = s.store().Now();
  if (Error err = backup::WriteSnapshot(call.ctx(), snap->dir, snap->files, chunks, created)) return err;
  // The archive is whole in memory or on its way: the snapshot goes before
  // the last frame, so that a client that saw the end finds no leftover.
  remove();
  return chunks.End();
}

}  // namespace

void ServerMethods(MethodTable& t) {
  t.Set(method::kStop, &ServerStop);
  t.Set(method::kClock, &ServerClock);
  t.Set(method::kBackup, &ServerBackup);
}

}  // namespace quernhold::server::detail
