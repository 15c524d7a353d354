// The commands that work through a server: the sidecar they start, find
// and reuse; backup and restore; what an interruption leaves.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/backup/backup.h"
#include "quernhold/base/format.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/store.h"

namespace quernhold::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace quernhold::cmd::testing;

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Join("store");
    ASSERT_NO_FATAL_FAILURE(MakeClosedStore(dir_));
  }
  void TearDown() override {
    (void)Quernhold(tmp_.path(), {"stop", dir_});  // the sidecar, when one runs
  }
  std::int64_t SidecarPid() {
    auto s = testing::StatusOf(dir_);
    if (!s || !s->Server) return 0;
    return s->Server->PID;
  }
  // Appends records through the directory's server; false when its server
  // has no records methods.
  bool AppendRecords(int n, std::string_view stream = "api") {
    server::wire::Hello hello;
    hello.Client = "cli-test";
    auto conn = client::Found(Context::Background(), dir_, hello);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) return false;
    server::wire::RecordsBatch batch;
    const std::int64_t now = SystemNow().UnixNano();
    for (int i = 0; i < n; ++i) {
      server::wire::Record r;
      r.At = now - (n - i) * 1'000'000;
      r.Stream = std::string(stream);
      r.Name = Sprintf("event %d", i);
      r.Level = i % 2 == 0 ? 0 : 4;
      r.Body = Sprintf("body of %d", i);
      batch.Records.push_back(r);
    }
    auto answer = conn->Call(Context::Background(), 0x0501, batch);
    (void)conn->Close();
    if (!answer && answer.error().Text().starts_with("unimplemented")) return false;
    EXPECT_TRUE(answer.has_value()) << answer.error().Text();
    return answer.has_value();
  }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::int64_t Size(const std::string& path) const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_size;
  }
  internal::testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(SidecarTest, StartedFoundReusedAndGone) {
  // No server: the first command starts the sidecar, which publishes itself.
  Ran first = Quernhold(tmp_.path(), {"backup", dir_, tmp_.Join("one.zip")});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::int64_t pid = SidecarPid();
  ASSERT_GT(pid, 0);
  Ran status = Quernhold(tmp_.path(), {"status", "--json", dir_});
  EXPECT_THAT(status.out, HasSubstr("\"answers\": true"));
  EXPECT_THAT(ReadFile(dir_ + "/server/serve.log"), HasSubstr("msg=serving"));

  // The next one finds it.
  Ran second = Quernhold(tmp_.path(), {"backup", dir_, tmp_.Join("two.zip")});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(SidecarPid(), pid);

  // Stopped, it is gone; the next command starts another.
  Ran stop = Quernhold(tmp_.path(), {"stop", dir_});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(Proc::WaitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, std::chrono::seconds(20)));
  Ran third = Quernhold(tmp_.path(), {"backup", dir_, tmp_.Join("three.zip")});
  ASSERT_EQ(third.code, 0) << third.err;
  EXPECT_NE(SidecarPid(), pid);
  EXPECT_GT(SidecarPid(), 0);
}

TEST_F(SidecarTest, ADirectoryWithoutAStoreIsNeverMadeOne) {
  const std::string bare = tmp_.Join("bare");
  ASSERT_EQ(::mkdir(bare.c_str(), 0750), 0);
  Ran r = Quernhold(tmp_.path(), {"backup", bare, tmp_.Join("x.zip")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quernhold: " + bare +
                       " holds no store: a store's directory has its LOCK, and one is made by its application or by "
                       "quernhold serve, never by a read\n");
  struct stat st;
  EXPECT_NE(::stat((bare + "/LOCK").c_str(), &st), 0);
  EXPECT_NE(::stat((bare + "/server").c_str(), &st), 0);
  EXPECT_NE(::stat(tmp_.Join("x.zip").c_str(), &st), 0);
}

TEST_F(SidecarTest, BackupToAFileAndToStandardOutputAndRestoreFromBoth) {
  ASSERT_EQ(Quernhold(tmp_.path(), {"stop", dir_}).code, 0);
  // Records make the archive hold an engine's file.
  Ran started = Quernhold(tmp_.path(), {"backup", dir_, tmp_.Join("empty.zip")});
  ASSERT_EQ(started.code, 0) << started.err;
  // Without the server's records methods the archive holds the manifest
  // alone, and the restored directories no engine's file.
  const bool with_records = AppendRecords(3);

  const std::string zip = tmp_.Join("store.zip");
  WriteFile(zip, "an older file of that name");
  Ran to_file = Quernhold(tmp_.path(), {"backup", dir_, zip});
  ASSERT_EQ(to_file.code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, Sprintf("\u25cf %s  backed up to %s \u00b7 %d bytes\n", dir_, zip, Size(zip)));
  EXPECT_EQ(Mode(zip), 0600u);
  EXPECT_THAT(ReadFile(zip), StartsWith("PK"));
  if (with_records) {
    EXPECT_THAT(ReadFile(zip), HasSubstr("records.db"));
  }
  // Nothing but the archive is left beside it.
  std::vector<std::string> parts;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
    if (e.path().string().ends_with(".part")) parts.push_back(e.path());
  EXPECT_TRUE(parts.empty());

  Proc to_stdout(tmp_.path(), {"backup", dir_, "-"});
  ASSERT_EQ(to_stdout.Wait(), 0) << to_stdout.Err();
  const std::string piped = to_stdout.Out();
  EXPECT_THAT(piped, StartsWith("PK"));
  EXPECT_EQ(to_stdout.Err(), Sprintf("\u25cf %s  backed up to - \u00b7 %d bytes\n", dir_, piped.size()));
  const std::string piped_zip = tmp_.Join("piped.zip");
  WriteFile(piped_zip, piped);

  const std::string from_file = tmp_.Join("restored");
  Ran restore = Quernhold(tmp_.path(), {"restore", zip, from_file});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(restore.out, Sprintf("\u25cf %s  restored from %s\n", from_file, zip));
  if (with_records) {
    EXPECT_EQ(ReadFile(from_file + "/records.db").substr(0, 15), "SQLite format 3");
  }

  const std::string from_stdin = tmp_.Join("restored-piped");
  Ran restore_piped = Quernhold(tmp_.path(), {"restore", "-", from_stdin}, {}, piped_zip);
  ASSERT_EQ(restore_piped.code, 0) << restore_piped.err;
  EXPECT_EQ(restore_piped.out, Sprintf("\u25cf %s  restored from -\n", from_stdin));
  if (with_records) {
    EXPECT_EQ(ReadFile(from_stdin + "/records.db"), ReadFile(from_file + "/records.db"));
  }

  // A directory that holds anything is left as it was.
  const std::string full = tmp_.Join("full");
  ASSERT_EQ(::mkdir(full.c_str(), 0750), 0);
  WriteFile(full + "/mine", "mine");
  Ran refused = Quernhold(tmp_.path(), {"restore", zip, full});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("which is not empty"));
  EXPECT_EQ(ReadFile(full + "/mine"), "mine");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(full), {}), 1);

  // Not an archive: refused, and the target stays empty.
  Ran bad = Quernhold(tmp_.path(), {"restore", tmp_.Join("store/LOCK"), tmp_.Join("from-bad")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("corrupt data"));
}

TEST_F(SidecarTest, BackupIntoAMissingFolderLeavesNothing) {
  // The message names the archive and the folder the user gave, not the
  // temporary file.
  Ran r = Quernhold(tmp_.path(), {"backup", dir_, tmp_.Join("no/such/folder/x.zip")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quernhold: " + tmp_.Join("no/such/folder/x.zip") + ": write in the folder " +
                       tmp_.Join("no/such/folder") + ": no such file or directory\n");
  struct stat st;
  EXPECT_NE(::stat(tmp_.Join("no").c_str(), &st), 0);
}

// What restore makes is a store: every command takes it at once, before
// anything has opened it.
TEST_F(SidecarTest, ARestoredDirectoryIsAStoreAtOnce) {
  Ran backup = Quernhold(tmp_.path(), {"backup", dir_, tmp_.Join("b.zip")});
  ASSERT_EQ(backup.code, 0) << backup.err;
  const std::string restored = tmp_.Join("restored");
  Ran restore = Quernhold(tmp_.path(), {"restore", tmp_.Join("b.zip"), restored});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(ReadFile(restored + "/LOCK"), "");
  EXPECT_EQ(Mode(restored + "/LOCK"), 0600u);

  Ran status = Quernhold(tmp_.path(), {"status", restored});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("\u25cb " + restored + "  served by none\n"));
  Ran logs = Quernhold(tmp_.path(), {"logs", restored});
  EXPECT_EQ(logs.code, 0) << logs.err;
  Ran again = Quernhold(tmp_.path(), {"backup", restored, tmp_.Join("again.zip")});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Quernhold(tmp_.path(), {"stop", restored}).code, 0);
}

// An archive that carries what only a running store makes (its LOCK, its
// server's SERVE and socket) is refused: a restored SERVE would send every
// command on the restored directory to the original's server.
TEST_F(SidecarTest, RestoreRefusesWhatOnlyARunningStoreMakes) {
  for (const std::string name : {"LOCK", "server/SERVE", "server/quernhold.sock", "server"}) {
    SCOPED_TRACE(name);
    internal::testutil::TempDir snap;
    WriteFile(snap.Join("kv.db"), "kv bytes");
    if (name.starts_with("server/")) {
      ASSERT_EQ(::mkdir(snap.Join("server").c_str(), 0700), 0);
    }
    WriteFile(snap.Join(name), "carried along");
    const std::string archive = tmp_.Join("carrying.zip");
    StringWriter w;
    ASSERT_FALSE(backup::WriteSnapshot(Context::Background(), snap.path(), {{"kv.db", "kv", 1}, {name, "kv", 1}}, w,
                                       SystemNow()));
    WriteFile(archive, w.out);
    const std::string target = tmp_.Join("target");
    Ran r = Quernhold(tmp_.path(), {"restore", archive, target});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quernhold: corrupt data: backup names \"" + name + "\", which only a running store makes\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), {}), 0) << "left as it was found";
    std::filesystem::remove_all(target);
  }
}

// A directory another process holds without serving it: each sidecar exits
// with 3, and the command gives up after its two attempts; Ctrl+C before
// that ends logs quietly and fails backup and restore, which leave their
// work undone.
TEST_F(SidecarTest, HeldDirectoryAndInterruptions) {
  auto held = Open(Context::Background(), dir_);
  ASSERT_TRUE(held.has_value());

  Proc backup(tmp_.path(), {"backup", dir_, tmp_.Join("x.zip")});
  Proc logs(tmp_.path(), {"logs", "-f", dir_});
  int to_restore[2];
  ASSERT_EQ(::pipe2(to_restore, O_CLOEXEC), 0);
  Proc restore(tmp_.path(), {"restore", "-", tmp_.Join("restored")}, {}, "", -1, to_restore[0]);
  ::close(to_restore[0]);
  for (Proc* p : {&backup, &logs, &restore}) ASSERT_TRUE(p->WaitSignalsTaken());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (Proc* p : {&backup, &logs, &restore}) {
    ASSERT_TRUE(p->Running()) << p->Err();
    p->Signal(SIGINT);
  }
  EXPECT_EQ(backup.Wait(), 1);
  EXPECT_EQ(backup.Err(), "quernhold: backup interrupted by SIGINT: no archive was written\n");
  EXPECT_EQ(logs.Wait(), 0);
  EXPECT_EQ(logs.Err(), "");
  EXPECT_EQ(restore.Wait(), 1);
  EXPECT_EQ(restore.Err(), "quernhold: restore interrupted by SIGINT: nothing was restored, and " +
                               tmp_.Join("restored") + " was not made\n");
  ::close(to_restore[1]);
  struct stat st;
  EXPECT_NE(::stat(tmp_.Join("x.zip").c_str(), &st), 0);

  Ran gave_up = Quernhold(tmp_.path(), {"backup", dir_, tmp_.Join("x.zip")});
  EXPECT_EQ(gave_up.code, 1);
  EXPECT_THAT(gave_up.err, StartsWith("quernhold: another process holds the directory, and no sidecar of it answers: "));
  EXPECT_THAT(gave_up.err, HasSubstr("the directory is held by another store"));
  ASSERT_FALSE((*held)->Close(Context::Background()));
}

}  // namespace
}  // namespace quernhold::cmd
