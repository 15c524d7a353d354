#include "quernhold/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "quernhold/backup/piped_copy.h"
#include "quernhold/base/clock.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/dirlock/dirlock.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/files/root.h"
#include "quernhold/json/json.h"
#include "quernhold/store_errors.h"

namespace quernhold::backup {
namespace {

namespace digest = internal::digest;
namespace dirlock = internal::dirlock;
namespace files = internal::files;

constexpr std::string_view kManifestName = "manifest.json";
// A manifest lists a handful of files; anything near this is not one.
constexpr std::size_t kMaxManifest = 64u << 20;
constexpr std::size_t kCopyBuffer = 256u << 10;
// The writer's reads: large, so that a stored file goes to the sink in few
// large writes (a socket's sink sends each as one run of frames).
constexpr std::size_t kArchiveRead = 1u << 20;

// What identifies the bytes of an open file: the same inode, size and
// modification time before and after a read mean the read saw one content.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Result<Seen> Look(const files::File& f) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return Fail(files::PathError("stat", f.name(), errno));
  return Seen{st.st_dev, st.st_ino, st.st_size,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The SHA-256 of every listed file, taken on a few threads of their own
// while the archive is written: each thread opens the next file not yet
// taken and reads it by its own descriptor, so files are hashed side by side
// and ahead of the archive instead of at the pace of one core behind it.
// A file's digest is kept with what its reads saw of the file, which the
// writer compares with its own so that the manifest never describes other
// bytes than the archive holds. Memory: one buffer per thread.
class FileHashes {
 public:
  static constexpr unsigned kMaxThreads = 4;

  struct Digest {
    Error err;
    std::string sum;
    std::int64_t size = 0;  // bytes hashed
    Seen seen;              // the file as the hashing began
    bool steady = false;    // and as it ended, the same
  };

  FileHashes(const files::Root& root, const std::vector<SnapshotFile>& list) : root_(root), list_(list) {
    done_.resize(list.size());
    ready_.assign(list.size(), false);
  }
  ~FileHashes() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  FileHashes(const FileHashes&) = delete;
  FileHashes& operator=(const FileHashes&) = delete;

  Error Start() {
    const auto n = static_cast<unsigned>(
        std::min<std::size_t>({kMaxThreads, std::max(1u, std::thread::hardware_concurrency()), list_.size()}));
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error& e) {
      return Errorf("backup: start a thread to hash: %s", e.what());
    }
    return {};
  }

  // File i's digest, once its thread is done with it.
  const Digest& Wait(std::size_t i) {
    std::unique_lock g(mu_);
    hashed_.wait(g, [&] { return ready_[i]; });
    return done_[i];
  }

 private:
  void Run() {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      std::size_t i;
      {
        std::lock_guard g(mu_);
        if (stop_ || next_ == list_.size()) return;
        i = next_++;
      }
      Digest d = Hash(list_[i].Name, buf);
      {
        std::lock_guard g(mu_);
        done_[i] = std::move(d);
        ready_[i] = true;
      }
      hashed_.notify_all();
    }
  }

  Digest Hash(const std::string& name, std::string& buf) {
    Digest d;
    auto in = root_.OpenFile(name);
    if (!in) return {.err = in.error()};
    auto before = Look(*in);
    if (!before) return {.err = before.error()};
    digest::SHA256 sha;
    for (;;) {
      if (stop_) return {.err = Error::New("backup: stopped")};
      auto n = files::ReadSome(in->fd(), {buf.data(), buf.size()}, name);
      if (!n) return {.err = n.error()};
      if (*n == 0) break;
      sha.Write({buf.data(), *n});
      d.size += static_cast<std::int64_t>(*n);
    }
    auto after = Look(*in);
    if (!after) return {.err = after.error()};
    d.seen = *before;
    d.steady = *after == *before;
    d.sum = sha.Sum();
    return d;
  }

  const files::Root& root_;
  const std::vector<SnapshotFile>& list_;
  std::mutex mu_;
  std::condition_variable hashed_;
  std::size_t next_ = 0;  // guarded by mu_
  std::atomic<bool> stop_ = false;
  std::vector<Digest> done_;  // guarded by mu_ until ready_
  std::vector<bool> ready_;   // guarded by mu_
  std::vector<std::thread> threads_;
};

Error DecodeFile(const json::Value& v, ManifestFile& f) {
  if (v.is_null()) return {};
  if (!v.is_object()) return json::TypeError(v, "backup.ManifestFile", "Manifest.files");
  static constexpr std::string_view kFields[] = {"name", "engine", "schema", "size", "sha256"};
  auto m = json::MatchFields(v, kFields);
  if (Error err = json::Decode(m[0], f.Name, "Manifest.files.name")) return err;
  if (Error err = json::Decode(m[1], f.Engine, "Manifest.files.engine")) return err;
  if (Error err = json::Decode(m[2], f.Schema, "Manifest.files.schema")) return err;
  if (Error err = json::Decode(m[3], f.Size, "Manifest.files.size")) return err;
  return json::Decode(m[4], f.SHA256, "Manifest.files.sha256");
}

// ---------------------------------------------------------------------------
// Restore's pieces

Error RestoreFile(const ZipReader& zip, const std::string& dir, const ManifestFile& f, std::set<std::string>& dirs) {
  const std::string& name = f.Name;
  // "." and names that clean to it would make the ".partial" file a sibling
  // of the directory; a NUL would cut the path short.
  if (!files::IsLocal(name) || files::Clean(name) == "." || name.find('\0') != std::string::npos)
    return Errorf("%w: backup names %q outside the store", ErrCorruptData, name);
  // The store makes these itself while it runs (its lock, its server's
  // record and socket); no backup holds them, and a restored one would send
  // commands to another directory's server.
  if (const std::string clean = files::Clean(name); clean == "LOCK" || clean == "server" || clean.starts_with("server/"))
    return Errorf("%w: backup names %q, which only a running store makes", ErrCorruptData, name);
  const ZipEntry* entry = zip.Find(name);
  if (!entry) return Errorf("%w: backup lacks %s: %w", ErrCorruptData, name, Errorf("open %s: %w", name, files::ErrNotExist));
  // An entry that declares another size than the manifest's is refused before
  // a byte is written.
  if (f.Size < 0 || entry->size != static_cast<std::uint64_t>(f.Size))
    return Errorf("%w: %s does not match its manifest", ErrCorruptData, name);
  auto in = zip.OpenEntry(*entry);
  if (!in) return Errorf("%w: backup lacks %s: %w", ErrCorruptData, name, in.error());

  const std::string path = files::Join(dir, name);
  const std::string parent = files::Dir(path);
  if (Error err = files::MkdirAll(parent, 0750)) return Errorf("restore %s: %w", name, err);
  for (std::string d = parent; d != dir && d != "." && d != "/" && dirs.insert(d).second; d = files::Dir(d)) {
  }

  const std::string partial = path + ".partial";
  auto out = files::File::Open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return Errorf("restore %s: %w", name, out.error());

  Error err = [&]() -> Error {
    const auto limit = static_cast<std::uint64_t>(f.Size);
    // Never writes past what the manifest promises.
    const PipedCopy copy = CopyHashed(**in, out->fd(), partial, limit);
    if (copy.write_err) return Errorf("restore %s: %w", name, copy.write_err);
    if (copy.too_long) return Errorf("%w: %s does not match its manifest", ErrCorruptData, name);
    if (copy.read_err) return Errorf("restore %s: %w", name, copy.read_err);
    if (copy.written != limit || digest::Hex(copy.sum) != f.SHA256)
      return Errorf("%w: %s does not match its manifest", ErrCorruptData, name);
    return out->Sync();
  }();
  if (Error cerr = out->Close()) err = Join({err, cerr});
  if (err) return err;
  if (::rename(partial.c_str(), path.c_str()) != 0)
    return Errorf("rename %s %s: %w", partial, path, files::ErrnoError(errno));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// The manifest

Result<std::string> EncodeManifest(const Manifest& m) {
  const Time::Civil c = m.Created.UTC();
  if (c.year < 0 || c.year > 9999) return Fail(Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
  std::string out = "{\n  \"format\": ";
  json::AppendInt(out, m.Format);
  out += ",\n  \"created\": ";
  json::AppendString(out, m.Created.RFC3339Nano());
  out += ",\n  \"files\": ";
  if (m.Files.empty()) {
    out += "null";
  } else {
    out += "[";
    bool first = true;
    for (const ManifestFile& f : m.Files) {
      out += first ? "\n" : ",\n";
      first = false;
      out += "    {\n      \"name\": ";
      json::AppendString(out, f.Name);
      out += ",\n      \"engine\": ";
      json::AppendString(out, f.Engine);
      out += ",\n      \"schema\": ";
      json::AppendInt(out, f.Schema);
      out += ",\n      \"size\": ";
      json::AppendInt(out, f.Size);
      out += ",\n      \"sha256\": ";
      json::AppendString(out, f.SHA256);
      out += "\n    }";
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

Result<Manifest> DecodeManifest(std::string_view text) {
  // One JSON value, as a stream decoder reads it: what follows the value is
  // not looked at, and a text with no value at all ends at once.
  json::Reader reader(text);
  if (reader.AtEnd()) return Fail(ErrEOF);
  auto raw = reader.RawValue();
  if (!raw) return Fail(raw.error());
  auto doc = json::Parse(*raw);
  if (!doc) return Fail(doc.error());
  Manifest m;
  if (doc->is_null()) return m;
  if (!doc->is_object())
    return Fail(json::TypeError(*doc, "backup.Manifest"));
  static constexpr std::string_view kFields[] = {"format", "created", "files"};
  auto fields = json::MatchFields(*doc, kFields);
  if (Error err = json::Decode(fields[0], m.Format, "Manifest.format")) return Fail(err);
  if (const json::Value* v = fields[1]; v && !v->is_null()) {
    if (!v->is_string()) return Fail(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    auto t = ParseRFC3339Strict(v->text());
    if (!t) return Fail(t.error());
    m.Created = *t;
  }
  if (const json::Value* v = fields[2]; v && !v->is_null()) {
    if (!v->is_array()) return Fail(json::TypeError(*v, "[]backup.ManifestFile", "Manifest.files"));
    m.Files.resize(v->elements().size());
    for (std::size_t i = 0; i < m.Files.size(); ++i)
      if (Error err = DecodeFile(v->elements()[i], m.Files[i])) return Fail(err);
  }
  return m;
}

// ---------------------------------------------------------------------------
// Writing

Error WriteSnapshot(const Context& ctx, const std::string& dir, const std::vector<SnapshotFile>& snapshot, Writer& out,
                    Time created) {
  if (ctx.Done()) return ctx.Err();
  auto root = files::Root::Open(dir);
  if (!root) return Errorf("backup: %w", root.error());

  Error err = [&]() -> Error {
    ZipWriter zip(out);
    // Joins the writer's close error to a failure, unless that failure is the
    // writer's own (a failed writer reports the same error again).
    auto fail = [&](Error e) {
      Error cerr = zip.Close();
      if (cerr && !Is(e, cerr)) return Join({e, cerr});
      return e;
    };
    FileHashes hashes(*root, snapshot);
    if (Error e = hashes.Start()) return fail(e);
    std::string buf(kArchiveRead, '\0');
    struct Written {
      std::int64_t size = 0;
      Seen seen;  // the file as the writer opened it
      bool steady = false;  // and as it had read it all
    };
    std::vector<Written> written;
    written.reserve(snapshot.size());
    for (const SnapshotFile& f : snapshot) {
      auto in = root->OpenFile(f.Name);
      if (!in) return fail(Errorf("backup %s: %w", f.Name, in.error()));
      auto before = Look(*in);
      if (!before) return fail(Errorf("backup %s: %w", f.Name, before.error()));
      if (Error e = zip.Create(f.Name, f.Stored ? Method::Store : Method::Deflate))
        return fail(Errorf("backup %s: %w", f.Name, e));
      std::int64_t size = 0;
      for (;;) {
        auto n = files::ReadSome(in->fd(), {buf.data(), buf.size()}, f.Name);
        if (!n) return fail(Errorf("backup %s: %w", f.Name, n.error()));
        if (*n == 0) break;
        if (Error e = zip.Write({buf.data(), *n})) return fail(Errorf("backup %s: %w", f.Name, e));
        size += static_cast<std::int64_t>(*n);
      }
      auto after = Look(*in);
      if (!after) return fail(Errorf("backup %s: %w", f.Name, after.error()));
      if (Error e = in->Close()) return fail(Errorf("backup %s: %w", f.Name, e));
      written.push_back({size, *before, *after == *before});
    }
    Manifest m{kFormat, created, {}};
    m.Files.reserve(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      const SnapshotFile& f = snapshot[i];
      const FileHashes::Digest& d = hashes.Wait(i);
      if (d.err) return fail(Errorf("backup %s: %w", f.Name, d.err));
      // Both reads saw one unchanging file, so the digest is of the bytes
      // the archive holds.
      const Written& w = written[i];
      if (!w.steady || !d.steady || d.seen != w.seen || d.size != w.size)
        return fail(Errorf("%w: backup %s: the file changed while it was archived", ErrStateChanged, f.Name));
      m.Files.push_back({f.Name, f.Engine, f.Schema, w.size, digest::Hex(d.sum)});
    }
    auto text = EncodeManifest(m);
    if (!text) return fail(Errorf("backup manifest: %w", text.error()));
    if (Error e = zip.Create(kManifestName, Method::Deflate)) return fail(Errorf("backup manifest: %w", e));
    if (Error e = zip.Write(*text)) return fail(Errorf("backup manifest: %w", e));
    return zip.Close();
  }();
  if (Error cerr = root->Close()) err = Join({err, cerr});
  return err;
}

// ---------------------------------------------------------------------------
// Restoring

Error Restore(const Context& ctx, const std::string& dir, ReaderAt& archive, std::int64_t size) {
  auto zip = ZipReader::Open(archive, size);
  if (!zip) return Errorf("%w: backup archive: %w", ErrCorruptData, zip.error());

  auto mr = zip->OpenEntry(kManifestName);
  if (!mr) return Errorf("%w: backup without a manifest: %w", ErrCorruptData, mr.error());
  auto text = ReadAll(**mr, kMaxManifest);
  if (!text) return Errorf("%w: backup manifest: %w", ErrCorruptData, text.error());
  auto manifest = DecodeManifest(*text);
  if (!manifest) return Errorf("%w: backup manifest: %w", ErrCorruptData, manifest.error());
  if (manifest->Format != kFormat)
    return Errorf("%w: backup format %d, this binary reads %d", ErrInvalidRequest, manifest->Format, kFormat);

  // The target as the system reads its name, resolved once: the check,
  // the writes, the lock and the clean-up all work in this one directory (a
  // lexical clean of "link/.." would be another). Messages name it as given.
  auto resolved = files::ResolveToMake(dir);
  if (!resolved) return Errorf("restore into %s: %w", dir, resolved.error());
  const std::string& root = *resolved;
  // Claim the target: it must be empty or absent.
  if (auto names = files::ReadNames(root)) {
    if (!names->empty()) return Errorf("%w: restore into %s, which is not empty", ErrInvalidRequest, dir);
  } else if (!Is(names.error(), files::ErrNotExist)) {
    return Errorf("restore into %s: %w", dir, names.error());
  }
  // The target's name durable before anything goes in, whoever made it.
  if (Error err = files::MkdirAllDurable(root, 0750)) return err;

  std::set<std::string> dirs;  // folders made below root
  Error err;
  for (const ManifestFile& f : manifest->Files) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    if ((err = RestoreFile(*zip, root, f, dirs))) break;
  }
  if (!err) {
    // A store's directory has its LOCK: made as the store's own open makes
    // it, so the directory is a store before anything opens it.
    auto lock = dirlock::Hold(root);
    err = lock ? lock->Close() : lock.error();
  }
  if (!err) {
    // Make the new names durable: every folder made or filled below the
    // target, deepest first, then the target itself.
    std::vector<std::string> order(dirs.begin(), dirs.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    order.push_back(root);
    for (const std::string& d : order)
      if ((err = files::SyncDir(d))) break;
  }
  if (!err) return {};
  return Join({err, files::RemoveContents(root)});
}

}  // namespace quernhold::backup
