/*
 * Exercises the backup round trip end to end: WriteSnapshot writes a snapshot folder into an
 * in-memory archive, ZipReader and DecodeManifest inspect what was written, and Restore (through
 * RestoreBytes or a custom ReaderAt) rebuilds it in a temporary folder. Hand-built archives from
 * Archive and ManifestOf feed Restore corrupt or hostile inputs. Custom sinks (FailingWriter,
 * ChangingWriter) and sources (CancelAtFirstEntry) push failures into a precise moment of a run.
 * The fsync override records which folders are synced, and in what order, while sync_watch::on is
 * set.
 */
#include "quernhold/backup/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/backup/zip.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/store_errors.h"

// The folders this process syncs while a test watches: fsync is taken over
// for the binary and passes every call on to the system.
namespace sync_watch {
// Read on every fsync in the process, so it is atomic; only the sync-order test turns it on, and
// only around one Restore call.
std::atomic<bool> on{false};
std::mutex mu;
// Full paths as /proc reports them, in call order; guarded by mu because fsync may be called from
// any thread.
std::vector<std::string> dirs;
}  // namespace sync_watch

// Defined in the test binary, this fsync takes the place of the C library's for calls made inside
// the process, so every sync the backup code makes passes through it.
extern "C" int fsync(int fd) {
  if (sync_watch::on.load()) {
    struct stat st{};
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not end the text with a NUL, so the path is copied with the length it returns.
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && n > 0) {
      std::lock_guard lock(sync_watch::mu);
      sync_watch::dirs.emplace_back(path, static_cast<std::size_t>(n));
    }
  }
  // Goes straight to the system call: calling fsync by name here would call this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quernhold::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using internal::testutil::TempDir;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Paths relative to dir, folders included, sorted so that tests can compare them with ElementsAre;
// it throws when dir does not exist.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A SQLite file with a history table of `schema` rows and a table of rows.
void MakeSQLite(const std::string& path, int schema, int rows) {
  // The migrations table's row count stands for the schema version; all of t's rows go in one
  // transaction to keep the setup fast.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "create table _quernhold_migrations(id integer primary key);"
                    "create table t(id integer primary key, v text);";
  for (int i = 0; i < schema; ++i) sql += "insert into _quernhold_migrations default values;";
  sql += "begin;";
  for (int i = 0; i < rows; ++i) sql += "insert into t(v) values('row " + std::to_string(i) + "');";
  sql += "commit;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// integrity_check's answer and every row of t, in order.
std::pair<std::string, std::vector<std::string>> ReadSQLite(const std::string& path) {
  // Opened read-only, so checking a restored file never changes its bytes; a healthy file's
  // integrity_check answers with the one row "ok".
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::pair<std::string, std::vector<std::string>> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "pragma integrity_check", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.first += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "select id || ':' || v from t order by id", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.second.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string Sha256Hex(std::string_view data) { return internal::digest::Hex(internal::digest::Sum(data)); }

// Restores from bytes held in memory; the default context never ends.
Error RestoreBytes(const std::string& dir, std::string_view archive, const Context& ctx = {}) {
  ViewReaderAt src(archive);
  return Restore(ctx, dir, src, static_cast<std::int64_t>(archive.size()));
}

TEST(Backup, WritesAndRestoresSQLiteFiles) {
  TempDir snap, target;
  MakeSQLite(snap.Join("kv.db"), 1, 500);
  fs::create_directories(snap.Join("sql"));
  MakeSQLite(snap.Join("sql/app.db"), 3, 20);
  MakeSQLite(snap.Join("jobs.db"), 1, 50);
  const std::vector<SnapshotFile> files = {
      {"kv.db", "kv", 1, false}, {"jobs.db", "jobs", 1, false}, {"sql/app.db", "sql", 3, true}};
  StringWriter w;
  // Three real SQLite files, one in a subfolder and stored rather than deflated, so that both ZIP
  // methods and a nested path go through the round trip.
  ASSERT_FALSE(WriteSnapshot({}, snap.path(), files, w, Time::Unix(1700000000, 5)));

  ViewReaderAt src(w.out);
  auto zip = ZipReader::Open(src, static_cast<std::int64_t>(w.out.size()));
  ASSERT_TRUE(zip) << zip.error().Text();
  std::vector<std::pair<std::string, int>> entries;
  for (const auto& e : zip->entries()) entries.emplace_back(e.name, e.method);
  // The ZIP method numbers 8 (deflate) and 0 (store) follow each file's Stored flag, in the list's
  // order, and the manifest comes last.
  EXPECT_THAT(entries, ElementsAre(std::pair<std::string, int>{"kv.db", 8}, std::pair<std::string, int>{"jobs.db", 8},
                                   std::pair<std::string, int>{"sql/app.db", 0},
                                   std::pair<std::string, int>{"manifest.json", 8}));

  auto mr = zip->OpenEntry("manifest.json");
  auto m = DecodeManifest(*ReadAll(**mr, 1 << 20));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->Created, Time::Unix(1700000000, 5));
  ASSERT_EQ(m->Files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string bytes = ReadFile(snap.Join(files[i].Name));
    // Size and digest are compared with the source file's bytes read independently, not with
    // anything the writer reported.
    EXPECT_EQ(m->Files[i], (ManifestFile{files[i].Name, files[i].Engine, files[i].Schema,
                                         static_cast<std::int64_t>(bytes.size()), Sha256Hex(bytes)}));
  }

  const std::string dir = target.Join("restored/store");
  // The target and its parent do not exist yet, so Restore has to make both.
  ASSERT_FALSE(RestoreBytes(dir, w.out));
  // The manifest's files, and the LOCK that makes the directory a store.
  EXPECT_THAT(Listing(dir), ElementsAre("LOCK", "jobs.db", "kv.db", "sql", "sql/app.db"));
  EXPECT_EQ(ReadFile(dir + "/LOCK"), "");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The umask is read by setting it and putting it back; the folder is made with 0750, from which
  // the process's umask removes bits.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~[] { mode_t u = ::umask(0); ::umask(u); return u; }());
  ASSERT_EQ(::stat((dir + "/kv.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& f : files) {
    auto [check, rows] = ReadSQLite(dir + "/" + f.Name);
    EXPECT_EQ(check, "ok") << f.Name;
    EXPECT_EQ(rows, ReadSQLite(snap.Join(f.Name)).second) << f.Name;
    EXPECT_EQ(ReadFile(dir + "/" + f.Name), ReadFile(snap.Join(f.Name)));
  }
}

TEST(Backup, ManifestText) {
  TempDir snap;
  WriteFile(snap.Join("a"), "hello");
  StringWriter w;
  // Half a second past a whole second, so the manifest's time shows a fraction with its trailing
  // zeros dropped.
  ASSERT_FALSE(WriteSnapshot({}, snap.path(), {{"a", "kv", 2, false}}, w, Time::Unix(1700000000, 500000000)));
  ViewReaderAt src(w.out);
  auto zip = ZipReader::Open(src, static_cast<std::int64_t>(w.out.size()));
  // The exact bytes EncodeManifest writes: two-space indentation, fields in a fixed order and a
  // final line break; the digest is that of the five bytes written to "a".
  EXPECT_EQ(*ReadAll(**zip->OpenEntry("manifest.json"), 1 << 20),
            "{\n"
            "  \"format\": 1,\n"
            "  \"created\": \"2023-11-14T22:13:20.5Z\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"engine\": \"kv\",\n"
            "      \"schema\": 2,\n"
            "      \"size\": 5,\n"
            "      \"sha256\": \"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // No files: null, and a time without a fraction has none.
  StringWriter empty;
  // An empty list still makes a valid archive whose only entry is the manifest.
  ASSERT_FALSE(WriteSnapshot({}, snap.path(), {}, empty, Time::Unix(1700000000, 0)));
  ViewReaderAt src2(empty.out);
  auto zip2 = ZipReader::Open(src2, static_cast<std::int64_t>(empty.out.size()));
  ASSERT_EQ(zip2->entries().size(), 1u);
  EXPECT_EQ(*ReadAll(**zip2->OpenEntry("manifest.json"), 1 << 20),
            "{\n  \"format\": 1,\n  \"created\": \"2023-11-14T22:13:20Z\",\n  \"files\": null\n}\n");

  // Restoring it makes a store's directory that holds nothing but its LOCK.
  TempDir target;
  // Even an archive with no files yields a store folder, since Restore always adds the LOCK.
  ASSERT_FALSE(RestoreBytes(target.Join("new"), empty.out));
  EXPECT_TRUE(fs::is_directory(target.Join("new")));
  EXPECT_THAT(Listing(target.Join("new")), ElementsAre("LOCK"));
}

TEST(Backup, DecodesManifestLeniently) {
  // Keys match without regard to case ("FORMAT", "Created", "NAME"), unknown keys are skipped, and
  // a null element of files gives a zero ManifestFile.
  auto m = DecodeManifest(R"({"FORMAT": 1, "format": 1, "extra": [1], "Created": "2024-02-29T12:00:00+02:00",
                              "files": [{"NAME": "a", "size": 3, "sha256": "x", "other": {}}, null]})");
  ASSERT_TRUE(m) << m.error().Text();
  // The +02:00 offset is normalised: 12:00 there is 10:00 in UTC.
  EXPECT_EQ(m->Created, Time::Date(2024, 2, 29, 10, 0, 0, 0));
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0], (ManifestFile{"a", "", 0, 3, "x"}));
  EXPECT_EQ(m->Files[1], ManifestFile{});
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {R"({"format": "1"})", "json: cannot unmarshal string into Go struct field Manifest.format of type int64"},
      {R"({"files": {}})", "json: cannot unmarshal object into Go struct field Manifest.files of type []backup.ManifestFile"},
      {R"({"files": [5]})", "json: cannot unmarshal number into Go struct field Manifest.files of type backup.ManifestFile"},
      {R"({"files": [{"size": 1.5}]})",
       "json: cannot unmarshal number 1.5 into Go struct field Manifest.files.size of type int64"},
      {"[]", "json: cannot unmarshal array into Go value of type backup.Manifest"},
      {"7", "json: cannot unmarshal number into Go value of type backup.Manifest"},
      {R"({"created": "2023-02-29T00:00:00Z"})", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {R"({"created": "2023-02-01T00:00:00,5Z"})",
       "parsing time \"2023-02-01T00:00:00,5Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \",\" as \".\""},
      {R"({"created": 5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {"{", nullptr},
  };
  for (const Bad& b : bad) {
    auto m = DecodeManifest(b.text);
    ASSERT_FALSE(m) << b.text;
    // A null err only requires the decode to fail; the text of an unfinished object's error is
    // left unchecked.
    if (b.err) {
      EXPECT_EQ(m.error().Text(), b.err);
    }
  }

  // The first value is the manifest; what follows it is never looked at.
  for (const char* text :
       {"{\"format\": 1}\n", "{\"format\": 1} trailing bytes", "  {\"format\": 1}{\"format\": 2}"}) {
    // The trailing bytes include a second complete object; it is skipped, so Format stays 1 rather
    // than 2.
    auto first = DecodeManifest(text);
    ASSERT_TRUE(first) << text << ": " << first.error().Text();
    EXPECT_EQ(first->Format, 1) << text;
  }
  // No value at all: the end of the stream.
  for (const char* text : {"", " \n\t"}) {
    // Empty or whitespace-only input reports ErrEOF itself, not a parse error; Restore relies on
    // this for a manifest of blanks.
    auto none = DecodeManifest(text);
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), ErrEOF));
    EXPECT_EQ(none.error().Text(), "EOF");
  }
}

TEST(Backup, WriteSnapshotRefusals) {
  TempDir snap, outside;
  WriteFile(outside.Join("secret"), "secret");
  WriteFile(snap.Join("ok"), "ok");
  // A link to a file outside the snapshot folder; the Root handle must refuse it even though its
  // name looks local.
  ASSERT_EQ(::symlink(outside.Join("secret").c_str(), snap.Join("link").c_str()), 0);
  // A relative link whose target stays inside the folder, used below to show that such links are
  // followed.
  ASSERT_EQ(::symlink("ok", snap.Join("inner").c_str()), 0);

  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"link", "backup link: openat link: path escapes from parent"},
      {"../" + fs::path(outside.path()).filename().string() + "/secret", "path escapes from parent"},
      {"/etc/passwd", "path escapes from parent"},
      {"missing", "backup missing: openat missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    // "ok" comes first in each list, so the refusal must arrive after an entry has already been
    // written into the archive.
    Error err = WriteSnapshot({}, snap.path(), {{"ok", "kv", 1, false}, {c.name, "kv", 1, false}}, w, Time());
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.name;
  }
  // A link that stays inside the folder is followed.
  StringWriter w;
  EXPECT_FALSE(WriteSnapshot({}, snap.path(), {{"inner", "kv", 1, false}}, w, Time()));

  // Fails while opening the root, before any ZIP byte is written; the "backup: " prefix comes from
  // WriteSnapshot's own wrapping.
  Error err = WriteSnapshot({}, snap.Join("nope"), {}, w, Time());
  EXPECT_THAT(err.Text(), HasSubstr("backup: open "));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call: WriteSnapshot checks the context once at entry, so the sink
  // receives nothing at all.
  cancel();
  StringWriter none;
  EXPECT_TRUE(Is(WriteSnapshot(ctx, snap.path(), {{"ok", "kv", 1, false}}, none, Time()), ctx.Err()));
  EXPECT_TRUE(none.out.empty());
}

// A writer that fails after n bytes.
class FailingWriter final : public Writer {
 public:
  // n is the number of bytes the sink accepts before its first refusal.
  explicit FailingWriter(std::size_t n) : left_(n) {}
  Error Write(std::string_view data) override {
    // All or nothing: a write larger than what is left fails whole and consumes nothing, so every
    // later write fails as well.
    if (data.size() > left_) return err;
    left_ -= data.size();
    return {};
  }
  Error err = Error::New("socket closed");

 private:
  std::size_t left_;
};

TEST(Backup, WriteSnapshotReportsTheSinkError) {
  TempDir snap;
  WriteFile(snap.Join("a"), std::string(100000, 'x'));
  FailingWriter w(10);
  // The archive's first write into the sink goes past 10 bytes; the stored method keeps the file's
  // bytes uncompressed.
  Error err = WriteSnapshot({}, snap.path(), {{"a", "kv", 1, true}}, w, Time());
  EXPECT_TRUE(Is(err, w.err));
  // One message, not two: the zip writer's close repeats the sink's error, and fail() does not
  // join an error that Is already matches.
  EXPECT_EQ(err.Text(), "backup a: socket closed");
}

// More files than hashing threads, of sizes around the read buffer: each
// manifest entry is its own file's size and digest, in the list's order, and
// the archive restores to the same bytes.
TEST(Backup, ManifestDigestsOfManyFilesHashedSideBySide) {
  TempDir snap, target;
  constexpr std::size_t kBuf = 256u << 10;
  // Sizes from zero up to past four read buffers, with values on both sides of each boundary;
  // eleven files for at most four hashing threads, so each thread hashes several.
  const std::size_t sizes[] = {0, 1, kBuf - 1, kBuf, kBuf + 1, 3 * kBuf + 17, 5, 100000, 2 * kBuf, 64, 4 * kBuf + 1};
  std::vector<SnapshotFile> files;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string name = "blobs/objects/0/" + std::to_string(i);
    contents.push_back(internal::testutil::RandomBytes(sizes[i], static_cast<unsigned>(i)));
    WriteFile(snap.Join(name), contents.back());
    // Every other file stored rather than deflated, so the digests are checked under both methods.
    files.push_back({name, "blobs", 2, i % 2 == 0});
  }
  StringWriter w;
  ASSERT_FALSE(WriteSnapshot({}, snap.path(), files, w, Time::Unix(1, 0)));

  ViewReaderAt src(w.out);
  auto zip = ZipReader::Open(src, static_cast<std::int64_t>(w.out.size()));
  ASSERT_TRUE(zip) << zip.error().Text();
  auto m = DecodeManifest(*ReadAll(**zip->OpenEntry("manifest.json"), 1 << 20));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Files.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(m->Files[i], (ManifestFile{files[i].Name, "blobs", 2, static_cast<std::int64_t>(sizes[i]),
                                         Sha256Hex(contents[i])}))
        << i;

  const std::string dir = target.Join("restored");
  ASSERT_FALSE(RestoreBytes(dir, w.out));
  // The restore checks every size and SHA-256 again, so identical bytes here also confirm that the
  // manifest's entries line up with their files.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ReadFile(dir + "/" + files[i].Name), contents[i]) << i;
}

// A sink that changes the snapshot's file as its entry begins, while the
// file is open for the archive and its bytes are not yet read.
class ChangingWriter final : public Writer {
 public:
  explicit ChangingWriter(std::function<void()> change) : change_(std::move(change)) {}
  Error Write(std::string_view data) override {
    // Runs the change only once, on the first write, which happens after the file is opened and
    // before its bytes are read.
    if (change_) std::exchange(change_, nullptr)();
    out.append(data);
    return {};
  }
  std::string out;

 private:
  std::function<void()> change_;
};

// A file that changes while it is archived (an engine writing into the
// snapshot) would give a manifest that describes other bytes than the
// archive holds: the backup fails instead.
TEST(Backup, AFileThatChangesWhileArchivedFailsTheBackup) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << "more"; }},
      {"rewritten in place",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Same size, different bytes: the size alone cannot reveal this change.
         ASSERT_EQ(::pwrite(fd, "XXXX", 4, 10), 4);
         // Leaves the access time alone and moves the modification time far away, so the change
         // shows in the before/after comparison even on a clock too coarse to tick during the
         // test.
         const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ASSERT_EQ(::futimens(fd, later), 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir snap;
    WriteFile(snap.Join("kv.db"), std::string(600000, 'k'));
    ChangingWriter w([&] { c.change(snap.Join("kv.db")); });
    // 600000 bytes fit in a single 1 MiB read, so the writer reads the file only after the change
    // has been made.
    Error err = WriteSnapshot({}, snap.path(), {{"kv.db", "kv", 1, false}}, w, Time());
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrStateChanged));
    EXPECT_EQ(err.Text(), "state changed: backup kv.db: the file changed while it was archived");
  }
}

// An archive built entry by entry, with a manifest of the caller's text.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view manifest) {
  StringWriter w;
  ZipWriter z(w);
  for (const auto& [name, data] : entries) {
    // Entries are stored uncompressed, so their bytes appear verbatim in the archive and a test
    // can edit them in place.
    EXPECT_FALSE(z.Create(name, Method::Store));
    EXPECT_FALSE(z.Write(data));
  }
  // An empty text writes no manifest entry at all; a manifest that exists but is blank has to be
  // given as white space.
  if (!manifest.empty()) {
    EXPECT_FALSE(z.Create("manifest.json", Method::Deflate));
    EXPECT_FALSE(z.Write(manifest));
  }
  EXPECT_FALSE(z.Close());
  return w.out;
}

// Encodes at time zero; format may be set to something other than 1 to test a version mismatch.
std::string ManifestOf(const std::vector<ManifestFile>& files, std::int64_t format = 1) {
  return *EncodeManifest({format, Time::Unix(0, 0), files});
}

TEST(Backup, RestoreRefusals) {
  const std::string kv = "kv bytes", jobs = "jobs bytes";
  const ManifestFile fkv{"kv.db", "kv", 1, 8, Sha256Hex(kv)}, fjobs{"jobs.db", "jobs", 1, 10, Sha256Hex(jobs)};
  const std::string good = Archive({{"kv.db", kv}, {"jobs.db", jobs}}, ManifestOf({fkv, fjobs}));

  // kv.db's bytes changed in place: the CRC-32 no longer matches.
  std::string bad_crc = good;
  // The first occurrence of "kv bytes" is kv.db's stored data, since the header holds the name
  // "kv.db"; one capital letter keeps the length but no longer fits the CRC-32 in the headers.
  bad_crc[bad_crc.find(kv)] = 'K';

  // fkv with only its name changed, so that name checks fail before the size or digest is ever
  // looked at.
  auto named = [&](std::string name) {
    ManifestFile f = fkv;
    f.Name = std::move(name);
    return f;
  };
  struct Case {
    std::string label;
    std::string archive;
    Error is;
    std::string want;
  } cases[] = {
      {"not a zip", "not a zip archive at all, just text", ErrCorruptData, "corrupt data: backup archive: zip: "},
      {"no manifest", Archive({{"kv.db", kv}}, ""), ErrCorruptData,
       "corrupt data: backup without a manifest: open manifest.json: file does not exist"},
      {"manifest not JSON", Archive({}, "{"), ErrCorruptData, "corrupt data: backup manifest: "},
      {"manifest of white space", Archive({}, " \n"), ErrCorruptData, "corrupt data: backup manifest: EOF"},
      {"format 2", Archive({}, ManifestOf({}, 2)), ErrInvalidRequest,
       "invalid request: backup format 2, this binary reads 1"},
      {"outside", Archive({{"kv.db", kv}}, ManifestOf({fkv, named("../x")})), ErrCorruptData,
       "corrupt data: backup names \"../x\" outside the store"},
      {"absolute", Archive({}, ManifestOf({named("/x")})), ErrCorruptData, "outside the store"},
      {"dot", Archive({}, ManifestOf({named("a/..")})), ErrCorruptData, "outside the store"},
      {"empty name", Archive({}, ManifestOf({named("")})), ErrCorruptData, "outside the store"},
      {"missing entry", Archive({{"kv.db", kv}}, ManifestOf({fkv, fjobs})), ErrCorruptData,
       "corrupt data: backup lacks jobs.db: open jobs.db: file does not exist"},
      {"same length, CRC matching", Archive({{"kv.db", "KV bytes"}, {"jobs.db", jobs}}, ManifestOf({fkv, fjobs})),
       ErrCorruptData, "corrupt data: kv.db does not match its manifest"},
      {"same length, CRC left", bad_crc, ErrChecksum, "restore kv.db: zip: checksum error"},
      {"longer than the manifest", Archive({{"jobs.db", jobs}, {"kv.db", kv + kv}}, ManifestOf({fjobs, fkv})),
       ErrCorruptData, "corrupt data: kv.db does not match its manifest"},
      {"second file bad", Archive({{"kv.db", kv}, {"jobs.db", "JOBS bytes"}}, ManifestOf({fkv, fjobs})),
       ErrCorruptData, "corrupt data: jobs.db does not match its manifest"},
      {"file where a folder goes", Archive({{"kv.db", kv}, {"kv.db/x", kv}}, ManifestOf({fkv, named("kv.db/x")})), Error(),
       "restore kv.db/x: mkdir"},
      // Names only a running store makes: its lock, its server's record and
      // socket. A restored SERVE would send commands to another directory's
      // server.
      {"the lock", Archive({{"kv.db", kv}, {"LOCK", kv}}, ManifestOf({fkv, named("LOCK")})), ErrCorruptData,
       "corrupt data: backup names \"LOCK\", which only a running store makes"},
      {"the lock, written another way", Archive({}, ManifestOf({named("./LOCK")})), ErrCorruptData,
       "which only a running store makes"},
      {"the server's record", Archive({{"server/SERVE", kv}}, ManifestOf({named("server/SERVE")})), ErrCorruptData,
       "corrupt data: backup names \"server/SERVE\", which only a running store makes"},
      {"the server folder as a file", Archive({}, ManifestOf({named("server")})), ErrCorruptData,
       "which only a running store makes"},
      {"below the server folder", Archive({}, ManifestOf({named("server/x/quernhold.sock")})), ErrCorruptData,
       "which only a running store makes"},
  };
  for (const auto& c : cases) {
    TempDir target;
    Error err = RestoreBytes(target.path(), c.archive);
    ASSERT_TRUE(err) << c.label;
    // A default Error marks a case with no sentinel error to test, as for the mkdir failure, which
    // comes from the operating system.
    if (c.is) {
      EXPECT_TRUE(Is(err, c.is)) << c.label << ": " << err.Text();
    }
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.label;
    // Every refusal leaves the target empty: early ones before anything is written, later ones
    // once Restore has emptied it again; "file where a folder goes" has already restored kv.db
    // when it fails.
    EXPECT_TRUE(Listing(target.path()).empty()) << c.label;
  }
  // The good archive restores, also when its manifest text has bytes after
  // the JSON value.
  TempDir target;
  ASSERT_FALSE(RestoreBytes(target.path(), good));
  EXPECT_EQ(ReadFile(target.Join("kv.db")), kv);
  TempDir trailing;
  // A manifest with "junk" after its JSON still decodes, because only the first value is read.
  ASSERT_FALSE(RestoreBytes(trailing.path(), Archive({{"kv.db", kv}}, ManifestOf({fkv}) + "junk")));
  EXPECT_EQ(ReadFile(trailing.Join("kv.db")), kv);
}

TEST(Backup, RestoreClaimsOnlyAnEmptyDirectory) {
  const std::string kv = "kv bytes";
  const std::string archive =
      Archive({{"kv.db", kv}, {"extra", "never read"}}, ManifestOf({{"kv.db", "kv", 1, 8, Sha256Hex(kv)}}));
  TempDir target;
  // A hidden file is enough to make the folder count as not empty.
  WriteFile(target.Join(".hidden"), "x");
  Error err = RestoreBytes(target.path(), archive);
  EXPECT_TRUE(Is(err, ErrInvalidRequest));
  EXPECT_EQ(err.Text(), "invalid request: restore into " + target.path() + ", which is not empty");
  EXPECT_THAT(Listing(target.path()), ElementsAre(".hidden"));

  WriteFile(target.Join("file"), "x");
  // A regular file as the target: ReadNames fails with an error other than not-exists, and that
  // error is passed up under "restore into".
  err = RestoreBytes(target.Join("file"), archive);
  EXPECT_THAT(err.Text(), HasSubstr("restore into " + target.Join("file") + ": "));

  // An ended context stops before the first file and leaves the folder empty.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The target is made durable before the loop checks the context, so "new" exists afterwards,
  // empty.
  err = RestoreBytes(target.Join("new"), archive, ctx);
  EXPECT_TRUE(Is(err, ctx.Err()));
  EXPECT_TRUE(Listing(target.Join("new")).empty());

  // Entries the manifest does not name are left out.
  ASSERT_FALSE(RestoreBytes(target.Join("ok"), archive));
  EXPECT_THAT(Listing(target.Join("ok")), ElementsAre("LOCK", "kv.db"));
}

// A target named through a link and "..": the one the system names is
// checked, written and locked; a folder where a lexical clean points is
// left as it was, whatever it holds.
TEST(Backup, RestoreWritesIntoTheDirectoryTheSystemNames) {
  const std::string kv = "kv bytes";
  const std::string archive = Archive({{"kv.db", kv}}, ManifestOf({{"kv.db", "kv", 1, 8, Sha256Hex(kv)}}));
  TempDir tmp;
  fs::create_directories(tmp.Join("real/sub"));
  fs::create_directories(tmp.Join("Y"));
  WriteFile(tmp.Join("Y/kv.db"), "another store's");
  ASSERT_EQ(::symlink(tmp.Join("real/sub").c_str(), tmp.Join("link").c_str()), 0);
  // The system resolves link/../Y to real/Y; a textual clean of the path would give tmp/Y, which
  // already holds a file and would have been refused as not empty.
  ASSERT_FALSE(RestoreBytes(tmp.Join("link") + "/../Y", archive));
  EXPECT_THAT(Listing(tmp.Join("real/Y")), ElementsAre("LOCK", "kv.db"));
  EXPECT_EQ(ReadFile(tmp.Join("real/Y/kv.db")), kv);
  // The folder a lexical clean points to keeps its own single file, unchanged.
  EXPECT_THAT(Listing(tmp.Join("Y")), ElementsAre("kv.db"));
  EXPECT_EQ(ReadFile(tmp.Join("Y/kv.db")), "another store's");
}

// An archive source that ends a context as the restore reads the first
// entry's local header (at the archive's start), so that the context ends
// while the first file is restored.
class CancelAtFirstEntry final : public ReaderAt {
 public:
  CancelAtFirstEntry(std::string_view data, Canceler cancel) : src_(data), cancel_(std::move(cancel)) {}
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) override {
    // A 30-byte read at offset zero is the fixed part of the first entry's ZIP local header, read
    // as that entry is opened.
    if (off == 0 && buf.size() == 30) cancel_();
    return src_.ReadAt(buf, off);
  }

 private:
  ViewReaderAt src_;
  Canceler cancel_;
};

TEST(Backup, RestoreStopsBetweenFilesWhenTheContextEnds) {
  const std::string kv = "kv bytes", jobs = "jobs bytes";
  const std::string archive = Archive({{"kv.db", kv}, {"jobs.db", jobs}},
                                      ManifestOf({{"kv.db", "kv", 1, 8, Sha256Hex(kv)},
                                                  {"jobs.db", "jobs", 1, 10, Sha256Hex(jobs)}}));
  TempDir target;
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelAtFirstEntry src(archive, std::move(cancel));
  // The context is checked only between files, so kv.db is restored in full; the check before
  // jobs.db sees the cancel, and Restore empties the target.
  Error err = Restore(ctx, target.Join("new"), src, static_cast<std::int64_t>(archive.size()));
  EXPECT_TRUE(Is(err, ctx.Err())) << err.Text();
  EXPECT_TRUE(fs::is_directory(target.Join("new")));
  // The folder itself stays, created before any file, while its contents are removed.
  EXPECT_TRUE(Listing(target.Join("new")).empty()) << "the finished first file is removed again";
}

// A restore syncs every folder it made, deepest first, then the parent of
// the highest one, so that no new name is lost to a crash after success.
TEST(Backup, RestoreSyncsEveryFolderItMade) {
  const std::string kv = "kv bytes", app = "app bytes";
  const std::string archive = Archive({{"kv.db", kv}, {"sql/app.db", app}},
                                      ManifestOf({{"kv.db", "kv", 1, 8, Sha256Hex(kv)},
                                                  {"sql/app.db", "sql", 1, 9, Sha256Hex(app)}}));
  TempDir target;
  // Canonical, because the recorded sync paths come from /proc and are fully resolved.
  const std::string top = fs::canonical(target.path()).string();
  struct Case {
    std::string label;
    std::string dir;                 // below top
    std::vector<std::string> made;  // folders made before the restore, below top
    std::vector<std::string> want;   // synced, in order, below top ("..": top's parent)
  } cases[] = {
      // The deepest folder there first (whoever made it may not have synced
      // its name), then each folder made, from the top down, before the
      // files go in; the folders filled last, deepest first.
      {"parents missing", "r/x/y/store", {}, {"..", "", "r", "r/x", "r/x/y", "r/x/y/store/sql", "r/x/y/store"}},
      {"parent present", "p/store", {"p"}, {"", "p", "p/store/sql", "p/store"}},
      {"target present", "q/store", {"q/store"}, {"q", "q/store/sql", "q/store"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Folders made beforehand change which folders Restore has to create, and so which ones it
    // syncs while making the target durable.
    for (const auto& m : c.made) fs::create_directories(top + "/" + m);
    {
      std::lock_guard lock(sync_watch::mu);
      sync_watch::dirs.clear();
    }
    // Recording covers only the Restore call, so syncs made while the test sets up are not in the
    // list.
    sync_watch::on.store(true);
    Error err = RestoreBytes(top + "/" + c.dir, archive);
    sync_watch::on.store(false);
    ASSERT_FALSE(err) << err.Text();
    std::vector<std::string> want;
    for (const auto& w : c.want)
      want.push_back(w == ".." ? fs::path(top).parent_path().string() : w.empty() ? top : top + "/" + w);
    std::lock_guard lock(sync_watch::mu);
    EXPECT_EQ(sync_watch::dirs, want);
  }
}

}  // namespace
}  // namespace quernhold::backup
