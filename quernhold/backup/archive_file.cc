// An archive written into a file, whole under its name or not there, or
// into an open descriptor as it comes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "quernhold/backup/backup.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"

namespace quernhold::backup {
namespace {

namespace files = internal::files;

class CountingWriter final : public Writer {
 public:
  CountingWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Write(std::string_view data) override {
    if (Error err = files::WriteAll(fd_, data, name_)) return err;
    n_ += static_cast<std::int64_t>(data.size());
    return {};
  }
  std::int64_t n() const noexcept { return n_; }

 private:
  int fd_;
  std::string name_;
  std::int64_t n_ = 0;
};

}  // namespace

Result<std::int64_t> WriteArchive(const std::string& target, const std::function<Error(Writer&)>& fill) {
  // The folder as the system reads its name, resolved once: the part file
  // is made, renamed and synced in that one folder (a lexical clean of
  // "link/../x.zip" would be another). Messages name it as given; one that
  // cannot be resolved is used as given, for the system's own error.
  const files::FileInFolder in = files::ResolveFolderOf(target);
  const std::string& path = in.path;
  const std::size_t base_at = path.find_last_of('/') + 1;
  const std::string inside = path.substr(0, base_at), base = path.substr(base_at);
  std::random_device rd;
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  files::File file;
  std::string tmp;
  for (int tries = 0;; ++tries) {
    tmp = inside + Sprintf("%s.%d.part", base, rng() % 10'000'000'000ULL);
    auto f = files::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f) {
      file = std::move(*f);
      break;
    }
    if (Is(f.error(), files::ErrExist) && tries < 100) continue;
    // Named as the user gave it: the archive and its folder, not the
    // temporary file's name.
    const files::PathFailure* failed = As<files::PathFailure>(f.error());
    if (!failed) return Fail(f.error());
    return Fail(Errorf("%s: write in the folder %s: %w", target, in.named, files::ErrnoError(failed->code)));
  }
  CountingWriter w(file.fd(), tmp);
  Error filled = fill(w);
  Error synced = filled ? Error() : file.Sync();
  Error closed = file.Close();
  if (Error err = Join({filled, synced, closed})) {
    Error removed;
    if (::unlink(tmp.c_str()) != 0) removed = files::PathError("remove", tmp, errno);
    return Fail(Join({err, removed}));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Said of the path the user gave (a folder there, say), not of the
    // temporary file.
    Error renamed = Errorf("%s: %w", target, files::ErrnoError(errno));
    Error removed;
    if (::unlink(tmp.c_str()) != 0) removed = files::PathError("remove", tmp, errno);
    return Fail(Join({renamed, removed}));
  }
  if (Error err = files::SyncDir(in.folder)) return Fail(err);
  // The folder's own name too: whoever made it may not have synced it.
  if (Error err = files::SyncDir(in.folder + "/..")) return Fail(err);
  return w.n();
}

Result<std::int64_t> WriteArchiveTo(int fd, std::string_view name, const std::function<Error(Writer&)>& fill) {
  CountingWriter w(fd, std::string(name));
  if (Error err = fill(w)) return Fail(err);
  return w.n();
}

}  // namespace quernhold::backup
