// The engine's shared state and the operations its parts share: content
// file names, the folder handles every file operation goes through, content
// ids and the settled mark, coalesced folder fsyncs, the live uploads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/sync.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/budget.h"
#include "quernhold/internal/engine/lifecycle.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/sqlite/file.h"

namespace quernhold::blobs::detail {

namespace sqlite = ::quernhold::internal::sqlite;
namespace files = ::quernhold::internal::files;

inline constexpr std::int64_t kBuffer = 16 * 1024;  // upload buffer, largest inline content, reservation
inline constexpr std::int64_t kIDBlock = 1000;
inline constexpr std::int64_t kSyncEvery = 256LL << 20;
inline constexpr std::int64_t kCheckEvery = 64LL << 20;
inline constexpr std::int64_t kWriteSlots = 2048;
inline constexpr std::int64_t kUploadSlots = 1024;
inline constexpr std::int64_t kDefaultKeepFree = 1LL << 30;

// Names: a content id in lower-case hex, no leading zeros.
std::string Hex(std::int64_t v);
std::string UploadName(std::int64_t id);              // uploads/<hex>
std::string ObjectDir(std::int64_t n);                // objects/<hex n>
std::string ObjectName(std::int64_t id);              // objects/<hex id>>12>/<hex id>
// The id a folder entry names, when it is one: hex, above 0, written back exactly.
std::optional<std::int64_t> IDOf(std::string_view name);

// A directory opened for *at() calls. Every name given is one entry: no
// "/" and never followed when it is a link.
class Dir {
 public:
  Dir() = default;
  static Result<Dir> Open(const Dir* parent, std::string_view name, std::string shown);
  bool valid() const noexcept { return f_.valid(); }
  int fd() const noexcept { return f_.fd(); }
  const std::string& shown() const noexcept { return f_.name(); }
  Error Close() { return f_.Close(); }
  // Makes the subfolder name (mode 0750); ErrExist when it is there.
  Error Mkdir(std::string_view name) const;
  // Creates name exclusively, write-only, mode 0600.
  Result<files::File> Create(std::string_view name) const;
  Result<files::File> OpenRead(std::string_view name) const;
  // Removes the file name; ErrNotExist when missing.
  Error Unlink(std::string_view name) const;
  // Removes name and, when it is a folder, everything below it; never follows a link.
  Error RemoveAll(std::string_view name) const;
  Result<std::vector<std::string>> Names() const;
  // fsync of the folder itself.
  Error Sync() const;

 private:
  files::File f_;
};

// The coalescer of one folder's fsyncs. Syncs are numbered from 1 as they
// begin; a change made while begun is n becomes durable with sync n + 1, its
// ticket.
struct DirSync {
  static constexpr std::size_t kKeptFailures = 64;
  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  std::uint64_t begun = 0;
  std::uint64_t synced = 0;
  // The failed syncs by number: a ticket gets its own sync's outcome even
  // when asked after later syncs ran. The oldest beyond kKeptFailures are
  // forgotten, and a ticket at or below forgotten then counts as failed.
  std::map<std::uint64_t, Error> failed;
  std::uint64_t forgotten = 0;
};

class UploadState;

struct State {
  std::unique_ptr<internal::engine::Lifecycle> life;
  std::string dir;  // the path of blobs/, for messages (opened through root)
  Dir root, uploads, objects;
  std::int64_t keep_free = kDefaultKeepFree;
  Semaphore writes{kWriteSlots};
  Semaphore upload_slots{kUploadSlots};
  std::atomic<std::int64_t> revision{0};

  // Content ids.
  std::mutex ids_mu;
  std::int64_t last = 0, end = 0;
  std::set<std::int64_t> held, doubtful;

  // Live uploads.
  std::mutex live_mu;
  std::map<UploadState*, std::weak_ptr<UploadState>> live;
  bool live_closed = false;

  // Folder caches: the subfolders of objects known to be durable (their
  // numbers), open handles of the few used last, and one fsync coalescer
  // per folder. A handle is kept only while it is among the last
  // kOpenSubfolders used (or a caller still holds it), so that a store of
  // many subfolders keeps few descriptors open.
  static constexpr std::size_t kOpenSubfolders = 16;
  std::mutex folders_mu;
  std::set<std::int64_t> made;
  std::vector<std::pair<std::int64_t, std::shared_ptr<Dir>>> open_subfolders;  // the last used first
  std::map<std::string, std::shared_ptr<DirSync>> syncs;

  RWLock collection;
  Semaphore maintenance{1};

  // The quiet log of failed removals.
  std::mutex quiet_mu;
  std::int64_t quiet_count = 0;
  std::optional<Time> quiet_last;

  // The folder handles close once, after the file.
  std::once_flag dirs_once;
  Error dirs_err;

  // Called after each step of publishing (1 synced, 2 subfolder durable,
  // 3 moved, 4 subfolder synced, 5 committed): crash tests stop there.
  std::function<void(int)> publish_step;
  // Called after each lookup of an Open with its number (1 to 3), before
  // the content's file is opened: tests replace the key there.
  std::function<void(int)> lookup_step;

  // Counted for tests: folder fsyncs run by the coalescers.
  std::atomic<std::uint64_t> folder_syncs{0};

  sqlite::File& file() { return life->file(); }
  const Logger& log() const { return life->log(); }
  std::int64_t Clock() const { return life->runtime().Now().UnixMilli(); }

  // Admission of a write or an upload: the gate, then a slot.
  Error AdmitWrite(const Context& ctx);
  void LeaveWrite();
  Error AdmitUpload(const Context& ctx);
  void LeaveUpload();
  // max(n, 1) bytes of the store's memory; a resource limit as "blobs: %w".
  Result<Reservation> Reserve(const Context& ctx, std::int64_t n);
  void Observe(std::int64_t now_ms, const Error& err);

  // Files.
  Result<std::shared_ptr<Dir>> MakeDir(std::int64_t n);  // the durable subfolder objects/<hex n>
  // The subfolder objects/<hex n> as it is, made or not: a kept handle, or
  // one opened now and kept in place of the one used longest ago.
  Result<std::shared_ptr<Dir>> SubDir(std::int64_t n);
  std::shared_ptr<DirSync> Coalescer(const std::string& folder);
  void RunSync(DirSync& s, std::unique_lock<std::mutex>& lock, const std::string& folder, const Dir& d);
  // A coalesced fsync of folder d, begun after the call.
  Error SyncShared(const std::string& folder, const Dir& d);
  // The ticket of a change just made in folder: the fsync that makes it
  // durable is the first one begun from now on.
  std::uint64_t SyncTicket(const std::string& folder);
  // Runs or waits for the ticket's fsync (nothing when it has run already)
  // and returns its outcome.
  Error SyncFor(const std::string& folder, const Dir& d, std::uint64_t ticket);
  Error RemoveFile(std::int64_t id);
  // RemoveFile, then the subfolder's fsync: the removal is durable, and the
  // settled mark may pass the id (a removal lost in a crash would bring the
  // file back at or below the mark, where recovery never looks).
  Error RemoveFileDurably(std::int64_t id);
  void LetFilesGo(const std::vector<std::int64_t>& ids);
  Error CheckFree(std::int64_t more) const;

  // Ids.
  Result<std::int64_t> TakeID(const Context& ctx);
  void LetGo(std::int64_t id);
  void Doubt(std::int64_t id);
  bool Holds(std::int64_t id);
  std::int64_t SettledMark();
  Error Settle(const Context& ctx);
  void Resolve(const Context& ctx, std::int64_t id);
  void ResolveDoubts(const Context& ctx);
  Error Recover(const Context& ctx);
  Result<std::int64_t> SweepUploads();

  // Live uploads.
  bool AddLive(const std::shared_ptr<UploadState>& u);
  void RemoveLive(UploadState* u);
  void AbortAll(const Error& err);
  std::int64_t AbortEnded();
};

// The engine's view of a Bucket's private fields.
struct BucketAccess {
  static const std::shared_ptr<State>& state(const Bucket& b) { return b.state_; }
  static std::int64_t id(const Bucket& b) { return b.id_; }
  static const std::string& folder(const Bucket& b) { return b.folder_; }
  static int depth(const Bucket& b) { return b.depth_; }
  static Duration default_ttl(const Bucket& b) { return b.default_ttl_; }
  static std::int64_t max_size(const Bucket& b) { return b.max_size_; }
  static const Error& err(const Bucket& b) { return b.err_; }
  // The failure every call of b returns before doing anything: an owner
  // refused by Of, or a bucket never opened (a default-constructed value).
  static Error Unusable(const Bucket& b);
};

}  // namespace quernhold::blobs::detail
