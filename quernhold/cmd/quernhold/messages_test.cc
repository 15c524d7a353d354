// What the command says, as the user reads it: one row a case, the command
// and what the user gave, the words on standard output or error, and the
// exit code. Whatever a row gives, no control character of its own reaches
// the terminal.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/backup/backup.h"
#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/base/utf8.h"
#include "quernhold/cmd/quernhold/child.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/server/wire/records_messages.h"

namespace quernhold::cmd {
namespace {

using ::testing::HasSubstr;
using namespace quernhold::cmd::testing;

struct Row {
  std::vector<std::string> args;  // the command and what the user gave
  std::string words;              // what the user reads, on standard output or error
  int code;                       // the exit code
  bool interrupt = false;         // Ctrl+C while it runs, its input still open
  std::string input = {};         // standard input ("": the null device)
  Env env = {};                   // set for this row alone
};

// A control character in text: C0 but the line feed, DEL, or a C1 control.
bool HoldsControl(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    if ((r.rune < 0x20 && r.rune != '\n') || (r.rune >= 0x7f && r.rune <= 0x9f)) return true;
    text.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return false;
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = tmp_.Join("store");
    ASSERT_NO_FATAL_FAILURE(MakeClosedStore(store_));
    // The first command starts the store's sidecar, which keeps a record
    // whose body spans two lines.
    testing::Ran started = Quernhold(tmp_.path(), {"logs", store_});
    ASSERT_EQ(started.code, 0) << started.err;
    server::wire::Hello hello;
    hello.Client = "cli-test";
    auto conn = client::Found(Context::Background(), store_, hello);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    server::wire::RecordsBatch batch;
    server::wire::Record r;
    r.At = SystemNow().UnixNano();
    r.Stream = "api";
    r.Name = "log";
    r.Level = 0;
    r.Body = "first line\nsecond line\n";
    batch.Records.push_back(r);
    auto answer = conn->Call(Context::Background(), 0x0501, batch);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    (void)conn->Close();
  }
  void TearDown() override { (void)Quernhold(tmp_.path(), {"stop", store_}); }

  internal::testutil::TempDir tmp_;
  std::string store_;
};

TEST_F(MessagesTest, EachSaysWhatTheUserGaveAndWhatHappened) {
  const std::string t = tmp_.path();
  const std::string missing = t + "/missing", plain = t + "/plain", archives = t + "/archives", zip = t + "/x.zip";
  WriteFile(plain, "a file");
  ASSERT_EQ(::mkdir(archives.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((t + "/\x1b[1mbare").c_str(), 0750), 0);
  const std::string no_such = ": no such file or directory\n";
  // Directories whose SERVE is not their own server's: a copy of a served
  // directory (cp -a), the served directory moved (mv) from where it was
  // served, one whose server has gone, and a store nobody serves.
  const std::string none = t + "/none", gone = t + "/gone", served = t + "/served", moved = t + "/moved",
                    copy = t + "/copy";
  for (const std::string& dir : {none, gone, served}) ASSERT_NO_FATAL_FAILURE(MakeClosedStore(dir));
  ASSERT_EQ(::mkdir((gone + "/server").c_str(), 0700), 0);
  WriteFile(gone + "/server/SERVE",
            R"({"protocol":1,"server":"9.9","pid":2147483000,"instance":"AAAAAAAAAAAAAAAAAAAAAA",)"
            R"("secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","endpoints":["unix://)" +
                gone + "/server/quernhold.sock\"]}\n",
            0600);
  // Served in the foreground, which never ends for want of sessions.
  Proc server(t, {"serve", served});
  const auto published = [&] {
    auto s = StatusOf(served);
    return s && s->Server;
  };
  ASSERT_TRUE(Proc::WaitFor(published, std::chrono::seconds(30)));
  const std::int64_t pid = server.pid();
  ASSERT_EQ(::rename(served.c_str(), moved.c_str()), 0);
  auto copied = RunCollect({"cp", "-a", moved, copy}, t);
  ASSERT_TRUE(copied && !copied->failed) << (copied ? copied->output : copied.error().Text());
  // Stores whose SERVE names a process that runs (this test's) and a socket
  // that is not there. Where that process holds the directory's lock, as
  // its server would, stop cannot tell that nothing serves it; where it
  // does not, the id is another process's now, and nothing serves it.
  const std::string running = t + "/running", reused = t + "/reused";
  for (const std::string& dir : {running, reused}) {
    ASSERT_NO_FATAL_FAILURE(MakeClosedStore(dir));
    ASSERT_EQ(::mkdir((dir + "/server").c_str(), 0700), 0);
    WriteFile(dir + "/server/SERVE",
              Sprintf(R"({"protocol":1,"server":"9.9","pid":%d,"instance":"AAAAAAAAAAAAAAAAAAAAAA",)"
                      R"("secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","endpoints":["unix://%s/server/q.sock"]})"
                      "\n",
                      ::getpid(), dir),
              0600);
  }
  const int held = ::open((running + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ScopeExit release([held] { ::close(held); });
  // A name that would print a line of its own, and a folder of that name
  // that is not empty; an archive to restore into it.
  const std::string forged = t + "/x\nquernhold: forged line", shown = t + "/x\\nquernhold: forged line";
  ASSERT_EQ(::mkdir(forged.c_str(), 0750), 0);
  WriteFile(forged + "/kept", "x");
  const std::string archive = t + "/b.zip";
  {
    internal::testutil::TempDir snap;
    WriteFile(snap.Join("kv.db"), "kv bytes");
    StringWriter w;
    ASSERT_FALSE(backup::WriteSnapshot(Context::Background(), snap.path(), {{"kv.db", "kv", 1}}, w, SystemNow()));
    WriteFile(archive, w.out);
  }
  // A link to a file whose name would print a line of its own, a link at a
  // log's name, and a store's name that would, whose socket path is short.
  const std::string forged_file = t + "/f\nquernhold: forged line", shown_file = t + "/f\\nquernhold: forged line";
  const std::string to_file = t + "/L", log_link = t + "/log-link";
  WriteFile(forged_file, "a file");
  ASSERT_EQ(::symlink(forged_file.c_str(), to_file.c_str()), 0);
  ASSERT_EQ(::symlink(plain.c_str(), log_link.c_str()), 0);
  const std::string named = t + "/s\nquernhold: forged line", shown_named = t + "/s\\nquernhold: forged line";
  // Names the system cannot open, though mkdir -p would make them.
  const std::string up_from_none = t + "/nosuch/../store", down_and_up = store_ + "/nosuch/..";
  const std::string backup_usage = "usage:\n  quernhold backup <dir> <file.zip>";
  std::vector<Row> rows = {
      // A directory that cannot be read: every command says why.
      {{"status", missing}, "quernhold: open " + missing + no_such, 1},
      {{"stop", missing}, "quernhold: open " + missing + no_such, 1},
      {{"logs", missing}, "quernhold: open " + missing + no_such, 1},
      {{"backup", missing, zip}, "quernhold: open " + missing + no_such, 1},
      {{"status", plain}, "quernhold: open " + plain + ": not a directory\n", 1},
      {{"logs", plain}, "quernhold: open " + plain + ": not a directory\n", 1},
      {{"backup", plain, zip}, "quernhold: open " + plain + ": not a directory\n", 1},
      // An archive's path that names a folder.
      {{"backup", store_, archives}, "quernhold: " + archives + ": is a directory\n", 1},
      // Help, asked of every command.
      {{"migrate", "--help"}, "usage, a name being the one sqldb::Open takes", 0},
      {{"schema", "-h"}, "usage, a name being the one sqldb::Open takes", 0},
      {{"migrate", "app", "-h"}, "usage, a name being the one sqldb::Open takes", 0},
      {{"version", "--help"}, "usage:\n  quernhold version   the release", 0},
      {{"help", "-h"}, "quernhold help <command>", 0},
      // A body of two lines: the second is indented, as a field's are.
      {{"logs", store_}, "INFO  api  first line\n    second line\n", 0},
      // Names typed with control characters are shown escaped on every path.
      {{"status", t + "/\x1b[31mred"}, "quernhold: open " + t + "/\\x1b[31mred" + no_such, 1},
      {{"logs", t + "/\x1b[31mred"}, "quernhold: open " + t + "/\\x1b[31mred" + no_such, 1},
      {{"logs", t + "/\x1b[1mbare"}, "quernhold: " + t + "/\\x1b[1mbare holds no store", 1},
      {{"backup", store_, t + "/\x1b]0;t\x07/x.zip"},
       "quernhold: " + t + "/\\x1b]0;t\\a/x.zip: write in the folder " + t + "/\\x1b]0;t\\a" + no_such, 1},
      {{"restore", t + "/\x1b[31mred.zip", t + "/r"}, "quernhold: open " + t + "/\\x1b[31mred.zip" + no_such, 1},
      {{"status", "--\x1b[2Jx"}, "quernhold: flag provided but not defined: -\\x1b[2Jx\n", 1},
      // An empty name, and an interruption before anything was made.
      {{"logs", ""}, "quernhold: logs takes a directory, and \"\" names none\n", 1},
      {{"serve", ""}, "quernhold: serve takes a directory, and \"\" names none\n", 1},
      {{"status", ""}, "quernhold: status takes a directory, and \"\" names none\n", 1},
      {{"backup", "", zip}, "quernhold: backup takes a directory, and \"\" names none\n", 1},
      {{"backup", store_, ""}, "quernhold: backup takes an archive, and \"\" names none\n", 1},
      {{"restore", "", t + "/r"}, "quernhold: restore takes an archive, and \"\" names none\n", 1},
      {{"restore", zip, ""}, "quernhold: restore takes a directory, and \"\" names none\n", 1},
      {{"restore", "-", t + "/never"},
       "quernhold: restore interrupted by SIGINT: nothing was restored, and " + t + "/never was not made\n", 1, true},
      // A line feed in a typed name is escaped as the other controls are.
      {{"status", forged + "/missing"}, "quernhold: open " + shown + "/missing" + no_such, 1},
      {{"status", "--json", forged + "/missing"}, "quernhold: open " + shown + "/missing" + no_such, 1},
      {{"logs", forged + "/missing"}, "quernhold: open " + shown + "/missing" + no_such, 1},
      {{"stop", forged + "/missing"}, "quernhold: open " + shown + "/missing" + no_such, 1},
      {{"backup", forged + "/missing", zip}, "quernhold: open " + shown + "/missing" + no_such, 1},
      {{"backup", store_, forged + "/missing/x.zip"},
       "quernhold: " + shown + "/missing/x.zip: write in the folder " + shown + "/missing" + no_such, 1},
      {{"restore", forged + "/missing.zip", t + "/r"}, "quernhold: open " + shown + "/missing.zip" + no_such, 1},
      {{"restore", archive, forged}, "quernhold: invalid request: restore into " + shown + ", which is not empty\n", 1},
      {{"status", "--" + forged}, "quernhold: flag provided but not defined: -" + shown + "\n", 1},
      // Where a typed name leads, a message shows it escaped too.
      {{"restore", archive, to_file},
       "quernhold: restore into " + to_file + ": open " + shown_file + ": not a directory\n", 1},
      {{"serve", to_file}, "quernhold: create " + to_file + ": mkdir " + shown_file + ": not a directory\n", 1},
      {{"serve", "--log", to_file + "/x.log", t + "/T"},
       "quernhold: serve --log: mkdir " + to_file + ": not a directory\n", 1},
      {{"serve", named, "--idle", "1s"},
       "\n  endpoint               unix://" + shown_named + "/server/quernhold.sock\n\n", 0},
      {{"serve", "--log", log_link, t + "/T"},
       "quernhold: serve --log: open " + log_link + ": the log file is a symbolic link, which serve does not follow\n",
       1},
      // A name the system cannot open is acted on by no command that reads.
      {{"stop", up_from_none}, "quernhold: open " + up_from_none + no_such, 1},
      {{"status", down_and_up}, "quernhold: open " + down_and_up + no_such, 1},
      {{"logs", up_from_none}, "quernhold: open " + up_from_none + no_such, 1},
      {{"backup", up_from_none, zip}, "quernhold: open " + up_from_none + no_such, 1},
      {{"backup", store_, t + "/nosuch/../y.zip"},
       "quernhold: " + t + "/nosuch/../y.zip: write in the folder " + t + "/nosuch/.." + no_such, 1},
      {{"mcp", down_and_up},
       "\"text\":\"open " + down_and_up + ": no such file or directory\",\"type\":\"text\"}],\"isError\":true",
       0,
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"logs","arguments":{}}})" "\n"},
      // An archive on standard input is kept in TMPDIR only when that is an
      // absolute path to a folder, else in /tmp.
      {{"restore", "-", t + "/spooled"},
       "quernhold: corrupt data: backup archive: zip: not a valid zip file: archive too short\n",
       1,
       false,
       "",
       {{"TMPDIR", "relative"}}},
      {{"restore", "-", t + "/spooled"},
       "quernhold: corrupt data: backup archive: zip: not a valid zip file: archive too short\n",
       1,
       false,
       "",
       {{"TMPDIR", missing}}},
      {{"restore", "-", t + "/spooled"},
       "quernhold: corrupt data: backup archive: zip: not a valid zip file: archive too short\n",
       1,
       false,
       "",
       {{"TMPDIR", plain}}},
      // Flags after the arguments are read, and help names no archive.
      {{"backup", store_, "--help"}, backup_usage, 0},
      {{"backup", store_, zip, "-h"}, backup_usage, 0},
      {{"restore", archive, t + "/r", "--help"}, backup_usage, 0},
      {{"backup", store_, zip, "--level", "warn"}, "quernhold: flag provided but not defined: -level\n", 1},
      // An archive's path that names a folder, to restore from.
      {{"restore", archives, t + "/new"}, "quernhold: " + archives + ": is a directory\n", 1},
      // Who serves a directory; stop with nothing to stop.
      {{"stop", none}, "\u25cb " + none + "  served by none\n", 0},
      {{"stop", gone},
       "\u25cb " + gone + "  served by none \u00b7 SERVE names pid 2147483000, which does not answer: dial unix " +
           gone + "/server/quernhold.sock: connect: no such file or directory\n",
       0},
      {{"stop", copy},
       Sprintf("\u25cb %s  served by none \u00b7 SERVE was written by pid %d for another directory\n", copy, pid),
       0},
      {{"status", copy}, Sprintf("\u25cf %s  SERVE was written by pid %d for another directory\n", copy, pid), 0},
      {{"status", gone}, "\u25cf " + gone + "  SERVE names pid 2147483000, which does not answer\n", 0},
      {{"status", moved}, Sprintf("\u25cf %s  served by (devel) \u00b7 pid %d \u00b7 up ", moved, pid), 0},
      {{"stop", running},
       Sprintf("quernhold: SERVE names pid %d, which holds %s and does not answer: dial unix %s/server/q.sock",
               ::getpid(), running, running),
       1},
      {{"stop", reused},
       Sprintf("\u25cb %s  served by none \u00b7 SERVE names pid %d, which does not answer: dial unix %s/server/q.sock: "
               "connect: no such file or directory\n",
               reused, ::getpid(), reused),
       0},
  };
  if (::geteuid() != 0) {  // permissions bind everyone but root
    const std::string shut = t + "/shut";
    ASSERT_EQ(::mkdir(shut.c_str(), 0), 0);
    for (const std::string command : {"status", "logs", "stop"})
      rows.push_back({{command, shut}, "quernhold: open " + shut + ": permission denied\n", 1});
  }
  for (const Row& row : rows) {
    Env env = {{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}};  // the pretty form, without colours
    env.insert(row.env.begin(), row.env.end());
    std::string trace;
    for (const std::string& a : row.args) trace += Printable(a) + " ";
    SCOPED_TRACE(trace);
    int input[2] = {-1, -1};  // held open until the interrupt
    if (row.interrupt) {
      ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    }
    std::string in = "/dev/null";
    if (!row.input.empty()) WriteFile(in = t + "/row.in", row.input);
    Proc p(tmp_.path(), row.args, env, in, -1, input[0]);
    if (row.interrupt) {
      ::close(input[0]);
      ASSERT_TRUE(p.WaitSignalsTaken());
      p.Signal(SIGINT);
    }
    const std::optional<int> code = p.Wait();
    if (row.interrupt) ::close(input[1]);
    const std::string said = p.Out() + p.Err();
    EXPECT_EQ(code, row.code) << said;
    EXPECT_THAT(said, HasSubstr(row.words));
    EXPECT_FALSE(HoldsControl(said)) << said;
  }
  EXPECT_TRUE(server.Running()) << "a command on the copy stopped the server of the moved directory";
  for (const std::string& made : {zip, t + "/r", t + "/new", std::string("--help"), t + "/--help", t + "/nosuch",
                                  t + "/y.zip", t + "/T", t + "/spooled"}) {
    struct stat st;
    EXPECT_NE(::lstat(made.c_str(), &st), 0) << made << " was made";
  }
  EXPECT_EQ(Quernhold(t, {"stop", moved}).code, 0);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

}  // namespace
}  // namespace quernhold::cmd
