/*
 * Tests the files package against the real file system: the lexical path helpers, resolving paths
 * as the system reads them, error texts and sentinels, the plain and durable directory makers,
 * syncs, descriptor ownership, reads and writes, removal, listing, and Root's confinement of names
 * to one folder. Each test works inside its own TempDir. Umask sets the process umask for a test
 * and restores it, since the mode checks depend on it. Errors are checked both by their text and
 * through Is and As, because callers test the wrapped errno rather than the words.
 */
#include "quernhold/internal/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/internal/files/root.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::files {
namespace {

using testutil::TempDir;

// Each case is checked twice: Clean of the input gives want, and Clean of want gives want again,
// so every expected value must itself be clean. For example, "../../x/.." keeps both leading ".."
// parts because nothing before them can cancel them, while "/.." is "/" because ".." at the root
// goes.
TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"a/../b", "b"},
      {"./LOCK", "LOCK"},
      {"../x", "../x"},
      {"../../x/..", "../.."},
      {"a/../../b", "../b"},
      {"/abs", "/abs"},
      {"/", "/"},
      {"//", "/"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"a//b/./c/", "a/b/c"},
      {"blobs/", "blobs"},
      {"sql/a.db", "sql/a.db"},
      {"abc/def/../../..", ".."},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".hidden/", ".hidden"},
      {"a/b/../../../c/..", ".."},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/./", "/"},
      {"x/../../y", "../y"},
      {".../..", "."},
      {"..a/./b", "..a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << '"' << c.in << '"';
    EXPECT_EQ(Clean(c.want), c.want) << "cleaning is idempotent: " << c.want;
  }
}

// "a/../../b" is not local because it cleans to "../b". "..x" and "..." are local because only a
// whole ".." part leaves the folder. "" is not local even though Clean("") is ".".
TEST(Paths, IsLocal) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"", false},       {".", true},          {"./LOCK", true},  {"LOCK", true},     {"a/../b", true},
      {"blobs/", true},  {"a/..", true},       {"..", false},     {"../x", false},    {"a/../../b", false},
      {"/abs", false},   {"/", false},         {"..x", true},     {"x/..y", true},    {"a/./../..", false},
      {"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.in), c.want) << '"' << c.in << '"';
}

// Join drops empty parts before it joins and cleans, so Join("dir", "../x") is "x" and an
// all-empty list gives "" rather than ".". Dir("a/b/") is "a/b" because the trailing "/" leaves an
// empty last part.
TEST(Paths, JoinAndDir) {
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/store", "blobs/"), "/store/blobs");
  EXPECT_EQ(Join("/store/", "sql/a.db"), "/store/sql/a.db");
  EXPECT_EQ(Join("dir", "../x"), "x");
  EXPECT_EQ(Join("/", "x"), "/x");
  EXPECT_EQ(Join({"a", "", "b", "c/"}), "a/b/c");
  EXPECT_EQ(Join({}), "");

  EXPECT_EQ(Dir("/store/sql/a.db"), "/store/sql");
  EXPECT_EQ(Dir("a.db"), ".");
  EXPECT_EQ(Dir("/a.db"), "/");
  EXPECT_EQ(Dir("a/b/"), "a/b");
  EXPECT_EQ(Dir(""), ".");
}

// A path is read as the system reads it: with link -> real/sub,
// "link/../x" is real/x, never the x a lexical clean makes of it. A path to
// be made has the parts that do not exist yet appended, as mkdir -p makes
// them; an existing one has none, and "missing/.." names nothing.
TEST(Paths, ResolveReadsAPathAsTheSystemDoes) {
  TempDir tmp;
  // TempDir's own path may run through a symbolic link, and the resolvers return real paths. So
  // the expected values are built on t, while the inputs use tmp.path().
  char* real_tmp = ::realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(real_tmp, nullptr);
  const std::string t = real_tmp;
  std::free(real_tmp);
  ASSERT_FALSE(MkdirAll(tmp.Join("real/sub"), 0750));
  // The link has an absolute target, real/sub, so "link/.." leads to real. "dangling" points at a
  // name that is never made.
  ASSERT_EQ(::symlink(tmp.Join("real/sub").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("nowhere").c_str(), tmp.Join("dangling").c_str()), 0);
  // A regular file, so that a later case can put a file on the way of a path.
  auto plain = File::Open(tmp.Join("plain"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(plain.has_value());
  struct Case {
    std::string in, want;
    bool there;  // the path exists
  } cases[] = {
      {"link", t + "/real/sub", true},
      {"link/..", t + "/real", true},
      {"link/../sub", t + "/real/sub", true},
      {"link/../x", t + "/real/x", false},
      {"link/../sub/new/deeper/", t + "/real/sub/new/deeper", false},
      {"link/new/../../z", t + "/real/z", false},
      {"missing/../y", t + "/y", false},
      {"missing/..", t, false},
      {"real/missing/..", t + "/real", false},
      {"./real//sub/.", t + "/real/sub", true},
      {"plain", t + "/plain", true},
  };
  // Worked case: "link/new/../../z" first resolves link to real/sub. "new" is not there, so the
  // rest is appended and cleaned, and sub/new/../../z becomes real/z. "missing/.." has no existing
  // part after tmp, so its ".." cancels "missing" lexically and gives t.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Built with "+" rather than Join, because Join would clean the input and hide the "..", "//"
    // and "." parts before the resolvers saw them.
    const std::string path = tmp.path() + "/" + c.in;
    auto to_make = ResolveToMake(path);
    ASSERT_TRUE(to_make.has_value()) << to_make.error().Text();
    EXPECT_EQ(*to_make, c.want);
    auto existing = ResolveExisting(path);
    if (c.there) {
      ASSERT_TRUE(existing.has_value()) << existing.error().Text();
      EXPECT_EQ(*existing, c.want);
    } else {
      ASSERT_FALSE(existing.has_value()) << *existing;
      // A path that does not exist fails under the "stat" op, naming the path exactly as it was
      // passed in.
      EXPECT_EQ(existing.error().Text(), "stat " + path + ": no such file or directory");
    }
  }
  // What the system does not read past fails either way, as opening it would.
  for (const auto& [in, code] : {std::pair{"plain/x", ENOTDIR}, {"dangling", ENOENT}, {"dangling/x", ENOENT}}) {
    // Both resolvers fail the same way on an existing part that cannot be read past. A file on the
    // way gives ENOTDIR; a dangling link gives ENOENT, even with more parts after it. The errno
    // record is checked as well as the text.
    for (auto resolve : {&ResolveToMake, &ResolveExisting}) {
      auto got = resolve(tmp.Join(in));
      ASSERT_FALSE(got.has_value()) << in;
      EXPECT_EQ(got.error().Text(), "stat " + tmp.Join(in) + ": " + ErrnoError(code).Text());
      ASSERT_NE(As<Errno>(got.error()), nullptr);
      EXPECT_EQ(As<Errno>(got.error())->code, code);
    }
  }
  // Neither resolver accepts an empty path.
  EXPECT_FALSE(ResolveToMake("").has_value());
  EXPECT_FALSE(ResolveExisting("").has_value());
  // A file's folder is read so; the file keeps its name. A folder that is
  // not there is kept as written.
  const FileInFolder in = ResolveFolderOf(tmp.path() + "/link/../x.zip");
  EXPECT_EQ(in.named, tmp.path() + "/link/..");
  EXPECT_EQ(in.folder, t + "/real");
  EXPECT_EQ(in.path, t + "/real/x.zip");
  // A dangling folder or a "missing/.." folder cannot be resolved, so path comes back exactly as
  // written.
  EXPECT_EQ(ResolveFolderOf(tmp.path() + "/dangling/x.log").path, tmp.path() + "/dangling/x.log");
  EXPECT_EQ(ResolveFolderOf(tmp.path() + "/missing/../x.zip").path, tmp.path() + "/missing/../x.zip");
}

// Each errno is paired with its lower-case system text and the one sentinel it should wrap, if
// any. ENOTEMPTY joins EEXIST under ErrExist, and EPERM joins EACCES under ErrPermission.
TEST(Errors, PathErrorTextAndSentinels) {
  struct Case {
    int code;
    const char* text;
    const Error* sentinel;  // null: none of the three
  } cases[] = {
      {ENOENT, "no such file or directory", &ErrNotExist},
      {EEXIST, "file exists", &ErrExist},
      {ENOTEMPTY, "directory not empty", &ErrExist},
      {EACCES, "permission denied", &ErrPermission},
      {EPERM, "operation not permitted", &ErrPermission},
      {ENOTDIR, "not a directory", nullptr},
      {EISDIR, "is a directory", nullptr},
      {ENOSPC, "no space left on device", nullptr},
      {EIO, "input/output error", nullptr},
      {EWOULDBLOCK, "resource temporarily unavailable", nullptr},
  };
  const Error* all[] = {&ErrNotExist, &ErrExist, &ErrPermission};
  for (const auto& c : cases) {
    const Error err = PathError("mkdir", "/x/y", c.code);
    EXPECT_EQ(err.Text(), std::string("mkdir /x/y: ") + c.text);
    // Every sentinel is tried for every code, so a code that wrapped an extra sentinel would fail
    // here as well.
    for (const Error* s : all) EXPECT_EQ(Is(err, *s), s == c.sentinel) << c.text << " vs " << s->Text();
    // One PathError carries both records: a PathFailure with op, path and code, and an Errno with
    // the same code.
    const auto* rec = As<PathFailure>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->op, "mkdir");
    EXPECT_EQ(rec->path, "/x/y");
    EXPECT_EQ(rec->code, c.code);
    const auto* no = As<Errno>(err);
    ASSERT_NE(no, nullptr);
    EXPECT_EQ(no->code, c.code);
  }
  EXPECT_EQ(SyscallError("fsync", EIO).Text(), "fsync: input/output error");
  // A code with no known text reads "errno" and the number.
  EXPECT_EQ(ErrnoError(100000).Text(), "errno 100000");
}

// Sets the process's umask for the life of the object.
class Umask {
 public:
  // umask returns the previous mask. It is kept so the destructor can restore it, and later tests
  // start with the mask they had.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Only the permission and special bits are kept. A failed stat gives 0, which the tests read as
// "nothing is there". stat follows links, so this is the mode of the target.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(MkdirAll, MakesMissingParentsWithMode) {
  TempDir tmp;
  // A zero umask makes the modes created exactly the modes asked for.
  Umask umask(0);
  // Doubled and trailing slashes must not make extra or empty folders.
  const std::string deep = tmp.Join("a/b//c/");
  ASSERT_FALSE(MkdirAll(deep, 0750));
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b/c")), 0750u);
  // Existing directories are fine and keep their mode.
  ASSERT_FALSE(MkdirAll(tmp.Join("a/b/c"), 0700));
  EXPECT_EQ(ModeOf(tmp.Join("a/b/c")), 0750u);
  ASSERT_FALSE(MkdirAll(tmp.Join("a/b/d"), 0700));
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b/d")), 0700u);
  // A relative path works from the working directory as well.
  ASSERT_FALSE(MkdirAll(tmp.path(), 0700));
}

TEST(MkdirAll, ModeHonoursUmask) {
  TempDir tmp;
  Umask umask(027);
  // 0777 less the umask 027 gives 0750 at every level made.
  ASSERT_FALSE(MkdirAll(tmp.Join("x/y"), 0777));
  EXPECT_EQ(ModeOf(tmp.Join("x")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Join("x/y")), 0750u);
}

TEST(MkdirAll, RefusesAnExistingFile) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  {
    auto f = File::Open(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
  }
  // The path itself is a file.
  Error err = MkdirAll(file, 0750);
  ASSERT_TRUE(err);
  // The path is a file, so the error is ENOTDIR, not EEXIST, and it does not match ErrExist.
  EXPECT_EQ(err.Text(), "mkdir " + file + ": not a directory");
  ASSERT_NE(As<Errno>(err), nullptr);
  EXPECT_EQ(As<Errno>(err)->code, ENOTDIR);
  EXPECT_FALSE(Is(err, ErrExist));
  // A file on the way: the error names the file.
  err = MkdirAll(file + "/sub/dir", 0750);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mkdir " + file + ": not a directory");
  struct stat st;
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the file is left as it was";
}

TEST(MkdirAll, ReportsTheFailingDirectory) {
  TempDir tmp;
  // A part longer than a name can be: the error names the part's directory,
  // and the parents made before it stay.
  const std::string long_part(300, 'n');
  Error err = MkdirAll(tmp.Join("ok/" + long_part + "/x"), 0750);
  ASSERT_TRUE(err);
  // The error names the first part that could not be made, ok/<long>, and ok, made before it,
  // stays.
  EXPECT_EQ(err.Text(), "mkdir " + tmp.Join("ok/" + long_part) + ": file name too long");
  struct stat st;
  EXPECT_EQ(::stat(tmp.Join("ok").c_str(), &st), 0);

  // A path far longer than the system takes fails without walking it twice.
  std::string huge = tmp.path();
  // 20000 parts of ten characters each add 200000 characters, well beyond the system's path limit,
  // so the call must fail with ENAMETOOLONG.
  for (int i = 0; i < 20000; i++) huge += "/aaaaaaaaa";
  err = MkdirAll(huge, 0750);
  ASSERT_TRUE(err);
  ASSERT_NE(As<Errno>(err), nullptr);
  EXPECT_EQ(As<Errno>(err)->code, ENAMETOOLONG);
}

TEST(MkdirAll, PermissionDenied) {
  // Root ignores permission bits, so the denial could not happen and the test is skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir tmp;
  // ro at 0500 has no write bit, so making a inside it fails, and the error names ro/a.
  ASSERT_FALSE(MkdirAll(tmp.Join("ro"), 0500));
  const Error err = MkdirAll(tmp.Join("ro/a/b"), 0750);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mkdir " + tmp.Join("ro/a") + ": permission denied");
  EXPECT_TRUE(Is(err, ErrPermission));
  ::chmod(tmp.Join("ro").c_str(), 0700);
}

// The folders made are those the system names, through a link and "..".
TEST(MkdirAllDurable, MakesTheFoldersTheSystemNames) {
  TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.Join("real/sub"), 0750));
  ASSERT_EQ(::symlink(tmp.Join("real/sub").c_str(), tmp.Join("link").c_str()), 0);
  // The link resolves to real/sub, and its ".." is real, so "made/deep" must appear under real.
  ASSERT_FALSE(MkdirAllDurable(tmp.Join("link") + "/../made/deep", 0750));
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("real/made/deep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A lexical clean of "link/../made" would point at tmp/made; lstat confirms nothing was made
  // there.
  EXPECT_NE(::lstat(tmp.Join("made").c_str(), &st), 0) << "a folder was made where a lexical clean points";
}

TEST(Sync, FilesAndDirectories) {
  TempDir tmp;
  const std::string name = tmp.Join("data");
  auto f = File::Open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->name(), name);
  // Open adds O_CLOEXEC even though the flags passed in do not ask for it.
  EXPECT_EQ(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(f->fd(), "x", 1), 1);
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(SyncFile(f->fd()));
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->valid());
  EXPECT_FALSE(f->Close()) << "a second close does nothing";

  EXPECT_FALSE(SyncPath(name));
  EXPECT_FALSE(SyncDir(tmp.path()));

  // SyncDir opens the folder to sync it, so a missing folder is reported under "open".
  const Error missing = SyncDir(tmp.Join("missing"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(Is(missing, ErrNotExist));
  EXPECT_EQ(missing.Text(), "open " + tmp.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(SyncPath(tmp.Join("missing")), ErrNotExist));

  const Error not_dir = SyncDir(name);
  ASSERT_TRUE(not_dir);
  ASSERT_NE(As<Errno>(not_dir), nullptr);
  EXPECT_EQ(As<Errno>(not_dir)->code, ENOTDIR);

  // Without a name SyncFile reports SyscallError("fsync"); with a name it reports
  // PathError("sync", name).
  const Error bad_fd = SyncFile(-1);
  EXPECT_EQ(bad_fd.Text(), "fsync: bad file descriptor");
  EXPECT_EQ(SyncFile(-1, "x").Text(), "sync x: bad file descriptor");
}

TEST(FileOwner, MovesAndCloses) {
  TempDir tmp;
  auto opened = File::Open(tmp.Join("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(opened.has_value());
  const int fd = opened->fd();
  File a = std::move(*opened);
  // Moving out of the File leaves the source at -1, so only one owner will ever close the
  // descriptor.
  EXPECT_FALSE(opened->valid());
  File b;
  b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.fd(), fd);
  {
    File c = std::move(b);
  }
  // Dropping c closes the descriptor, so fcntl on the raw number fails with EBADF.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "dropped owner closed the descriptor";
  EXPECT_EQ(errno, EBADF);

  // A missing parent folder makes open fail with ENOENT, which matches ErrNotExist.
  auto missing = File::Open(tmp.Join("none/f"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(ReadWrite, RoundTripAndErrors) {
  TempDir tmp;
  auto w = File::Open(tmp.Join("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(w.has_value());
  const std::string data(100'000, 'x');
  ASSERT_FALSE(WriteAll(w->fd(), data, "f"));
  char buf[10];
  // The descriptor is write-only, so read fails with EBADF and the error names "f" under "read".
  auto wrong = ReadSome(w->fd(), buf, "f");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "read f: bad file descriptor");
  ASSERT_FALSE(w->Close());

  auto r = File::Open(tmp.Join("f"), O_RDONLY);
  ASSERT_TRUE(r.has_value());
  // The buffer is twice the data written. The loop moves the span forward by each count read and
  // stops at the 0 that marks the end of the file.
  std::string back(200'000, '\0');
  std::size_t got = 0;
  for (;;) {
    auto n = ReadSome(r->fd(), std::span<char>(back.data() + got, back.size() - got), "f");
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(back.substr(0, got), data);
  // Writing to a read-only descriptor fails with EBADF under "write".
  EXPECT_EQ(WriteAll(r->fd(), "y", "f").Text(), "write f: bad file descriptor");
}

TEST(RemoveAll, TreesMissingPathsAndContents) {
  TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.Join("d/a/b"), 0700));
  ASSERT_TRUE(File::Open(tmp.Join("d/a/b/f"), O_WRONLY | O_CREAT, 0600).has_value());
  ASSERT_TRUE(File::Open(tmp.Join("d/g"), O_WRONLY | O_CREAT, 0600).has_value());
  // A link to "/" inside d: removing it must unlink the link and never descend into the root.
  ASSERT_EQ(::symlink("/", tmp.Join("d/root").c_str()), 0);

  ASSERT_FALSE(RemoveContents(tmp.Join("d")));
  EXPECT_EQ(ModeOf(tmp.Join("d")), 0700u) << "the directory stays";
  EXPECT_EQ(ModeOf(tmp.Join("d/g")), 0u);
  EXPECT_EQ(ModeOf(tmp.Join("d/a")), 0u);
  EXPECT_NE(ModeOf("/"), 0u) << "the link went, not what it names";

  ASSERT_FALSE(RemoveAll(tmp.Join("d")));
  EXPECT_EQ(ModeOf(tmp.Join("d")), 0u);
  // A path that is already gone counts as removed, so a second RemoveAll succeeds.
  EXPECT_FALSE(RemoveAll(tmp.Join("d"))) << "a missing path is removed already";

  // Unlike RemoveAll, RemoveContents fails on a missing folder, because it cannot open the folder
  // to read it.
  Error missing = RemoveContents(tmp.Join("d"));
  EXPECT_TRUE(Is(missing, ErrNotExist));
  EXPECT_EQ(missing.Text(), "open " + tmp.Join("d") + ": no such file or directory");

  // ro at 0500 lets x be listed but not unlinked, so the failure must match ErrPermission. The
  // mode is then put back so the TempDir can be removed.
  if (::geteuid() != 0) {
    ASSERT_FALSE(MkdirAll(tmp.Join("ro/x"), 0700));
    ASSERT_EQ(::chmod(tmp.Join("ro").c_str(), 0500), 0);
    Error denied = RemoveContents(tmp.Join("ro"));
    EXPECT_TRUE(Is(denied, ErrPermission)) << denied.Text();
    ASSERT_EQ(::chmod(tmp.Join("ro").c_str(), 0700), 0);
  }
}

TEST(ReadNames, ListsAFoldersEntriesAndReportsWhatFails) {
  TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.Join("d/sub"), 0700));
  ASSERT_TRUE(File::Open(tmp.Join("d/f"), O_WRONLY | O_CREAT, 0600).has_value());
  ASSERT_EQ(::symlink("/", tmp.Join("d/link").c_str()), 0);
  const std::vector<std::string> want{"f", "link", "sub"};

  auto names = ReadNames(tmp.Join("d"));
  ASSERT_TRUE(names) << names.error().Text();
  // The names are sorted before comparing, because ReadNames keeps the folder's own order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, want) << "no . or .., links listed not followed";

  auto dir = File::Open(tmp.Join("d"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.has_value());
  auto at = ReadNamesAt(dir->fd(), "shown");
  ASSERT_TRUE(at) << at.error().Text();
  std::sort(at->begin(), at->end());
  EXPECT_EQ(*at, want);
  auto again = ReadNamesAt(dir->fd(), "shown");
  ASSERT_TRUE(again) << "the caller's descriptor stays usable";
  EXPECT_EQ(again->size(), want.size());

  // An empty folder gives an empty list, not an error.
  auto empty = ReadNames(tmp.Join("d/sub"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = ReadNames(tmp.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + tmp.Join("none") + ": no such file or directory");
  auto file = ReadNames(tmp.Join("d/f"));
  ASSERT_FALSE(file);
  // A regular file cannot be opened as a folder, so the error is "not a directory" under "open".
  EXPECT_EQ(file.error().Text(), "open " + tmp.Join("d/f") + ": not a directory");
}

TEST(Root, NamesStayBeneathTheDirectory) {
  TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.Join("store/sub"), 0700));
  {
    auto f = File::Open(tmp.Join("store/sub/f"), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(WriteAll(f->fd(), "inside", "f"));
    auto secret = File::Open(tmp.Join("secret"), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(secret.has_value());
  }
  // near is a relative link that stays inside store. far climbs out through "..". abs points
  // outside by an absolute path.
  ASSERT_EQ(::symlink("sub/f", tmp.Join("store/near").c_str()), 0);
  ASSERT_EQ(::symlink("../secret", tmp.Join("store/far").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("secret").c_str(), tmp.Join("store/abs").c_str()), 0);

  auto root = Root::Open(tmp.Join("store"));
  ASSERT_TRUE(root.has_value());
  // Names that stay inside store, directly, through the near link, or through a ".." that comes
  // back, all open and read "inside".
  for (const char* name : {"sub/f", "near", "sub/../sub/f"}) {
    auto f = root->OpenFile(name);
    ASSERT_TRUE(f.has_value()) << name << ": " << f.error().Text();
    char buf[16];
    auto n = ReadSome(f->fd(), buf, name);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string_view(buf, *n), "inside");
  }
  // Leaving by "..", by a relative or absolute link, or by an absolute name each fails with
  // ErrPathEscapes under "openat".
  for (const char* name : {"../secret", "far", "abs", "/etc/passwd"}) {
    auto f = root->OpenFile(name);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_TRUE(Is(f.error(), ErrPathEscapes)) << f.error().Text();
    EXPECT_EQ(f.error().Text(), std::string("openat ") + name + ": path escapes from parent");
  }
  auto missing = root->OpenFile("none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "openat none: no such file or directory");
  // A name with an embedded NUL byte is refused with EINVAL.
  auto nul = root->OpenFile(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(As<Errno>(nul.error())->code, EINVAL);
  EXPECT_FALSE(root->Close());

  // Root::Open on a regular file fails with ENOTDIR.
  auto not_dir = Root::Open(tmp.Join("secret"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(As<Errno>(not_dir.error())->code, ENOTDIR);
}

}  // namespace
}  // namespace quernhold::internal::files
