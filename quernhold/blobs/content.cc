// Content files, content ids and the recovery that runs at every open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "quernhold/base/format.h"
#include "quernhold/blobs/state.h"
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::blobs::detail {

// Lowercase hex without leading zeros, e.g. 4096 gives "1000"; file and folder names depend on
// this exact form.
std::string Hex(std::int64_t v) { return Sprintf("%x", v); }
std::string UploadName(std::int64_t id) { return "uploads/" + Hex(id); }
std::string ObjectDir(std::int64_t n) { return "objects/" + Hex(n); }
// Groups 4096 ids per subfolder by id >> 12, e.g. id 0x1234 is "objects/1/1234".
std::string ObjectName(std::int64_t id) { return ObjectDir(id >> 12) + "/" + Hex(id); }

// Accepts only names that Hex itself would produce: 1 to 16 digits, nonzero and at most INT64_MAX.
// A name that parses but renders differently is refused, so each id maps to exactly one file name.
std::optional<std::int64_t> IDOf(std::string_view name) {
  if (name.empty() || name.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v, 16);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto id = static_cast<std::int64_t>(v);
  if (Hex(id) != name) return std::nullopt;  // 0a, A, +1
  return id;
}

// ---- Dir -------------------------------------------------------------------

namespace {
std::string Shown(const Dir& d, std::string_view name) { return d.shown() + "/" + std::string(name); }
}  // namespace

// With a parent, opens relative to its descriptor with O_NOFOLLOW, so a symbolic link in place of
// the folder fails. Without one, name is a path opened directly. Calls interrupted by a signal are
// retried; shown is the name used in errors.
Result<Dir> Dir::Open(const Dir* parent, std::string_view name, std::string shown) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = -1;
  std::string n(name);
  if (parent) {
    flags |= O_NOFOLLOW;
    do fd = ::openat(parent->fd(), n.c_str(), flags);
    while (fd < 0 && errno == EINTR);
  } else {
    do fd = ::open(n.c_str(), flags);
    while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return Fail(files::PathError("open", shown, errno));
  Dir d;
  d.f_ = files::File(fd, std::move(shown));
  return d;
}

Error Dir::Mkdir(std::string_view name) const {
  std::string n(name);
  if (::mkdirat(fd(), n.c_str(), 0750) != 0) return files::PathError("mkdir", Shown(*this, name), errno);
  return {};
}

// O_EXCL makes an existing name fail instead of being truncated, and O_NOFOLLOW refuses a link at
// the name; the file is created with mode 0600.
Result<files::File> Dir::Create(std::string_view name) const {
  std::string n(name);
  int fd;
  do fd = ::openat(this->fd(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(files::PathError("open", Shown(*this, name), errno));
  return files::File(fd, Shown(*this, name));
}

Result<files::File> Dir::OpenRead(std::string_view name) const {
  std::string n(name);
  int fd;
  do fd = ::openat(this->fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(files::PathError("open", Shown(*this, name), errno));
  return files::File(fd, Shown(*this, name));
}

Error Dir::Unlink(std::string_view name) const {
  std::string n(name);
  if (::unlinkat(fd(), n.c_str(), 0) != 0) return files::PathError("unlinkat", Shown(*this, name), errno);
  return {};
}

// Tries a plain unlink first, and a missing name counts as success. unlinkat on a directory fails
// with EISDIR on Linux and EPERM under POSIX, so either leads to the recursive path.
Error Dir::RemoveAll(std::string_view name) const {
  std::string n(name);
  if (::unlinkat(fd(), n.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return files::PathError("unlinkat", Shown(*this, name), errno);
  // A folder: opened without following a link, emptied, then removed.
  auto sub = Dir::Open(this, name, Shown(*this, name));
  if (!sub) return sub.error();
  auto names = sub->Names();
  if (!names) return names.error();
  std::vector<Error> errs;
  // Every entry is attempted even after one fails, and the errors are collected rather than
  // stopping the removal.
  for (const auto& e : *names) errs.push_back(sub->RemoveAll(e));
  errs.push_back(sub->Close());
  // When an entry could not be removed, this rmdir fails too and both errors come back joined.
  if (::unlinkat(fd(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    errs.push_back(files::PathError("unlinkat", Shown(*this, name), errno));
  return Join(errs);
}

Result<std::vector<std::string>> Dir::Names() const {
  return files::ReadNamesAt(fd(), shown());
}

Error Dir::Sync() const { return files::SyncFile(fd(), shown()); }

// ---- Files -------------------------------------------------------------------

Result<std::shared_ptr<Dir>> State::MakeDir(std::int64_t n) {
  // made records the subfolders known to exist, so mkdir and the sync of "objects" run once per
  // subfolder. The lock is not held across mkdir, so two threads may both create it; ErrExist
  // counts as success.
  bool known;
  {
    std::lock_guard lock(folders_mu);
    known = made.contains(n);
  }
  if (!known) {
    if (Error err = objects.Mkdir(Hex(n)); err && !Is(err, files::ErrExist))
      return Fail(Errorf("blobs: create %s: %w", ObjectDir(n), err));
    // The new entry is durable before any file moves into it.
    if (Error err = SyncShared("objects", objects)) return Fail(err);
    std::lock_guard lock(folders_mu);
    made.insert(n);
  }
  auto d = SubDir(n);
  if (!d) return Fail(Errorf("blobs: create %s: %w", ObjectDir(n), d.error()));
  return d;
}

// One DirSync per folder name, created on its first request and shared by every caller syncing
// that folder.
std::shared_ptr<DirSync> State::Coalescer(const std::string& folder) {
  std::lock_guard lock(folders_mu);
  auto& slot = syncs[folder];
  if (!slot) slot = std::make_shared<DirSync>();
  return slot;
}

// The ticket is the number of the next fsync to begin. An fsync already running may have started
// before the caller's change, so only a later one proves it. E.g. with begun = 5 and #5 running,
// the ticket is 6.
std::uint64_t State::SyncTicket(const std::string& folder) {
  std::shared_ptr<DirSync> s = Coalescer(folder);
  std::lock_guard lock(s->mu);
  return s->begun + 1;
}

// Must be called after the change to be made durable, since the ticket is taken at call time.
Error State::SyncShared(const std::string& folder, const Dir& d) { return SyncFor(folder, d, SyncTicket(folder)); }

// One fsync of d, numbered and recorded; lock holds s's lock and no fsync
// of the folder is running.
void State::RunSync(DirSync& s, std::unique_lock<std::mutex>& lock, const std::string& folder, const Dir& d) {
  // running is set and the number taken under the lock; other callers then wait instead of
  // starting a second fsync. The fsync itself runs unlocked.
  s.running = true;
  const std::uint64_t number = ++s.begun;
  lock.unlock();
  Error err = d.Sync();
  folder_syncs.fetch_add(1, std::memory_order_relaxed);
  lock.lock();
  s.running = false;
  // One fsync covers every change made before it began, so synced = number satisfies all tickets
  // up to number.
  s.synced = number;
  if (err) {
    s.failed.emplace(number, Errorf("blobs: sync %s: %w", folder, err));
    // Only kKeptFailures failures are kept; forgotten records the highest number dropped.
    if (s.failed.size() > DirSync::kKeptFailures) {
      s.forgotten = s.failed.begin()->first;
      s.failed.erase(s.failed.begin());
    }
  }
  s.done.notify_all();
}

Error State::SyncFor(const std::string& folder, const Dir& d, std::uint64_t ticket) {
  std::shared_ptr<DirSync> s = Coalescer(folder);
  std::unique_lock lock(s->mu);
  // Coalescing: numbers run in sequence with one fsync at a time, so each ticket's own fsync does
  // run. Three threads holding ticket 6 share one fsync: one runs it while the others wait on
  // done.
  while (s->synced < ticket) {
    if (s->running) s->done.wait(lock);
    else RunSync(*s, lock, folder, d);
  }
  // Each caller sees the result of the fsync numbered by its own ticket, not of other runs.
  if (auto it = s->failed.find(ticket); it != s->failed.end()) return it->second;
  // A ticket at or below forgotten gets the oldest kept failure instead of success.
  if (ticket <= s->forgotten) return s->failed.begin()->second;
  return {};
}

Result<std::shared_ptr<Dir>> State::SubDir(std::int64_t n) {
  // The last used first: a hit moves to the front, a new handle goes there
  // and the one at the back is let go (its last holder closes it).
  auto keep = [this](std::size_t at) {
    // Rotation moves the entry at `at` to the front and shifts the ones before it back by one,
    // keeping least-recently-used order.
    std::rotate(open_subfolders.begin(), open_subfolders.begin() + static_cast<std::ptrdiff_t>(at),
                open_subfolders.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    return open_subfolders.front().second;
  };
  {
    std::lock_guard lock(folders_mu);
    for (std::size_t i = 0; i < open_subfolders.size(); ++i)
      if (open_subfolders[i].first == n) return keep(i);
  }
  // Opened outside the lock so a slow open does not block other lookups; a second lookup follows
  // under the lock.
  auto d = Dir::Open(&objects, Hex(n), dir + "/" + ObjectDir(n));
  if (!d) return Fail(d.error());
  auto opened = std::make_shared<Dir>(std::move(*d));
  std::lock_guard lock(folders_mu);
  for (std::size_t i = 0; i < open_subfolders.size(); ++i)
    if (open_subfolders[i].first == n) return keep(i);  // another thread opened it meanwhile
  // Dropping the back entry only releases the list's share; callers still holding the handle keep
  // it open.
  if (open_subfolders.size() >= kOpenSubfolders) open_subfolders.pop_back();
  open_subfolders.emplace_back(n, std::move(opened));
  return keep(open_subfolders.size() - 1);
}

// A missing file or missing subfolder counts as removed, so repeated removals succeed. The unlink
// is not synced here.
Error State::RemoveFile(std::int64_t id) {
  auto sub = SubDir(id >> 12);
  Error err = sub ? (*sub)->Unlink(Hex(id)) : sub.error();
  if (!err || Is(err, files::ErrNotExist)) return {};
  return Errorf("blobs: remove %s: %w", ObjectName(id), err);
}

// Adds a sync of the subfolder through the shared coalescer, so the removal survives a power cut
// once this returns.
Error State::RemoveFileDurably(std::int64_t id) {
  if (Error err = RemoveFile(id)) return err;
  const std::int64_t n = id >> 12;
  auto sub = SubDir(n);
  if (!sub) {
    if (Is(sub.error(), files::ErrNotExist)) return {};  // no subfolder, no file
    return Errorf("blobs: sync %s: %w", ObjectDir(n), sub.error());
  }
  return SyncShared(ObjectDir(n), **sub);
}

// Best effort: failures are only logged through Observe, and the files stay for maintenance to
// remove.
void State::LetFilesGo(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  // A snapshot holds or waits for the lock: the files stay for maintenance.
  if (!collection.try_lock_shared()) return;
  for (std::int64_t id : ids)
    if (Error err = RemoveFile(id)) Observe(Clock(), err);
  collection.unlock_shared();
}

// A negative keep_free disables the check, and a failing fstatvfs also lets the write through. The
// product is computed in double and capped at 2^62 so the conversion cannot overflow. E.g. 1.5 GiB
// free, 0.6 GiB more and keep_free 1 GiB leaves 0.9 GiB, so the call fails with ErrResourceLimit.
Error State::CheckFree(std::int64_t more) const {
  if (keep_free < 0) return {};
  struct statvfs st {};
  if (::fstatvfs(root.fd(), &st) != 0) return {};
  double f = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  if (f > 4611686018427387904.0) f = 4611686018427387904.0;
  const auto free = static_cast<std::int64_t>(f);
  if (free - more < keep_free)
    return Errorf("%w: %d bytes of the disk free, %d more to write, and uploads keep %d free", ErrResourceLimit, free,
                  more, keep_free);
  return {};
}

// ---- Ids ---------------------------------------------------------------------

Result<std::int64_t> State::TakeID(const Context& ctx) {
  // Ids are reserved in blocks: when the block is used up, one write raises meta 'ids' by
  // kIDBlock, and ids in (value - kIDBlock, value] are handed out locally. E.g. ids at 0 gives end
  // = kIDBlock, last = 0 and first id 1.
  std::lock_guard lock(ids_mu);
  if (last == end) {
    std::int64_t value = 0;
    Error err = file().UpdatePrepared(ctx, [&](sqlite::Writer& w) {
      return sqlite::QueryRow(ctx, w, "update meta set value = value + ?1 where name = 'ids' returning value",
                              {kIDBlock})
          .Scan(value);
    });
    if (err) return Fail(Errorf("blobs: reserve content ids: %w", err));
    end = value;
    last = value - kIDBlock;
  }
  ++last;
  // A held id keeps the settled mark below it until LetGo, so recovery still examines its file
  // after a crash.
  held.insert(last);
  return last;
}

void State::LetGo(std::int64_t id) {
  std::lock_guard lock(ids_mu);
  held.erase(id);
  doubtful.erase(id);
}

// An id whose file or row could not be confirmed stays held, which pins the settled mark, and is
// retried by ResolveDoubts.
void State::Doubt(std::int64_t id) {
  std::lock_guard lock(ids_mu);
  held.insert(id);
  doubtful.insert(id);
}

bool State::Holds(std::int64_t id) {
  std::lock_guard lock(ids_mu);
  return held.contains(id);
}

// The highest id with no held id at or below it. E.g. last = 50 with held {42, 47} gives 41; with
// nothing held it gives 50.
std::int64_t State::SettledMark() {
  std::lock_guard lock(ids_mu);
  if (held.empty()) return last;
  return std::min(last, *held.begin() - 1);
}

Error State::Settle(const Context& ctx) {
  const std::int64_t mark = SettledMark();
  Error err = file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    // The `value < ?1` test keeps the stored mark from ever moving backwards.
    auto r = w.ExecContext(ctx, "update meta set value = ?1 where name = 'settled' and value < ?1", {mark});
    return r ? Error() : r.error();
  });
  if (err) return Errorf("blobs: settle content ids: %w", err);
  return {};
}

// A row for the id means the content is named, so it is released. A lookup failure other than no
// rows leaves it doubtful. No row means its file is an orphan: it is removed durably, and the id
// is released only when that succeeds.
void State::Resolve(const Context& ctx, std::int64_t id) {
  std::int64_t one = 0;
  Error err = file().Lookup(ctx, [&](sqlite::Reader& r) {
    return sqlite::QueryRowByKey(ctx, r, "select 1 from contents where id = ?1", {id}).Scan(one);
  });
  if (!err) return LetGo(id);
  if (!Is(err, sqlite::ErrNoRows)) return Doubt(id);
  if (Error removed = RemoveFileDurably(id)) {
    Observe(Clock(), removed);
    return Doubt(id);
  }
  LetGo(id);
}

void State::ResolveDoubts(const Context& ctx) {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(ids_mu);
    ids.assign(doubtful.begin(), doubtful.end());
  }
  for (std::int64_t id : ids) Resolve(ctx, id);
}

// Keeps the spill files of held ids; any other entry, including names that are not ids and
// folders, is removed recursively. A failing entry does not stop the rest.
Result<std::int64_t> State::SweepUploads() {
  auto names = uploads.Names();
  if (!names) return Fail(Errorf("blobs: empty %s: %w", "uploads", names.error()));
  std::int64_t removed = 0;
  std::vector<Error> errs;
  for (const auto& n : *names) {
    if (auto id = IDOf(n); id && Holds(*id)) continue;  // a live upload's spill file
    if (Error err = uploads.RemoveAll(n)) errs.push_back(err);
    else ++removed;
  }
  if (Error err = Join(errs)) return Fail(Errorf("blobs: empty %s: %w", "uploads", err));
  return removed;
}

// last = end = ids makes the next TakeID reserve a fresh block, so ids a previous process reserved
// are never handed out again.
Error State::Recover(const Context& ctx) {
  std::int64_t rev = 0, ids = 0, settled = 0;
  Error err = file().ViewPrepared(ctx, [&](sqlite::Reader& r) {
    return sqlite::QueryRow(ctx, r,
                            "select (select value from meta where name = 'revision'), "
                            "(select value from meta where name = 'ids'), "
                            "(select value from meta where name = 'settled')")
        .Scan(rev, ids, settled);
  });
  if (err) return Errorf("blobs: read the marks: %w", err);
  revision.store(rev);
  {
    std::lock_guard lock(ids_mu);
    last = end = ids;
  }
  if (auto swept = SweepUploads(); !swept) return swept.error();
  // Only ids in (settled, ids] can have a file with no row left by a crash before the row
  // committed. E.g. settled = 4095 and ids = 8192 scans subfolders 1 and 2.
  if (settled < ids) {
    for (std::int64_t d = (settled + 1) >> 12; d <= (ids >> 12); ++d) {
      auto sub = Dir::Open(&objects, Hex(d), dir + "/" + ObjectDir(d));
      if (!sub) {
        if (Is(sub.error(), files::ErrNotExist)) continue;
        return Errorf("blobs: list %s: %w", ObjectDir(d), sub.error());
      }
      auto names = sub->Names();
      if (!names) return Errorf("blobs: list %s: %w", ObjectDir(d), names.error());
      if (names->empty()) continue;
      // Clamps the range to the ids this subfolder can hold; for subfolder 2 above that is
      // 8192..8192.
      const std::int64_t lo = std::max(settled + 1, d << 12), hi = std::min((d << 12) + 4095, ids);
      std::set<std::int64_t> named;
      Error read = file().Lookup(ctx, [&](sqlite::Reader& r) -> Error {
        auto rows = r.QueryContext(ctx, "select id from contents where id >= ?1 and id <= ?2", {lo, hi});
        if (!rows) return rows.error();
        return sqlite::EachRow(*rows, "contents named", [&](sqlite::Rows& row) -> Error {
          std::int64_t id = 0;
          if (Error e = row.Scan(id)) return e;
          named.insert(id);
          return {};
        });
      });
      if (read) return read;
      for (const auto& n : *names) {
        auto id = IDOf(n);
        // Names that are not canonical ids, lie outside the range or have a row are left alone.
        if (!id || *id < lo || *id > hi || named.contains(*id)) continue;
        if (Error e = sub->Unlink(n); e && !Is(e, files::ErrNotExist))
          return Errorf("blobs: remove %s: %w", ObjectName(*id), e);
      }
      // The removals are durable before the settled mark passes them: these,
      // and any an earlier process made and died before it synced, whose
      // files a power cut would bring back below the mark, where recovery
      // never looks again.
      if (Error e = SyncShared(ObjectDir(d), *sub)) return e;
    }
  }
  // Settle moves the stored mark up to SettledMark, past the range just cleaned.
  return Settle(ctx);
}

// ---- Live uploads and the quiet log -----------------------------------------

void State::Observe(std::int64_t now_ms, const Error& err) {
  std::lock_guard lock(quiet_mu);
  ++quiet_count;
  const Time now = Time::UnixMilli(now_ms);
  if (quiet_last && now.Sub(*quiet_last) < std::chrono::minutes(10)) return;
  log().Warn("files no key names wait to be removed", LogAttr("count", quiet_count), LogAttr("last", err));
  quiet_count = 0;
  quiet_last = now;
}

// ---- Admission and memory ----------------------------------------------------

Error State::AdmitWrite(const Context& ctx) {
  // On a failed Acquire the gate is left again, so Close is not kept waiting for a call that never
  // ran. Each successful Admit must be paired with exactly one Leave, which releases in the
  // reverse order.
  if (Error err = life->gate().Enter(ctx, ErrClosed)) return err;
  if (Error err = writes.Acquire(ctx)) {
    life->gate().Leave();
    return err;
  }
  return {};
}

void State::LeaveWrite() {
  writes.Release();
  life->gate().Leave();
}

Error State::AdmitUpload(const Context& ctx) {
  if (Error err = life->gate().Enter(ctx, ErrClosed)) return err;
  if (Error err = upload_slots.Acquire(ctx)) {
    life->gate().Leave();
    return err;
  }
  return {};
}

void State::LeaveUpload() {
  upload_slots.Release();
  life->gate().Leave();
}

// At least one byte is requested even for n = 0. Resource-limit errors get a "blobs: " prefix
// while staying testable by identity; other errors come back unchanged.
Result<Reservation> State::Reserve(const Context& ctx, std::int64_t n) {
  auto r = life->runtime().Reserve(ctx, std::max<std::int64_t>(n, 1));
  if (!r && Is(r.error(), ErrResourceLimit)) return Fail(Errorf("blobs: %w", r.error()));
  return r;
}

}  // namespace quernhold::blobs::detail
