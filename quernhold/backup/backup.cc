#include "quernhold/backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/json/json.h"
#include "quernhold/store_errors.h"

namespace quernhold::backup {
namespace {

namespace files = internal::files;
namespace json = internal::json;

constexpr std::string_view kManifestName = "manifest.json";
// A manifest lists a handful of files; anything near this is not one.
constexpr std::size_t kMaxManifest = 64u << 20;
constexpr std::size_t kCopyBuffer = 256u << 10;

const Error errPathEscapes = Error::New("path escapes from parent");

// ---------------------------------------------------------------------------
// SHA-256

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string HexSum() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), sum, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[sum[i] >> 4];
      out += kHex[sum[i] & 0xf];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

const Error errNoDigest = Error::New("SHA-256 unavailable");

// ---------------------------------------------------------------------------
// A directory handle through which no name reaches outside the directory.

class Root {
 public:
  static Result<Root> Open(const std::string& dir) {
    auto f = files::File::Open(dir, O_RDONLY | O_DIRECTORY);
    if (!f) return Fail(f.error());
    return Root(std::move(*f));
  }

  // The file `name` (slash-separated, relative) opened read-only. Symbolic
  // links are followed only while they stay beneath the directory.
  Result<files::File> OpenFile(std::string_view name) const {
    std::string n(name);
    if (n.find('\0') != std::string::npos) return Fail(files::PathError("openat", name, EINVAL));
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dir_.fd(), n.c_str(), &how, sizeof how);
      if (fd >= 0) return files::File(static_cast<int>(fd), n);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EXDEV) return Fail(Errorf("openat %s: %w", name, errPathEscapes));
      if (errno == ENOSYS || errno == EPERM) break;  // no openat2 here
      return Fail(files::PathError("openat", name, errno));
    }
    return OpenByParts(n);
  }

  Error Close() { return dir_.Close(); }

 private:
  explicit Root(files::File dir) : dir_(std::move(dir)) {}

  // Without openat2: one component at a time, refusing every symbolic link.
  Result<files::File> OpenByParts(const std::string& name) const {
    if (!files::IsLocal(name)) return Fail(Errorf("openat %s: %w", name, errPathEscapes));
    const std::string clean = files::Clean(name);
    files::File cur;
    int at = dir_.fd();
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = clean.find('/', start);
      const bool last = slash == std::string::npos;
      const std::string part = clean.substr(start, last ? std::string::npos : slash - start);
      const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
      int fd;
      do fd = ::openat(at, part.c_str(), flags);
      while (fd < 0 && errno == EINTR);
      if (fd < 0) return Fail(files::PathError("openat", name, errno));
      cur = files::File(fd, name);
      if (last) return cur;
      at = cur.fd();
      start = slash + 1;
    }
  }

  files::File dir_;
};

Result<std::size_t> ReadSome(int fd, std::span<char> buf, std::string_view name) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(files::PathError("read", name, errno));
  }
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PathError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The manifest's time form

std::string KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "bool";
    case json::Value::Kind::Number: return "number " + v.text();
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Array: return "array";
    case json::Value::Kind::Object: return "object";
  }
  return "value";
}

Error TypeError(const json::Value& v, std::string_view type, std::string_view field) {
  return Error::Typed(json::UnmarshalTypeError{KindName(v), std::string(type), std::string(field)},
                      Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", KindName(v), field, type));
}

// RFC 3339 as JSON holds a time: "2006-01-02T15:04:05.999999999Z07:00".
Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", s));
  };
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) {
    if (s.size() - i < n) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day) || !lit('T') ||
      !digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') || !digits(2, second))
    return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59)
    return bad();
  std::int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) nsec = nsec * 10 + (s[i] - '0');
      ++n, ++i;
    }
    if (n == 0) return bad();
    for (int k = n; k < 9; ++k) nsec *= 10;
  }
  std::int64_t offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  return Time::Date(year, month, day, hour, minute, second, nsec).Add(std::chrono::seconds(-offset));
}

Error DecodeFile(const json::Value& v, ManifestFile& f) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "backup.ManifestFile", "Manifest.files");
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

// Removes everything inside dir, keeping dir.
Error Empty(const std::string& dir) {
  std::vector<Error> errs;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return files::PathError("open", dir, ec.value());
  for (const auto& entry : it) {
    std::error_code rec;
    std::filesystem::remove_all(entry.path(), rec);
    if (rec) errs.push_back(files::PathError("unlinkat", entry.path().string(), rec.value()));
  }
  return Join(errs);
}

Error RestoreFile(const ZipReader& zip, const std::string& dir, const ManifestFile& f, std::set<std::string>& dirs,
                  std::string& buf) {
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
    Sha256 sum;
    if (!sum.ok()) return Errorf("restore %s: %w", name, errNoDigest);
    std::uint64_t written = 0;
    const auto limit = static_cast<std::uint64_t>(f.Size);
    for (;;) {
      auto n = (*in)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        if (Is(n.error(), ErrEOF)) break;
        return Errorf("restore %s: %w", name, n.error());
      }
      // Never write past what the manifest promises.
      if (*n > limit - written) return Errorf("%w: %s does not match its manifest", ErrCorruptData, name);
      const std::string_view chunk(buf.data(), *n);
      if (Error werr = WriteAll(out->fd(), chunk, partial)) return Errorf("restore %s: %w", name, werr);
      sum.Update(chunk);
      written += *n;
    }
    if (written != limit || sum.HexSum() != f.SHA256)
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
    return Fail(Error::Typed(json::UnmarshalTypeError{KindName(*doc), "backup.Manifest", ""},
                             Sprintf("json: cannot unmarshal %s into Go value of type backup.Manifest", KindName(*doc))));
  static constexpr std::string_view kFields[] = {"format", "created", "files"};
  auto fields = json::MatchFields(*doc, kFields);
  if (Error err = json::Decode(fields[0], m.Format, "Manifest.format")) return Fail(err);
  if (const json::Value* v = fields[1]; v && !v->is_null()) {
    if (!v->is_string()) return Fail(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    auto t = ParseRFC3339(v->text());
    if (!t) return Fail(t.error());
    m.Created = *t;
  }
  if (const json::Value* v = fields[2]; v && !v->is_null()) {
    if (!v->is_array()) return Fail(TypeError(*v, "[]backup.ManifestFile", "Manifest.files"));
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
  auto root = Root::Open(dir);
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
    std::string buf(kCopyBuffer, '\0');
    Manifest m{kFormat, created, {}};
    m.Files.reserve(snapshot.size());
    for (const SnapshotFile& f : snapshot) {
      auto in = root->OpenFile(f.Name);
      if (!in) return fail(Errorf("backup %s: %w", f.Name, in.error()));
      if (Error e = zip.Create(f.Name, f.Stored ? Method::Store : Method::Deflate))
        return fail(Errorf("backup %s: %w", f.Name, e));
      Sha256 sum;
      if (!sum.ok()) return fail(Errorf("backup %s: %w", f.Name, errNoDigest));
      std::int64_t size = 0;
      for (;;) {
        auto n = ReadSome(in->fd(), std::span<char>(buf.data(), buf.size()), f.Name);
        if (!n) return fail(Errorf("backup %s: %w", f.Name, n.error()));
        if (*n == 0) break;
        const std::string_view chunk(buf.data(), *n);
        if (Error e = zip.Write(chunk)) return fail(Errorf("backup %s: %w", f.Name, e));
        sum.Update(chunk);
        size += static_cast<std::int64_t>(*n);
      }
      if (Error e = in->Close()) return fail(Errorf("backup %s: %w", f.Name, e));
      m.Files.push_back({f.Name, f.Engine, f.Schema, size, sum.HexSum()});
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
  if (DIR* d = ::opendir(dir.c_str())) {
    bool empty = true;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        empty = false;
        break;
      }
    }
    const int rerr = errno;
    ::closedir(d);
    if (!empty) return Errorf("%w: restore into %s, which is not empty", ErrInvalidRequest, dir);
    if (rerr != 0) return Errorf("restore into %s: %w", dir, files::PathError("readdirent", dir, rerr));
  } else if (errno == ENOENT) {
    made = true;
  } else {
    return Errorf("restore into %s: %w", dir, files::PathError("open", dir, errno));
  }
  if (Error err = files::MkdirAll(dir, 0750)) return err;

  const std::string root = files::Clean(dir);
  std::set<std::string> dirs;  // folders made below root
  std::string buf(kCopyBuffer, '\0');
  Error err;
  for (const ManifestFile& f : manifest->Files) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    if ((err = RestoreFile(*zip, root, f, dirs, buf))) break;
  }
  if (!err) {
    // Make the new names durable: every folder made or filled, deepest
    // first, then the target itself and, when it was made, its parent.
    std::vector<std::string> order(dirs.begin(), dirs.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    order.push_back(root);
    if (made) order.push_back(files::Dir(root));
    for (const std::string& d : order)
      if ((err = files::SyncDir(d))) break;
  }
  if (!err) return {};
  return Join({err, Empty(dir)});
}

}  // namespace quernhold::backup
