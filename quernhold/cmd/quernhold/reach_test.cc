// Which server a command reaches: only one that serves the very directory
// it was given, and never by waiting for ever on one that does not answer.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/base/format.h"
#include "quernhold/cmd/quernhold/child.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/server/internal/client/byte_stream.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/published.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/store.h"

namespace quernhold::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Proc;
using testing::Quernhold;
using testing::Ran;
using testing::WriteFile;

class ReachTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& dir : served_) (void)Quernhold(tmp_.path(), {"stop", dir});
  }
  // A closed store whose sidecar the test stops at its end.
  std::string Store(const std::string& name) {
    const std::string dir = tmp_.Join(name);
    testing::MakeClosedStore(dir);
    served_.push_back(dir);
    return dir;
  }
  static std::int64_t ServerPid(const std::string& dir) {
    auto s = testing::StatusOf(dir);
    return s && s->Server ? s->Server->PID : 0;
  }
  static bool Alive(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }
  // A SERVE naming the endpoint, with a secret nobody proves.
  static void Publish(const std::string& dir, const std::string& endpoint_json) {
    ::mkdir((dir + "/server").c_str(), 0700);
    WriteFile(dir + "/server/SERVE",
              R"({"protocol":1,"server":"9.9","pid":2147483000,"instance":"AAAAAAAAAAAAAAAAAAAAAA",)"
              R"("secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","endpoints":[")" + endpoint_json + "\"]}\n",
              0600);
  }

  // Appends one record through the server at the endpoint, as an
  // application connected there would.
  static bool AppendRecord(const std::string& endpoint, const std::string& body) {
    server::wire::Hello hello;
    hello.Client = "cli-test";
    auto conn = client::Dial(Context::Background(), endpoint, hello);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) return false;
    server::wire::RecordsBatch batch;
    server::wire::Record r;
    r.At = SystemNow().UnixNano();
    r.Stream = "api";
    r.Name = "event";
    r.Body = body;
    batch.Records.push_back(r);
    auto answer = conn->Call(Context::Background(), 0x0501, batch);
    (void)conn->Close();
    EXPECT_TRUE(answer.has_value()) << answer.error().Text();
    return answer.has_value();
  }

  internal::testutil::TempDir tmp_;
  std::vector<std::string> served_;
};

// cp -a of a served directory copies its SERVE, which names the original's
// socket; the original's server proves SERVE's secret all the same. Every
// command on the copy must leave the original alone and reach (or start)
// the copy's own server. Directories deep enough that a socket's path in
// them would not fit have their sockets in a private folder named after
// the directory, under XDG_RUNTIME_DIR.
TEST_F(ReachTest, ACopiedDirectoryIsServedByItsOwnServerNeverTheOriginals) {
  const std::string deep(64, 'd');
  const testing::Env env = {{"XDG_RUNTIME_DIR", tmp_.Join("run")}};
  ASSERT_EQ(::mkdir(tmp_.Join("run").c_str(), 0700), 0);
  for (const auto& [orig_name, copy_name] : {std::pair<std::string, std::string>{"orig", "copy"},
                                             {"a/" + deep + "/orig", "b/" + deep + "/copy"}}) {
    SCOPED_TRACE(orig_name);
    const std::string orig = Store(orig_name);
    Ran started = Quernhold(tmp_.path(), {"backup", orig, tmp_.Join("orig.zip")}, env);
    ASSERT_EQ(started.code, 0) << started.err;
    const std::int64_t orig_pid = ServerPid(orig);
    ASSERT_TRUE(Alive(orig_pid));
    auto published = testing::StatusOf(orig);
    ASSERT_TRUE(published && published->Server);
    const std::string endpoint = published->Server->Endpoints.at(0);
    EXPECT_EQ(endpoint.starts_with("unix://" + orig + "/server/"), orig_name == "orig") << endpoint;
    // A sidecar without sessions stops after 30 s idle; a connection held
    // to the original keeps it serving however slowly this test runs.
    server::wire::Hello hello;
    hello.Client = "cli-test";
    auto keep = client::Dial(Context::Background(), endpoint, hello);
    ASSERT_TRUE(keep.has_value()) << keep.error().Text();

    const std::string copy = tmp_.Join(copy_name);
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    auto copied = RunCollect({"cp", "-a", orig, copy}, tmp_.path());
    ASSERT_TRUE(copied && !copied->failed) << (copied ? copied->output : copied.error().Text());
    served_.push_back(copy);
    ASSERT_EQ(testing::ReadFile(copy + "/server/SERVE"), testing::ReadFile(orig + "/server/SERVE"));

    Ran status = Quernhold(tmp_.path(), {"status", "--json", copy}, env);
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("\"answers\": false"));
    EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", orig}, env).out, HasSubstr("\"answers\": true"));

    Ran stop = Quernhold(tmp_.path(), {"stop", copy}, env);
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, Sprintf("\u25cb %s  served by none \u00b7 SERVE was written by pid %d for another directory\n",
                                copy, orig_pid));
    EXPECT_TRUE(Alive(orig_pid)) << "stop of the copy stopped the original's server";

    // The commands that start a sidecar start the copy's own.
    Ran backup = Quernhold(tmp_.path(), {"backup", copy, tmp_.Join("copy.zip")}, env);
    ASSERT_EQ(backup.code, 0) << backup.err;
    const std::int64_t copy_pid = ServerPid(copy);
    EXPECT_TRUE(Alive(copy_pid));
    EXPECT_NE(copy_pid, orig_pid);
    Ran logs = Quernhold(tmp_.path(), {"logs", copy}, env);
    EXPECT_EQ(logs.code, 0) << logs.err;
    EXPECT_EQ(ServerPid(copy), copy_pid);
    EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", copy}, env).out, HasSubstr("\"answers\": true"));

    Ran stop_copy = Quernhold(tmp_.path(), {"stop", copy}, env);
    EXPECT_EQ(stop_copy.code, 0) << stop_copy.err;
    EXPECT_TRUE(Proc::WaitFor([&] { return !Alive(copy_pid); }, std::chrono::seconds(20)));
    EXPECT_TRUE(Alive(orig_pid));
    EXPECT_EQ(ServerPid(orig), orig_pid);
    (void)keep->Close();
  }
}

// A served directory that is moved (mv) keeps its server: what that server
// opens after the move opens where the directory now is, never at its old
// path, and the commands on the new path reach it. A copy then made at the
// old path (cp -a, SERVE and all) gets a server of its own and leaves the
// moved one alone. Once both servers stop, nothing of theirs is left in the
// runtime folder. A directory moved so deep that the path of the socket in
// its server folder is past what a socket address holds is reached all the
// same.
TEST_F(ReachTest, AMovedDirectoryKeepsItsServerAndACopyAtItsOldPathGetsItsOwn) {
  const std::string deep(64, 'd');
  const std::string run = tmp_.Join("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  const testing::Env env = {{"XDG_RUNTIME_DIR", run}};
  const struct {
    std::string from, to;  // folders of the directory, served and then moved
  } moves[] = {
      {"short", "short"},
      {"long/" + deep, "long/" + deep},
      {"near", "far/" + deep},
  };
  for (const auto& [from, to] : moves) {
    SCOPED_TRACE(from + " to " + to);
    const std::string orig = Store(from + "/orig");
    const std::string moved = tmp_.Join(to + "/moved");
    served_.push_back(moved);
    std::filesystem::create_directories(tmp_.Join(to));
    // backup starts the sidecar and opens no engine of an empty store.
    Ran started = Quernhold(tmp_.path(), {"backup", orig, tmp_.Join("orig.zip")}, env);
    ASSERT_EQ(started.code, 0) << started.err;
    const std::int64_t pid = ServerPid(orig);
    ASSERT_TRUE(Alive(pid));
    auto published = testing::StatusOf(orig);
    ASSERT_TRUE(published && published->Server);
    std::string endpoint = published->Server->Endpoints.at(0);

    ASSERT_EQ(::rename(orig.c_str(), moved.c_str()), 0);
    // The socket moved along with its server folder, or stayed in the
    // server's private folder.
    if (endpoint.starts_with("unix://" + orig + "/")) endpoint = "unix://" + moved + endpoint.substr(7 + orig.size());
    ASSERT_TRUE(AppendRecord(endpoint, "written before the copy"));
    EXPECT_FALSE(std::filesystem::exists(orig)) << "the server wrote at the directory's old path";
    EXPECT_TRUE(std::filesystem::exists(moved + "/records.db"));
    Ran logs_moved = Quernhold(tmp_.path(), {"logs", moved}, env);
    EXPECT_EQ(logs_moved.code, 0) << logs_moved.err;
    EXPECT_THAT(logs_moved.out, HasSubstr("written before the copy"));
    EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", moved}, env).out, HasSubstr("\"answers\": true"));

    auto copied = RunCollect({"cp", "-a", moved, orig}, tmp_.path());
    ASSERT_TRUE(copied && !copied->failed) << (copied ? copied->output : copied.error().Text());
    ASSERT_TRUE(AppendRecord(endpoint, "written after the copy"));
    EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", orig}, env).out, HasSubstr("\"answers\": false"));
    (void)Quernhold(tmp_.path(), {"stop", orig}, env);
    EXPECT_TRUE(Alive(pid)) << "stop of the copy stopped the moved directory's server";
    Ran logs_copy = Quernhold(tmp_.path(), {"logs", orig}, env);
    EXPECT_EQ(logs_copy.code, 0) << logs_copy.err;
    EXPECT_THAT(logs_copy.out, Not(HasSubstr("written after the copy")));
    const std::int64_t copy_pid = ServerPid(orig);
    EXPECT_TRUE(Alive(copy_pid));
    EXPECT_NE(copy_pid, pid);
    EXPECT_THAT(Quernhold(tmp_.path(), {"logs", moved}, env).out, HasSubstr("written after the copy"));

    for (const auto& [dir, server] : {std::pair{moved, pid}, std::pair{orig, copy_pid}}) {
      Ran stop = Quernhold(tmp_.path(), {"stop", dir}, env);
      EXPECT_EQ(stop.code, 0) << stop.err;
      EXPECT_THAT(stop.out, HasSubstr("stopped"));
      EXPECT_TRUE(Proc::WaitFor([&] { return !Alive(server); }, std::chrono::seconds(20)));
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run), {}), 0) << "a server left its folder behind";
}

// A directory deep enough that its socket lives in a private folder, served
// through one name and reached through another: a symbolic link to it, or
// the real path of the link it was served by.
TEST_F(ReachTest, EveryNameOfADeepDirectoryReachesItsServer) {
  const std::string deep(64, 'd');
  const testing::Env env = {{"XDG_RUNTIME_DIR", tmp_.Join("run")}};
  ASSERT_EQ(::mkdir(tmp_.Join("run").c_str(), 0700), 0);
  const std::string real = Store("real/" + deep + "/store");
  const std::string link = tmp_.Join("link/" + deep + "/store");
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  for (const auto& [served_as, reached_as] : {std::pair{link, real}, std::pair{real, link}}) {
    SCOPED_TRACE("served as " + served_as);
    Ran started = Quernhold(tmp_.path(), {"backup", served_as, tmp_.Join("x.zip")}, env);
    ASSERT_EQ(started.code, 0) << started.err;
    const std::int64_t pid = ServerPid(real);
    ASSERT_TRUE(Alive(pid));

    EXPECT_THAT(Quernhold(tmp_.path(), {"status", "--json", reached_as}, env).out, HasSubstr("\"answers\": true"));
    Ran logs = Quernhold(tmp_.path(), {"logs", reached_as}, env);
    EXPECT_EQ(logs.code, 0) << logs.err;
    EXPECT_EQ(ServerPid(real), pid) << "another sidecar was started";
    Ran stop = Quernhold(tmp_.path(), {"stop", reached_as}, env);
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_THAT(stop.out, HasSubstr(Sprintf("stopped (devel) \u00b7 pid %d", pid)));
    EXPECT_TRUE(Proc::WaitFor([&] { return !Alive(pid); }, std::chrono::seconds(20)));
  }
}

// A runtime folder named by a relative path, or one that is not there, is
// passed over: the address a server publishes is absolute, so that every
// command finds the server from any working folder, and nothing is made
// outside the store but the server's own folder.
TEST_F(ReachTest, ARelativeOrMissingRuntimeFolderIsPassedOver) {
  const std::string deep(64, 'd');
  const std::string tmpdir = tmp_.Join("tmpdir"), here = tmp_.Join("here"), elsewhere = tmp_.Join("elsewhere");
  for (const std::string& d : {tmpdir, here, elsewhere}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  for (const std::string& runtime : {std::string("relative-run"), tmp_.Join("missing/run")}) {
    SCOPED_TRACE(runtime);
    const testing::Env env = {{"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", tmpdir}};
    const std::string dir = Store((runtime.starts_with("/") ? "missing-" : "relative-") + deep + "/store");
    // Served from one working folder, reached from another.
    Proc serve(tmp_.path(), {"serve", dir}, env, "/dev/null", -1, -1, here);
    ASSERT_TRUE(Proc::WaitFor([&] { return ServerPid(dir) != 0 || !serve.Running(); }, std::chrono::seconds(30)));
    auto published = testing::StatusOf(dir);
    ASSERT_TRUE(published && published->Server) << serve.Err();
    EXPECT_THAT(published->Server->Endpoints.at(0), StartsWith("unix://" + tmpdir + "/quernhold-"));
    EXPECT_FALSE(std::filesystem::exists(here + "/relative-run"));
    EXPECT_FALSE(std::filesystem::exists(tmp_.Join("missing")));

    Proc status(tmp_.path(), {"status", "--json", dir}, env, "/dev/null", -1, -1, elsewhere);
    EXPECT_EQ(status.Wait(), 0) << status.Err();
    EXPECT_THAT(status.Out(), HasSubstr("\"answers\": true"));
    Proc stop(tmp_.path(), {"stop", dir}, env, "/dev/null", -1, -1, elsewhere);
    EXPECT_EQ(stop.Wait(), 0) << stop.Err();
    EXPECT_THAT(stop.Out(), HasSubstr(Sprintf("stopped (devel) \u00b7 pid %d", serve.pid())));
    if (stop.Out().find("stopped") != std::string::npos) {
      EXPECT_EQ(serve.Wait(), 0) << serve.Err();
    }
  }
}

// A server that holds the directory and has stopped answering (a stopped
// process: its socket still takes connections). No command waits for it
// without end; each names what happened.
TEST_F(ReachTest, AServerThatNeverAnswersEndsEveryCommandWithAClearError) {
  const std::string dir = tmp_.Join("store");
  testing::MakeClosedStore(dir);
  auto held = Open(Context::Background(), dir);
  ASSERT_TRUE(held.has_value());
  WriteFile(dir + "/records.db", "");  // so that the agent's logs tool reaches for the server
  ASSERT_EQ(::mkdir((dir + "/server").c_str(), 0700), 0);
  const std::string socket_path = dir + "/server/quernhold.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);  // and never accepts
  Publish(dir, "unix://" + socket_path);
  WriteFile(tmp_.Join("mcp.in"),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"logs","arguments":{}}})" "\n");

  const std::string silent = "the server accepted the connection and sent no WELCOME within 10s";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err, out;  // err: standard error whole; out: held by standard output
  } cases[] = {
      {{"logs", dir}, 1, "quernhold: " + dir + ": " + silent + "\n", ""},
      {{"logs", "-f", dir}, 1, "quernhold: " + dir + ": " + silent + "\n", ""},
      {{"backup", dir, tmp_.Join("x.zip")}, 1, "quernhold: " + dir + ": " + silent + "\n", ""},
      {{"stop", dir},
       1,
       "quernhold: SERVE names pid 2147483000, which does not answer, so nothing serves " + dir + ": " + silent + "\n",
       ""},
      {{"status", dir}, 0, "", "SERVE names pid 2147483000, which does not answer"},
      {{"mcp", dir}, 0, "", "\"text\":\"" + dir + ": " + silent + "\",\"type\":\"text\"}],\"isError\":true"},
  };
  std::vector<std::unique_ptr<Proc>> procs;
  for (const Case& c : cases)
    procs.push_back(std::make_unique<Proc>(tmp_.path(), c.args, testing::Env{},
                                           c.args[0] == "mcp" ? tmp_.Join("mcp.in") : "/dev/null"));
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Generous: the bound is 10 s, and this only checks that it ends.
    const std::optional<int> code = procs[i]->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "still waiting";
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(procs[i]->Err(), c.err);
    EXPECT_THAT(procs[i]->Out(), HasSubstr(c.out));
  }
  struct stat st;
  EXPECT_NE(::stat(tmp_.Join("x.zip").c_str(), &st), 0);
  ::close(listener);
  ASSERT_FALSE((*held)->Close(Context::Background()));
}

// The server of a directory, published in its SERVE, that answers every
// handshake, proving SERVE's secret, and then nothing: it reads what comes,
// PINGs included, and answers none of it (a server hung after it took the
// connection).
class WelcomeThenNothing {
 public:
  explicit WelcomeThenNothing(const std::string& dir) {
    ::mkdir((dir + "/server").c_str(), 0700);
    const std::string path = dir + "/server/quernhold.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    server::wire::Published rec{.Protocol = 1,
                                .Server = "9.9",
                                .PID = 2147483000,
                                .Instance = std::string(22, 'A'),
                                .Secret = std::string(43, 'A'),  // 32 zero bytes
                                .Endpoints = {"unix://" + path},
                                .Sidecar = false};
    WriteFile(dir + "/server/SERVE", rec.JSON(), 0600);
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serving_.emplace_back([fd] { Serve(fd); });
      }
    });
  }
  ~WelcomeThenNothing() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    accepting_.join();
    for (std::thread& t : serving_) t.join();  // each ends with its client
    ::close(listener_);
  }

 private:
  static void Serve(int fd) {
    auto stream = server::internal::client::SocketStream(fd);
    server::wire::Reader reader(*stream, 1 << 20);
    std::string body;
    if (!reader.Header()) return;
    auto said = reader.Body(body);
    server::wire::Hello hello;
    if (!said || hello.Decode(*said) || !hello.Challenge) return;
    const server::wire::Welcome welcome{.Protocol = 1,
                                        .Server = "9.9",
                                        .Instance = std::string(16, 'i'),
                                        .Capability = "admin",
                                        .MaxBody = 1 << 20,
                                        .InFlight = 256,
                                        .ConnectionCredit = 8 << 20,
                                        .StreamCredit = 2 << 20,
                                        .Engines = {"kv", "records"},
                                        .Now = 1700000000000,
                                        .Proof = server::wire::Prove(std::string(32, '\0'), *hello.Challenge)};
    std::string frame, message;
    welcome.Append(message);
    server::wire::AppendFrame(frame, {.Kind = server::wire::Kind::Welcome}, message);
    if (stream->Write(frame)) return;
    while (reader.Header() && reader.Body(body)) {
    }
  }

  int listener_ = -1;
  std::thread accepting_;
  std::vector<std::thread> serving_;
};

// A server that answered the handshake and then stopped answering: every
// command that waits on it ends within the bound with a clear error, logs -f
// included, which would otherwise wait for records for ever.
TEST_F(ReachTest, AServerThatStopsAnsweringAfterItsWelcomeEndsEveryCommand) {
  const std::string dir = tmp_.Join("store");
  testing::MakeClosedStore(dir);
  auto held = Open(Context::Background(), dir);
  ASSERT_TRUE(held.has_value());
  WriteFile(dir + "/records.db", "");  // so that the agent's logs tool reaches for the server
  WriteFile(tmp_.Join("mcp.in"),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"logs","arguments":{}}})" "\n");
  {
    WelcomeThenNothing hung(dir);
    const std::string silent = dir + ": the server stopped answering: it sent nothing for 10s, not even a PONG";
    struct Case {
      std::vector<std::string> args;
      int code;
      std::string err, out;  // err: standard error whole; out: held by standard output
    } cases[] = {
        {{"logs", dir}, 1, "quernhold: " + silent + "\n", ""},
        {{"logs", "-f", dir}, 1, "quernhold: " + silent + "\n", ""},
        {{"backup", dir, tmp_.Join("x.zip")}, 1, "quernhold: " + silent + "\n", ""},
        {{"stop", dir}, 1, "quernhold: " + silent + "\n", ""},
        {{"mcp", dir}, 0, "", "\"text\":\"" + silent + "\",\"type\":\"text\"}],\"isError\":true"},
    };
    std::vector<std::unique_ptr<Proc>> procs;
    for (const Case& c : cases)
      procs.push_back(std::make_unique<Proc>(tmp_.path(), c.args, testing::Env{},
                                             c.args[0] == "mcp" ? tmp_.Join("mcp.in") : "/dev/null"));
    for (std::size_t i = 0; i < procs.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      // Generous: the bound is 10 s, and this only checks that it ends.
      const std::optional<int> code = procs[i]->Wait(std::chrono::seconds(60));
      ASSERT_TRUE(code.has_value()) << "still waiting";
      EXPECT_EQ(*code, c.code);
      EXPECT_EQ(procs[i]->Err(), c.err);
      EXPECT_THAT(procs[i]->Out(), HasSubstr(c.out));
    }
  }
  struct stat st;
  EXPECT_NE(::stat(tmp_.Join("x.zip").c_str(), &st), 0);
  ASSERT_FALSE((*held)->Close(Context::Background()));
}

// What SERVE names reaches the terminal escaped, whether the socket is
// missing from this directory's server folder or lies outside it; either
// way nothing serves the directory, and stop has nothing to stop.
TEST_F(ReachTest, StopShowsWhatServeNamesAndNeverObeysIt) {
  const std::string dir = tmp_.Join("store");
  testing::MakeClosedStore(dir);
  struct Case {
    std::string endpoint_json, shown;
  } cases[] = {
      {"unix://" + dir + "/server/\\u001b[8mgone\\u0007.sock", dir + "/server/\\x1b[8mgone\\a.sock"},
      {"unix:///nowhere/\\u001b]0;title\\u0007/quernhold.sock", "unix:///nowhere/\\x1b]0;title\\a/quernhold.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Publish(dir, c.endpoint_json);
    Ran stop = Quernhold(tmp_.path(), {"stop", dir});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_THAT(stop.out, StartsWith("\u25cb " + dir + "  served by none \u00b7 SERVE names "));
    EXPECT_THAT(stop.out, HasSubstr(c.shown));
    EXPECT_THAT(stop.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(stop.out, Not(HasSubstr("\a")));
  }
}

}  // namespace
}  // namespace quernhold::cmd
