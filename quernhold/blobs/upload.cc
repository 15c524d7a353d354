// Uploads: bytes hashed as they arrive, kept in memory up to 16 KiB and
// spilled to a file in "uploads" beyond, published at Commit by moving the
// durable file into "objects" before the write that names it commits.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quernhold/base/format.h"
#include "quernhold/blobs/object_call.h"
#include "quernhold/internal/digest/digest.h"

namespace quernhold::blobs {
namespace detail {

class UploadState : public std::enable_shared_from_this<UploadState> {
 public:
  UploadState(State& s, Context ctx, Bucket bucket, Call call, Reservation reserved)
      : s_(s), ctx_(std::move(ctx)), bucket_(std::move(bucket)), call_(std::move(call)),
        reserved_(std::move(reserved)) {
    buffer_.reserve(static_cast<std::size_t>(kBuffer));
  }
  ~UploadState() {
    // A state dropped while live (its handle gone) ends as an abort would.
    (void)Abort(ErrUploadEnded);  // the result only says whether it was live
  }

  // The precondition and size checks at Create; the failure as it is.
  Error CheckStart() {
    const CallSettings& c = call_.settings;
    const std::int64_t max = BucketAccess::max_size(bucket_);
    if (max > 0 && c.size > max) return MakeLimitError("bytes of an object, the bucket's MaxSize", c.size, max);
    if (c.size > kBuffer)
      if (Error err = s_.CheckFree(c.size)) return err;
    if (!c.if_match.empty() || c.if_none_match) {
      auto cur = ReadCurrent(ctx_, s_, BucketAccess::id(bucket_), call_.path);
      if (!cur) return cur.error();
      if (Error err = c.Check(s_.Clock(), *cur)) return err;
    }
    return {};
  }

  Result<std::size_t> Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (ended_) return Fail(ended_);
    if (ctx_.Done()) {
      RemoveBytes();
      End(ctx_.Cause());
      return Fail(ended_);
    }
    if (Error err = write(bytes)) {
      RemoveBytes();
      End(FailAt(bucket_, err, call_.path));
      return Fail(ended_);
    }
    return bytes.size();
  }

  Result<Object> Commit(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (ended_) return Fail(ended_);
    if (ctx_.Done()) {
      RemoveBytes();
      End(ctx_.Cause());
      return Fail(ended_);
    }
    Object obj;
    Error err = commit(ctx, obj);
    if (!err) {
      s_.LetGo(id_);
    } else if (Is(err, sqlite::ErrCommitOutcomeUnknown) && at_ == kPublished) {
      // The commit may have landed, and a commit whose log sync failed may
      // still be replayed at the next open: no lookup now proves it absent.
      // The id stays held, keeping the settled mark below it, and the next
      // open's recovery keeps the file or removes it.
    } else {
      RemoveBytes();
    }
    End(ErrUploadEnded);
    if (err) return Fail(FailAt(bucket_, err, call_.path));
    return obj;
  }

  // Ends a live upload with err; false when it had ended already.
  bool Abort(const Error& err) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    RemoveBytes();
    End(err);
    return true;
  }

  bool ContextEnded() const { return ctx_.Done(); }
  Error ContextCause() const { return ctx_.Cause(); }
  void MarkLive() { live_ = true; }
  void EndUnadded(const Error& err) {
    std::lock_guard lock(mu_);
    End(err);
  }

 private:
  static constexpr int kMemory = 0, kFile = 1, kPublished = 2;
  static constexpr std::int64_t kKickEvery = 512 * 1024;

  std::string upload_path() const { return s_.dir + "/" + UploadName(id_); }

  Error write(std::string_view bytes) {
    const CallSettings& c = call_.settings;
    const std::int64_t total = written_ + static_cast<std::int64_t>(bytes.size());
    if (c.size >= 0 && c.size < total)
      return Errorf("%w: a stream longer than its Size of %d", ErrInvalidRequest, c.size);
    const std::int64_t max = BucketAccess::max_size(bucket_);
    if (max > 0 && max < total) return MakeLimitError("bytes of an object, the bucket's MaxSize", total, max);
    hash_.Write(bytes);
    written_ = total;
    if (at_ == kMemory) {
      if (c.size <= kBuffer && static_cast<std::int64_t>(buffer_.size() + bytes.size()) <= kBuffer) {
        buffer_.append(bytes);
        return {};
      }
      auto id = s_.TakeID(ctx_);
      if (!id) return id.error();
      id_ = *id;
      auto f = s_.uploads.Create(Hex(id_));
      if (!f) return Errorf("blobs: create %s: %w", upload_path(), f.error());
      file_ = std::move(*f);
      at_ = kFile;
      if (Error err = s_.CheckFree(std::max(c.size, written_))) return err;
      if (Error err = files::WriteAll(file_.fd(), buffer_, upload_path()))
        return Errorf("blobs: write %s: %w", upload_path(), err);
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    if (Error err = files::WriteAll(file_.fd(), bytes, upload_path()))
      return Errorf("blobs: write %s: %w", upload_path(), err);
    if (written_ - kicked_ >= kKickEvery) {
      // Start the disk's writeback of what is written now, so that it runs
      // while later bytes are hashed and the final fsync finds little left.
      // Only a hint: its failure is the final fsync's to report.
      (void)::sync_file_range(file_.fd(), kicked_, written_ - kicked_, SYNC_FILE_RANGE_WRITE);
      kicked_ = written_;
    }
    if (written_ - synced_ >= kSyncEvery) {
      if (Error err = file_.Sync()) return Errorf("blobs: sync %s: %w", upload_path(), err);
      synced_ = written_;
    }
    if (written_ - checked_ >= kCheckEvery) {
      if (Error err = s_.CheckFree(std::max<std::int64_t>(c.size - written_, 0))) return err;
      checked_ = written_;
    }
    return {};
  }

  Error commit(const Context& ctx, Object& obj) {
    const CallSettings& c = call_.settings;
    if (c.size >= 0 && written_ != c.size)
      return Errorf("%w: a stream of %d bytes, shorter than its Size of %d", ErrInvalidRequest, written_, c.size);
    Version v;
    v.content.sha256 = hash_.Sum();
    v.content.etag = v.content.sha256.substr(0, 16);
    v.content.size = written_;
    v.content_type = c.content_type;
    v.meta = c.meta;
    if (at_ == kMemory) {
      auto id = s_.TakeID(ctx_);
      if (!id) return id.error();
      id_ = *id;
      v.content.is_inline = true;
      v.content.body = buffer_;
    } else {
      if (Error err = publish()) return err;
    }
    v.content.id = id_;
    if (Error err = s_.writes.Acquire(ctx)) return err;
    Error err = detail::Commit(ctx, s_, v.content.is_inline ? v.content.size : 0, [&](Change& ch) -> Error {
      if (!v.content.is_inline) {
        // The subfolder's fsync that makes the move durable, inside the
        // write and so before its commit. The publishers of a group share
        // it: each moved its file before it queued, so the fsync that the
        // group's first publishing write begins covers the moves of all
        // the others, and the group pays one folder fsync beside its one
        // log sync.
        if (Error e = s_.SyncFor(ObjectDir(id_ >> 12), *sub_, ticket_)) return e;
        Step(4);
      }
      v.expires = c.Expires(ch.now(), BucketAccess::default_ttl(bucket_));
      v.modified = ch.now();
      return ch.Replace(BucketAccess::id(bucket_), call_.path, v, c);
    });
    s_.writes.Release();
    if (err) return err;
    if (!v.content.is_inline) Step(5);
    obj = v.ObjectAt(BucketAccess::folder(bucket_), call_.path);
    return {};
  }

  // The file made durable and moved into its subfolder of "objects"; the
  // subfolder's fsync runs in the commit's write.
  Error publish() {
    Error synced = file_.Sync();
    Error closed = file_.Close();
    if (Error err = Join({synced, closed})) return Errorf("blobs: sync %s: %w", upload_path(), err);
    Step(1);
    auto sub = s_.MakeDir(id_ >> 12);
    if (!sub) return sub.error();
    Step(2);
    const std::string name = Hex(id_);
    if (::renameat(s_.uploads.fd(), name.c_str(), (*sub)->fd(), name.c_str()) != 0)
      return Errorf("blobs: publish %s: %w", ObjectName(id_),
                    files::PathError("rename", upload_path(), errno));
    at_ = kPublished;
    ticket_ = s_.SyncTicket(ObjectDir(id_ >> 12));
    sub_ = std::move(*sub);
    Step(3);
    return {};
  }

  void Step(int n) {
    if (s_.publish_step) s_.publish_step(n);
  }

  // Removes the bytes wherever they lie, and lets the id go unless a
  // published file could not be removed.
  void RemoveBytes() {
    Error err;
    bool keep_id = false;
    if (at_ == kFile) {
      Error closed = file_.Close();
      Error removed = s_.uploads.Unlink(Hex(id_));
      if (Is(removed, files::ErrNotExist)) removed = {};
      err = Join({closed, removed});
    } else if (at_ == kPublished) {
      // Durably: once the id is let go, the settled mark may pass it.
      err = s_.RemoveFileDurably(id_);
      if (err) {
        s_.Doubt(id_);
        keep_id = true;
      }
    }
    if (err) s_.Observe(s_.Clock(), err);
    if (id_ != 0 && !keep_id) s_.LetGo(id_);
  }

  // Stores the end, leaves the live set, gives memory and admission back.
  void End(const Error& err) {
    ended_ = err ? err : ErrUploadEnded;
    if (live_) s_.RemoveLive(this);
    reserved_.Release();
    if (!left_) {
      left_ = true;
      s_.LeaveUpload();
    }
  }

  State& s_;
  Context ctx_;
  Bucket bucket_;
  Call call_;
  std::mutex mu_;
  std::string buffer_;
  int at_ = kMemory;
  files::File file_;
  std::int64_t id_ = 0;
  internal::digest::SHA256 hash_;
  std::int64_t written_ = 0, synced_ = 0, checked_ = 0;
  std::int64_t kicked_ = 0;  // the end of the range whose writeback was started
  // Once published: the subfolder and the ticket of its fsync.
  std::shared_ptr<Dir> sub_;
  std::uint64_t ticket_ = 0;
  Error ended_;
  Reservation reserved_;
  bool live_ = false;
  bool left_ = false;
};

bool State::AddLive(const std::shared_ptr<UploadState>& u) {
  std::lock_guard lock(live_mu);
  if (live_closed) return false;
  live.emplace(u.get(), u);
  u->MarkLive();
  return true;
}

void State::RemoveLive(UploadState* u) {
  std::lock_guard lock(live_mu);
  live.erase(u);
}

void State::AbortAll(const Error& err) {
  std::vector<std::shared_ptr<UploadState>> members;
  {
    std::lock_guard lock(live_mu);
    live_closed = true;
    for (auto& [p, w] : live)
      if (auto sp = w.lock()) members.push_back(std::move(sp));
  }
  for (auto& u : members) (void)u->Abort(err);  // false: it ended meanwhile
}

std::int64_t State::AbortEnded() {
  std::vector<std::shared_ptr<UploadState>> members;
  {
    std::lock_guard lock(live_mu);
    for (auto& [p, w] : live)
      if (auto sp = w.lock()) members.push_back(std::move(sp));
  }
  std::int64_t n = 0;
  for (auto& u : members)
    if (u->ContextEnded() && u->Abort(u->ContextCause())) ++n;
  return n;
}

}  // namespace detail

Result<Upload> Bucket::Create(const Context& ctx, std::string_view key, std::span<const ObjectOption> options) const {
  auto call = detail::Begin(*this, key, "Create", options, detail::kCreateOptions);
  if (!call) return Fail(detail::FailAt(*this, call.error(), folder_ + std::string(key)));
  detail::State& s = *state_;
  if (Error err = s.AdmitUpload(ctx)) return Fail(detail::FailAt(*this, err, call->path));
  auto reserved = s.Reserve(ctx, detail::kBuffer);
  if (!reserved) {
    s.LeaveUpload();
    return Fail(detail::FailAt(*this, reserved.error(), call->path));
  }
  const std::string path = call->path;
  auto u = std::make_shared<detail::UploadState>(s, ctx, *this, std::move(*call), std::move(*reserved));
  if (Error err = u->CheckStart()) {
    u->EndUnadded(err);
    return Fail(detail::FailAt(*this, err, path));
  }
  if (!s.AddLive(u)) {
    u->EndUnadded(ErrClosed);
    return Fail(ErrClosed);
  }
  return Upload(std::move(u));
}

Upload& Upload::operator=(Upload&& other) noexcept {
  if (this != &other) {
    Abort();
    s_ = std::move(other.s_);
  }
  return *this;
}

Upload::~Upload() { Abort(); }

Result<std::size_t> Upload::Write(std::string_view bytes) {
  if (!s_) return Fail(ErrUploadEnded);
  return s_->Write(bytes);
}

Result<Object> Upload::Commit(const Context& ctx) {
  if (!s_) return Fail(ErrUploadEnded);
  return s_->Commit(ctx);
}

void Upload::Abort() {
  if (s_) (void)s_->Abort(ErrUploadEnded);  // false: it had ended already
}

}  // namespace quernhold::blobs
