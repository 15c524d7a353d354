#include "quernhold/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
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
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/files/root.h"
#include "quernhold/json/json.h"
#include "quernhold/store_errors.h"

namespace quernhold::backup {
namespace {

namespace digest = internal::digest;
namespace files = internal::files;

constexpr std::string_view kManifestName = "manifest.json";
// A manifest lists a handful of files; anything near this is not one.
constexpr std::size_t kMaxManifest = 64u << 20;
constexpr std::size_t kCopyBuffer = 256u << 10;

// SHA-256 of a file on a thread of its own, a few buffers behind the reader,
// so that a file goes into the archive at the pace of reading, checksumming
// and writing it rather than that plus hashing.
class HashBehind {
 public:
  static constexpr std::size_t kSlots = 4;

  HashBehind() {
    for (std::string& b : buf_) b.resize(kCopyBuffer);
  }
  ~HashBehind() {
    {
      std::lock_guard g(mu_);
      end_ = true;
    }
    moved_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  Error Start() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      return Errorf("backup: start a thread to hash: %s", e.what());
    }
    return {};
  }
  // The buffer to read the next piece into, once the hasher is done with it.
  std::span<char> Next() {
    std::unique_lock g(mu_);
    moved_.wait(g, [&] { return produced_ - hashed_ < kSlots; });
    std::string& b = buf_[produced_ % kSlots];
    return {b.data(), b.size()};
  }
  // The piece read into the buffer Next gave, n bytes, is to be hashed; it
  // stays readable until Next gives its buffer again.
  std::string_view Filled(std::size_t n) {
    std::string_view piece;
    {
      std::lock_guard g(mu_);
      const std::size_t slot = produced_ % kSlots;
      len_[slot] = n;
      piece = std::string_view(buf_[slot].data(), n);
      ++produced_;
    }
    moved_.notify_all();
    return piece;
  }
  // The sum of the pieces since the last Sum, once all are hashed.
  std::string Sum() {
    std::unique_lock g(mu_);
    moved_.wait(g, [&] { return hashed_ == produced_; });
    std::string sum = sha_.Sum();
    sha_ = digest::SHA256();
    return sum;
  }

 private:
  void Run() {
    std::unique_lock g(mu_);
    for (;;) {
      moved_.wait(g, [&] { return end_ || hashed_ < produced_; });
      if (hashed_ == produced_) return;
      const std::size_t slot = hashed_ % kSlots;
      const std::string_view piece(buf_[slot].data(), len_[slot]);
      g.unlock();
      sha_.Write(piece);
      g.lock();
      ++hashed_;
      moved_.notify_all();
    }
  }

  std::array<std::string, kSlots> buf_;
  std::array<std::size_t, kSlots> len_{};
  std::mutex mu_;
  std::condition_variable moved_;
  std::uint64_t produced_ = 0, hashed_ = 0;  // guarded by mu_
  bool end_ = false;                         // guarded by mu_
  digest::SHA256 sha_;  // the hasher's while pieces wait, else Sum's
  std::thread thread_;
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
    HashBehind hash;
    if (Error e = hash.Start()) return fail(e);
    Manifest m{kFormat, created, {}};
    m.Files.reserve(snapshot.size());
    for (const SnapshotFile& f : snapshot) {
      auto in = root->OpenFile(f.Name);
      if (!in) return fail(Errorf("backup %s: %w", f.Name, in.error()));
      if (Error e = zip.Create(f.Name, f.Stored ? Method::Store : Method::Deflate))
        return fail(Errorf("backup %s: %w", f.Name, e));
      std::int64_t size = 0;
      for (;;) {
        auto n = files::ReadSome(in->fd(), hash.Next(), f.Name);
        if (!n) return fail(Errorf("backup %s: %w", f.Name, n.error()));
        if (*n == 0) break;
        const std::string_view chunk = hash.Filled(*n);
        if (Error e = zip.Write(chunk)) return fail(Errorf("backup %s: %w", f.Name, e));
        size += static_cast<std::int64_t>(*n);
      }
      if (Error e = in->Close()) return fail(Errorf("backup %s: %w", f.Name, e));
      m.Files.push_back({f.Name, f.Engine, f.Schema, size, digest::Hex(hash.Sum())});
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

  // Claim the target: it must be empty or absent.
  bool made = false;
  if (auto names = files::ReadNames(dir)) {
    if (!names->empty()) return Errorf("%w: restore into %s, which is not empty", ErrInvalidRequest, dir);
  } else if (Is(names.error(), files::ErrNotExist)) {
    made = true;
  } else {
    return Errorf("restore into %s: %w", dir, names.error());
  }
  const std::string root = files::Clean(dir);
  // The folders about to be made, deepest first: the target and each absent
  // parent above it. Each new name is durable only once its parent is synced.
  std::vector<std::string> made_above;
  if (made) {
    for (std::string d = root;;) {
      struct stat st;
      if (::lstat(d.c_str(), &st) == 0 || errno != ENOENT) break;
      made_above.push_back(d);
      const std::string up = files::Dir(d);
      if (up == d) break;
      d = up;
    }
  }
  if (Error err = files::MkdirAll(dir, 0750)) return err;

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
    // Make the new names durable: every folder made or filled below the
    // target, deepest first, then the target itself, every folder made above
    // it, and the parent of the highest folder made.
    std::vector<std::string> order(dirs.begin(), dirs.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    order.push_back(root);
    if (!made_above.empty()) {
      order.insert(order.end(), made_above.begin() + 1, made_above.end());
      order.push_back(files::Dir(made_above.back()));
    }
    for (const std::string& d : order)
      if ((err = files::SyncDir(d))) break;
  }
  if (!err) return {};
  return Join({err, files::RemoveContents(dir)});
}

}  // namespace quernhold::backup
