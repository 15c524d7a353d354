// A directory named through a symbolic link followed by "..": with
// link -> real/sub, the system reads link/../X as real/X, and so does every
// command, in every step, whatever lies at X beside link (another store,
// served or not, or nothing at all, which must stay nothing).
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/backup/backup.h"
#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace quernhold::cmd::testing;

class DotDotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Join("real").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("real/sub").c_str(), 0750), 0);
    ASSERT_EQ(::symlink(tmp_.Join("real/sub").c_str(), tmp_.Join("link").c_str()), 0);
  }
  void TearDown() override {
    for (const std::string& dir : served_) (void)Quernhold(tmp_.path(), {"stop", dir});
  }

  // The name the user types, the directory the system reads it as, and the
  // one a lexical clean of the name makes of it.
  std::string Via(const std::string& name) const { return tmp_.Join("link") + "/../" + name; }
  std::string Real(const std::string& name) const { return tmp_.Join("real/" + name); }
  std::string Lexical(const std::string& name) const { return tmp_.Join(name); }

  bool Exists(const std::string& path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // A closed store at dir whose sidecar, if one starts, the test stops.
  void Store(const std::string& dir) {
    MakeClosedStore(dir);
    served_.push_back(dir);
  }
  // dir served in the foreground, once it has published itself.
  std::unique_ptr<Proc> Served(const std::string& dir) {
    auto p = std::make_unique<Proc>(tmp_.path(), std::vector<std::string>{"serve", dir});
    EXPECT_TRUE(Proc::WaitFor([&] { return Exists(dir + "/server/SERVE"); }, std::chrono::seconds(30))) << p->Err();
    return p;
  }
  static std::int64_t PidOf(const std::string& dir) {
    auto s = StatusOf(dir);
    return s && s->Server ? s->Server->PID : 0;
  }

  internal::testutil::TempDir tmp_;
  std::vector<std::string> served_;
};

// restore checks, writes, locks and empties one directory, the one the
// system names; a store at the lexical name, served or not, is left as it
// was and its server serves on.
TEST_F(DotDotTest, RestoreWritesIntoTheDirectoryTheSystemNames) {
  internal::testutil::TempDir snap;
  WriteFile(snap.Join("records.db"), "restored records");
  StringWriter w;
  ASSERT_FALSE(backup::WriteSnapshot(Context::Background(), snap.path(), {{"records.db", "records", 1}}, w,
                                     SystemNow()));
  const std::string archive = tmp_.Join("b.zip");
  WriteFile(archive, w.out);

  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "the other store served" : "the other store closed");
    const std::string name = served ? "Y2" : "Y1";
    Store(Lexical(name));
    WriteFile(Lexical(name + "/records.db"), "the other store's records");
    std::unique_ptr<Proc> server = served ? Served(Lexical(name)) : nullptr;

    Ran r = Quernhold(tmp_.path(), {"restore", archive, Via(name)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\u25cf " + Via(name) + "  restored from " + archive + "\n");
    EXPECT_EQ(ReadFile(Real(name + "/records.db")), "restored records");
    EXPECT_TRUE(Exists(Real(name + "/LOCK")));
    EXPECT_EQ(ReadFile(Lexical(name + "/records.db")), "the other store's records");
    if (server) {
      EXPECT_TRUE(server->Running()) << server->Err();
      EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", Lexical(name)}).out, HasSubstr("\"answers\": true"));
    }
  }
}

// stop stops the server of the directory the system names, and names its
// pid; the server of the store at the lexical name serves on.
TEST_F(DotDotTest, StopStopsTheServerOfTheDirectoryTheSystemNames) {
  Store(Real("A"));
  Store(Lexical("A"));
  auto real = Served(Real("A"));
  auto other = Served(Lexical("A"));
  const std::int64_t pid = PidOf(Real("A"));
  ASSERT_EQ(pid, real->pid());

  Ran stop = Quernhold(tmp_.path(), {"stop", Via("A")});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, Sprintf("\u25cb %s  stopped (devel) \u00b7 pid %d\n", Via("A"), pid));
  EXPECT_EQ(real->Wait(), 0) << real->Err();
  EXPECT_TRUE(other->Running()) << "stop stopped the server of " << Lexical("A");
}

// status asks the server of the directory the system names, which answers.
TEST_F(DotDotTest, StatusAsksTheServerOfTheDirectoryTheSystemNames) {
  Store(Real("A"));
  auto real = Served(Real("A"));
  Ran text = Quernhold(tmp_.path(), {"status", Via("A")});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, StartsWith(Sprintf("\u25cf %s  served by (devel) \u00b7 pid %d", Via("A"), real->pid())));
  Ran json = Quernhold(tmp_.path(), {"status", "--json", Via("A")});
  EXPECT_THAT(json.out, HasSubstr("\"answers\": true"));
  EXPECT_FALSE(Exists(Lexical("A")));
}

// logs starts the sidecar of the store the system names, and a read makes
// no store at the lexical name.
TEST_F(DotDotTest, LogsReadsTheStoreTheSystemNamesAndMakesNone) {
  Store(Real("A"));
  Ran logs = Quernhold(tmp_.path(), {"logs", Via("A")});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_FALSE(Exists(Lexical("A"))) << "a read made a store";
  EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", Real("A")}).out, HasSubstr("\"answers\": true"));
}

// serve holds, publishes and names the directory the system names, there
// already or made; nothing is made at the lexical name, and the commands on
// the real path find the server.
TEST_F(DotDotTest, ServePublishesInTheDirectoryItHolds) {
  for (const bool there : {true, false}) {
    SCOPED_TRACE(there ? "a store there" : "no directory there");
    const std::string name = there ? "A" : "B";
    if (there) Store(Real(name));
    Proc serve(tmp_.path(), {"serve", Via(name)});
    ASSERT_TRUE(Proc::WaitFor([&] { return Exists(Real(name + "/server/SERVE")) || !serve.Running(); },
                              std::chrono::seconds(30)));
    EXPECT_TRUE(serve.Running()) << serve.Err();
    EXPECT_FALSE(Exists(Lexical(name))) << "serve made " << Lexical(name);
    EXPECT_TRUE(serve.WaitErr("apps find it through   " + Real(name + "/server/SERVE"))) << serve.Err();
    EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", Real(name)}).out, HasSubstr("\"answers\": true"));
    Ran stop = Quernhold(tmp_.path(), {"stop", Real(name)});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_THAT(stop.out, HasSubstr(Sprintf("stopped (devel) \u00b7 pid %d", serve.pid())));
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
  }
}

// The files a command writes beside a name the user gave, the archive of
// backup and the log of serve, go into the folder the system names.
TEST_F(DotDotTest, FilesGoIntoTheFolderTheSystemNames) {
  Store(Lexical("store"));
  ASSERT_EQ(::mkdir(Real("archives").c_str(), 0750), 0);
  Ran backup = Quernhold(tmp_.path(), {"backup", Lexical("store"), Via("archives/b.zip")});
  EXPECT_EQ(backup.code, 0) << backup.err;
  EXPECT_TRUE(Exists(Real("archives/b.zip")));
  EXPECT_FALSE(Exists(Lexical("archives")));

  Ran serve = Quernhold(tmp_.path(),
                        {"serve", "--dir", Real("served"), "--local", "--idle", "1s", "--log", Via("logs/serve.log")});
  EXPECT_EQ(serve.code, 0) << serve.err;
  EXPECT_THAT(ReadFile(Real("logs/serve.log")), HasSubstr("msg=serving"));
  EXPECT_FALSE(Exists(Lexical("logs")));
}

}  // namespace
}  // namespace quernhold::cmd
