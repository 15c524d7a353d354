// serve, status and stop of a real store directory, each a process of its
// own, talking over the directory's real socket.
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/server/server.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store.h"

namespace quernhold::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace quernhold::cmd::testing;

// Each test gets its own temporary directory; Dir only names a path in it, and serve creates the
// store there.
class ServeTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& name = "store") const { return tmp_.Join(name); }
  bool Exists(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // A failed stat leaves st zeroed, so Mode returns 0; the mask keeps the permission and special
  // bits and drops the file type.
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  internal::testutil::TempDir tmp_;
};

// With only a directory, ParseServe picks the foreground mode and sets idle to 0, so nothing ends
// this serve but stop; waiting for "endpoint" means the banner is complete before anything is
// checked.
TEST_F(ServeTest, ForegroundServesUntilStopped) {
  const std::string dir = Dir();
  Proc serve(tmp_.path(), {"serve", dir});
  ASSERT_TRUE(serve.WaitErr("endpoint")) << serve.Err();
  // The banner pads its labels with %-22s: the 20-character "apps find it through" gets two spaces
  // plus the separating one.
  EXPECT_THAT(serve.Err(), HasSubstr("\u25cf serving " + dir + " \u00b7 Ctrl+C to stop\n  apps find it through   " +
                                     dir + "/server/SERVE\n  endpoint               unix:"));
  ASSERT_TRUE(Exists(dir + "/server/SERVE"));

  Ran status = Quernhold(tmp_.path(), {"status", dir});
  EXPECT_EQ(status.code, 0);
  // Uptime is shown in whole minutes, and a server this young rounds to "0m".
  EXPECT_THAT(status.out, StartsWith(Sprintf("\u25cf %s  served by (devel) \u00b7 pid %d \u00b7 up 0m\n\n", dir,
                                             static_cast<int>(serve.pid()))));
  Ran json = Quernhold(tmp_.path(), {"status", "--json", dir});
  EXPECT_THAT(json.out, HasSubstr("\"answers\": true"));
  EXPECT_THAT(json.out, HasSubstr(Sprintf("\"pid\": %d,", static_cast<int>(serve.pid()))));

  // Another serve of the same directory: exit 3 and one error line.
  Ran second = Quernhold(tmp_.path(), {"serve", dir, "--idle", "1s"});
  // The second store's open fails because the first holds the directory, and serve reports that as
  // the held-directory error with exit 3.
  EXPECT_EQ(second.code, 3);
  EXPECT_THAT(second.err, StartsWith("quernhold: the directory is held by another store: already in use: "));
  // The error text must fit on a single line: exactly one newline in standard error.
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;

  // It does not end when idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Foreground idle is 0 unless --idle is given, and the shared wait starts no idle watcher for 0,
  // so the first serve outlives the 1.5 s pause.
  EXPECT_TRUE(serve.Running());

  Ran stop = Quernhold(tmp_.path(), {"stop", dir});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, Sprintf("\u25cb %s  stopped (devel) \u00b7 pid %d\n", dir, static_cast<int>(serve.pid())));
  EXPECT_EQ(serve.Wait(), 0) << serve.Err();
  // Serve unpublishes as it ends, which removes SERVE.
  EXPECT_FALSE(Exists(dir + "/server/SERVE"));
  // No "quernhold:" prefix on standard error means serve printed no error while stopping.
  EXPECT_THAT(serve.Err(), ::testing::Not(HasSubstr("quernhold:")));

  Ran none = Quernhold(tmp_.path(), {"stop", dir});
  // Stopping a directory nobody serves is not an error.
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "\u25cb " + dir + "  served by none\n");
  Ran after = Quernhold(tmp_.path(), {"status", dir});
  EXPECT_EQ(after.out, "\u25cb " + dir + "  served by none\n\n  " + std::string(66, '\0').replace(0, 66, "") +
                           "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
                           "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n  total             0 B\n");
}

// The first Ctrl+C ends serve cleanly; a second one during the shutdown is
// swallowed rather than killing the process.
TEST_F(ServeTest, InterruptEndsServeWithSuccess) {
  // Each signal gets its own directory, so the second run does not meet the first one's store.
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string dir = Dir(sig == SIGINT ? "int" : "term");
    Proc serve(tmp_.path(), {"serve", dir});
    ASSERT_TRUE(serve.WaitErr("endpoint")) << serve.Err();
    // The signals are sent only once serve has taken them, or they would hit the default action
    // and kill it.
    ASSERT_TRUE(serve.WaitSignalsTaken());
    serve.Signal(sig);
    serve.Signal(sig);
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
    EXPECT_THAT(serve.Err(), ::testing::Not(HasSubstr("quernhold:")));
    EXPECT_FALSE(Exists(dir + "/server/SERVE"));
  }
}

// Two runs share one log path: the second appends, so the count of "msg=serving" lines equals the
// run number, and the missing folders are made on the first run.
TEST_F(ServeTest, LocalEndsWhenIdleAndAppendsToItsLog) {
  const std::string dir = Dir();
  const std::string log = tmp_.Join("logs/deep/serve.log");
  for (int run = 1; run <= 2; ++run) {
    // --local without the foreground form logs its start as text to the --log file instead of a
    // banner, which leaves standard error empty.
    Ran r = Quernhold(tmp_.path(), {"serve", "--dir", dir, "--local", "--idle", "1s", "--log", log});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = ReadFile(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 0, true);
    std::size_t servings = 0;
    for (std::size_t at = 0; (at = text.find("msg=serving", at)) != std::string::npos; ++at) ++servings;
    EXPECT_EQ(servings, static_cast<std::size_t>(run)) << text;
  }
  // OpenLog makes each folder 0700 and the file 0600; these checks expect exactly those modes.
  EXPECT_EQ(Mode(tmp_.Join("logs")), 0700u);
  EXPECT_EQ(Mode(tmp_.Join("logs/deep")), 0700u);
  EXPECT_EQ(Mode(log), 0600u);
  // The foreground form with an explicit idle time ends too.
  Ran fg = Quernhold(tmp_.path(), {"serve", dir, "--idle", "1s"});
  // An explicit --idle survives ParseServe, which resets idle to 0 only when the flag was not
  // given, so this foreground serve ends on its own.
  EXPECT_EQ(fg.code, 0) << fg.err;
}

// serve may hold as many descriptors as the system lets it: started with a
// soft limit below the hard one, it raises it.
TEST_F(ServeTest, ServeRaisesItsDescriptorLimitToTheHardOne) {
  // The test lowers its own soft limit to 256 so the child inherits it, then restores it right
  // after starting the child; the hard limit must exceed 256 for the lowering to mean anything.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_GT(was.rlim_max, 256u);
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Proc serve(tmp_.path(), {"serve", "--dir", Dir(), "--local", "--idle", "1s"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(serve.WaitErr("msg=serving")) << serve.Err();
  // "Max open files  <soft>  <hard>  files"
  std::istringstream limits(ReadFile("/proc/" + std::to_string(serve.pid()) + "/limits"));
  std::string soft, hard;
  // The /proc limits file gives the soft value and then the hard one after the "Max open files"
  // label.
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    fields >> soft >> hard;
  }
  // RaiseDescriptorLimit set the soft limit to the hard one, so both read the old hard value.
  EXPECT_EQ(soft, std::to_string(was.rlim_max));
  EXPECT_EQ(hard, std::to_string(was.rlim_max));
  EXPECT_EQ(serve.Wait(), 0) << serve.Err();
}

// A symbolic link at the log's name is not followed.
TEST_F(ServeTest, LogFileIsNotASymbolicLink) {
  // The link's target holds "keep\n"; it must still hold exactly that after serve refuses the
  // link.
  const std::string target = tmp_.Join("elsewhere");
  WriteFile(target, "keep\n");
  ASSERT_EQ(::symlink(target.c_str(), tmp_.Join("serve.log").c_str()), 0);
  Ran r = Quernhold(tmp_.path(), {"serve", "--dir", Dir(), "--local", "--log", tmp_.Join("serve.log")});
  // The log is opened before the store, so this failure exits 1 before any store directory exists.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("quernhold: serve --log: open " + tmp_.Join("serve.log")));
  EXPECT_EQ(ReadFile(target), "keep\n");
  EXPECT_FALSE(Exists(Dir())) << "the store is not opened when its log cannot be";
}

TEST_F(ServeTest, StdioEndsAtTheEndOfItsInput) {
  // The session ends when its standard input ends, which ServePrivate counts as success, so serve
  // exits 0.
  Ran r = Quernhold(tmp_.path(), {"serve", "--dir", Dir(), "--stdio"});
  EXPECT_EQ(r.code, 0) << r.err;
  // --clock is accepted only with --stdio.
  Ran clocked = Quernhold(tmp_.path(), {"serve", "--dir", Dir(), "--stdio", "--clock", "2026-10-03T09:00:00Z"});
  EXPECT_EQ(clocked.code, 0) << clocked.err;
  // The store directory keeps its LOCK file after the store has closed.
  EXPECT_TRUE(Exists(Dir() + "/LOCK"));
}

// A private server speaks the protocol on its standard streams, runs on the
// test clock it was given, and ends on the stop method.
TEST_F(ServeTest, StdioServesItsParentOnATestClock) {
  // The child gets to_child[0] and from_child[1]; the parent closes its copies of those ends so
  // that each pipe sees its end once the other side closes.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  Proc serve(tmp_.path(), {"serve", "--dir", Dir(), "--stdio", "--clock", "2026-10-03T09:00:00Z"}, {}, "",
             from_child[1], to_child[0]);
  ::close(to_child[0]);
  ::close(from_child[1]);
  server::wire::Hello hello;
  hello.Client = "cli-test";
  auto conn = client::New(Context::Background(), client::DescriptorPair(from_child[0], to_child[1]), hello);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto now = conn->Call(Context::Background(), 0x0002, server::wire::Clock{});
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  server::wire::Clock at;
  // Decode returns an empty error when it succeeds.
  ASSERT_FALSE(at.Decode(*now));
  // The server's clock answers in Unix milliseconds, equal to the --clock time and not the
  // system's.
  EXPECT_EQ(at.At, ParseRFC3339("2026-10-03T09:00:00Z")->UnixMilli());
  auto stopped = conn->Call(Context::Background(), 0x0001, server::wire::Empty{});
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  // The server's Stop option cancels the wait, so the process exits 0 after answering.
  EXPECT_EQ(serve.Wait(), 0) << serve.Err();
  (void)conn->Close();
}

// A remote listener needs a tokens file; port 0 lets the system pick a free port, which the regex
// accepts whatever it is, and without --local nothing is published.
TEST_F(ServeTest, RemoteListenerAndItsRefusals) {
  const std::string tokens = tmp_.Join("tokens");
  WriteFile(tokens, "admin " + std::string(43, 'A') + "\n", 0600);
  Proc remote(tmp_.path(), {"serve", "--dir", Dir(), "--listen", "tcp:127.0.0.1:0", "--tokens", tokens});
  ASSERT_TRUE(remote.WaitErr("msg=serving")) << remote.Err();
  ASSERT_TRUE(remote.WaitSignalsTaken());
  EXPECT_TRUE(std::regex_search(remote.Err(), std::regex("endpoints=tcp://127\\.0\\.0\\.1:[0-9]+ pid=")))
      << remote.Err();
  EXPECT_FALSE(Exists(Dir() + "/server/SERVE")) << "remote alone publishes nothing";
  remote.Signal(SIGTERM);
  EXPECT_EQ(remote.Wait(), 0) << remote.Err();

  // A unix: address is not remote, so ServeShared closes the listener it opened and fails with
  // exit 1.
  Ran local = Quernhold(tmp_.path(), {"serve", "--dir", Dir(), "--listen", "unix:" + tmp_.Join("s.sock"), "--tokens",
                                      tokens});
  EXPECT_EQ(local.code, 1);
  EXPECT_THAT(local.err, HasSubstr("quernhold: serve --listen unix:" + tmp_.Join("s.sock") +
                                   " is local; --local serves the directory's own"));
}

// kv counts its -wal and -shm files: 1536 + 4096 + 32768 = 38400 bytes, 37.5 KiB. notes.txt is no
// database and is left out, and blobs count 100 + 24 = 124 bytes in 2 files.
TEST_F(ServeTest, StatusOfADirectorysFiles) {
  const std::string dir = Dir();
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir + "/sql").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir + "/blobs").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir + "/blobs/ab").c_str(), 0750), 0);
  WriteFile(dir + "/LOCK", "");
  WriteFile(dir + "/kv.db", std::string(1536, 'k'));
  WriteFile(dir + "/kv.db-wal", std::string(4096, 'w'));
  WriteFile(dir + "/kv.db-shm", std::string(32768, 's'));
  WriteFile(dir + "/jobs.db", std::string(1023, 'j'));
  WriteFile(dir + "/sql/app.db", std::string(1048576, 'q'));
  WriteFile(dir + "/sql/notes.txt", "not a database");
  WriteFile(dir + "/blobs/ab/one", std::string(100, 'b'));
  WriteFile(dir + "/blobs/two", std::string(24, 'b'));
  Ran text = Quernhold(tmp_.path(), {"status", dir});
  EXPECT_EQ(text.code, 0);
  std::string rule;
  for (int i = 0; i < 22; ++i) rule += "\u2500";
  // The total is 1023 + 38400 + 1048576 + 124 = 1088123 bytes, which shows as 1.0 MiB.
  EXPECT_EQ(text.out, "\u25cb " + dir + "  served by none\n\n"
                      "  jobs           1023 B\n"
                      "  kv           37.5 KiB\n"
                      "  sql/app       1.0 MiB\n"
                      "  blobs           124 B  2 files\n"
                      "  " + rule + "\n"
                      "  total         1.0 MiB\n");
  Ran json = Quernhold(tmp_.path(), {"status", dir, "--json"});
  EXPECT_EQ(json.out, "{\n  \"dir\": \"" + dir + "\",\n  \"locked\": true,\n  \"files\": [\n"
                      "    {\n      \"name\": \"jobs.db\",\n      \"bytes\": 1023\n    },\n"
                      "    {\n      \"name\": \"kv.db\",\n      \"bytes\": 38400\n    },\n"
                      "    {\n      \"name\": \"sql/app.db\",\n      \"bytes\": 1048576\n    }\n  ],\n"
                      "  \"blobs\": {\n    \"files\": 2,\n    \"bytes\": 124\n  }\n}\n");
  Ran bare = Quernhold(tmp_.path(), {"status", "--dir", tmp_.path()});
  EXPECT_EQ(bare.code, 1);
  // Without a LOCK the directory is refused as a store, with exit 1.
  EXPECT_EQ(bare.err, "quernhold: " + tmp_.path() + " holds no LOCK, which every store's directory does\n");
}

// SERVE names a process and a socket that do not answer; status reports that, and stop still ends
// with "served by none" and exit 0.
TEST_F(ServeTest, StaleServeDoesNotAnswer) {
  const std::string dir = Dir();
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir + "/server").c_str(), 0700), 0);
  WriteFile(dir + "/LOCK", "");
  WriteFile(dir + "/server/SERVE",
            R"({"protocol":1,"server":"9.9","pid":2147483000,"instance":"AAAAAAAAAAAAAAAAAAAAAA",)"
            R"("secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","endpoints":["unix:)" + dir +
                R"(/server/gone.sock"]})" "\n");
  Ran text = Quernhold(tmp_.path(), {"status", dir});
  EXPECT_THAT(text.out, StartsWith("\u25cf " + dir + "  SERVE names pid 2147483000, which does not answer\n"));
  Ran json = Quernhold(tmp_.path(), {"status", dir, "--json"});
  EXPECT_THAT(json.out, HasSubstr("\"answers\": false"));
  EXPECT_THAT(json.out, HasSubstr("\"version\": \"9.9\""));
  Ran stop = Quernhold(tmp_.path(), {"stop", dir});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_THAT(stop.out, StartsWith("\u25cb " + dir +
                                   "  served by none \u00b7 SERVE names pid 2147483000, which does not answer: "));
}

// A server in this test process whose version carries terminal control
// characters, and whose stop function does not stop it.
class PeerServer {
 public:
  // Opens the store, makes a server whose Stop does nothing, publishes it in the directory and
  // serves its listener on a thread.
  PeerServer(const std::string& dir, std::string version) {
    auto store = Open(Context::Background(), dir);
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    auto srv = server::Server::New(*store_, {.Version = std::move(version), .Stop = [] {}});
    EXPECT_TRUE(srv.has_value());
    srv_ = std::move(*srv);
    auto published = srv_->Publish(Context::Background());
    EXPECT_TRUE(published.has_value());
    unpublish_ = published->second;
    // The thread captures this, so a PeerServer must stay where it was made.
    serving_ = std::thread([this, l = published->first] { (void)srv_->Serve(Context::Background(), l); });
  }
  // The order follows ServeLogged's: unpublish, close with a 10-second deadline, join the serving
  // thread, and drop the server before the store closes.
  ~PeerServer() {
    (void)unpublish_();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    (void)srv_->Close(ctx);
    serving_.join();
    srv_.reset();
    (void)store_->Close(Context::Background());
  }

 private:
  std::unique_ptr<Store> store_;
  std::unique_ptr<server::Server> srv_;
  server::Unpublish unpublish_;
  std::thread serving_;
};

TEST_F(ServeTest, TextsFromTheServerAreEscapedAndAnInterruptedStopFails) {
  const std::string dir = Dir();
  PeerServer peer(dir, "1.0\x1b[2J\x07\u009b2J\x7f");
  Ran status = Quernhold(tmp_.path(), {"status", dir}, {{"FORCE_COLOR", "1"}});
  // With colors forced, status still escapes each control character as text.
  EXPECT_THAT(status.out, HasSubstr("served by 1.0\\x1b[2J\\a\\u009b2J\\x7f "));
  // --json escapes C1 controls and DEL too, and stays the same JSON.
  Ran json = RunOnTerminal(tmp_.path(), {"status", "--json", dir});
  EXPECT_THAT(json.out, HasSubstr("\"version\": \"1.0\\u001b[2J\\u0007\\u009b2J\\u007f\""));
  for (const Ran& r : {status, json}) {
    // None of the raw control bytes may reach either output.
    for (std::string_view raw : {"\x1b[2J", "\a", "\u009b", "\x7f"}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
  }

  // The server answers the stop and keeps serving: Ctrl+C ends the wait,
  // and the command fails, since the server may still be serving.
  Proc stop(tmp_.path(), {"stop", dir});
  // stop waits for the server to end, which this one never does; after 2 s it is still waiting,
  // and SIGINT makes it fail with exit 1 and print nothing to standard output.
  ASSERT_TRUE(stop.WaitSignalsTaken());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(stop.Running()) << stop.Err();
  stop.Signal(SIGINT);
  EXPECT_EQ(stop.Wait(), 1);
  EXPECT_EQ(stop.Err(), "quernhold: stop interrupted by SIGINT: the server may still be serving\n");
  EXPECT_EQ(stop.Out(), "");
}

TEST(StatusTexts, SizesAndUptimes) {
  const std::pair<std::int64_t, std::string> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KiB"},       {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"}, {1073741824, "1.0 GiB"}, {std::int64_t{1} << 50, "1024.0 TiB"},
  };
  // Sizes under 1024 stay in bytes; above that they take one decimal in 1024-based units, up to
  // TiB, so 1 << 50 shows as 1024.0 TiB.
  for (const auto& [n, text] : sizes) EXPECT_EQ(SizeText(n), text) << n;
  using namespace std::chrono;
  // Uptime rounds to the nearest minute: 30 s gives 1m, 29 s 0m, and 59m40s rounds to 60 minutes
  // and shows as 1h 0m.
  const std::pair<Duration, std::string> uptimes[] = {
      {seconds(30), "1m"}, {seconds(29), "0m"}, {minutes(59) + seconds(40), "1h 0m"},
      {hours(25), "1d 1h"}, {hours(2) + minutes(5), "2h 5m"},
  };
  for (const auto& [d, text] : uptimes) EXPECT_EQ(UptimeText(d), text);
}

}  // namespace
}  // namespace quernhold::cmd
