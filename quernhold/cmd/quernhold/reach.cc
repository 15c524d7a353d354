// Reaching the server of a store directory, and starting the directory's
// shared sidecar when none serves it.
//
// The sidecar is this very program ("serve --dir <abs> --local --log
// <abs>/server/serve.log"), spawned as /proc/self/exe: in the child, before
// its exec, that link still names the parent's executable, so the child runs
// the same program even when the file on disk was replaced by an upgrade
// since the parent started (the path captured at start names the new file,
// or "(deleted)"). The captured path is the child's argv[0] and the
// fallback where /proc is not mounted. The child gets a session of its own
// (Ctrl+C in the caller's terminal does not reach it), an empty signal mask
// and default dispositions, the null device for its standard streams and no
// other descriptor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>

#include "quernhold/base/format.h"
#include "quernhold/base/sync.h"
#include "quernhold/base/threads.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/wire/published.h"

extern char** environ;

namespace quernhold::cmd {

namespace files = ::quernhold::internal::files;

std::string ClientName() { return "quernhold-cli/" + std::string(Release()); }

Result<std::string> SelfExecutable() {
  static const Result<std::string> self = []() -> Result<std::string> {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return Fail(files::PathError("readlink", "/proc/self/exe", errno));
    return std::string(buf, static_cast<std::size_t>(n));
  }();
  return self;
}

namespace {

// The longest any command waits for a server that does not answer: for its
// WELCOME, and then for anything at all, a PONG to a PING included.
constexpr auto kAnswerWithin = std::chrono::seconds(10);

// A server that took the connection and never answered it (a stopped
// process): the command ends with this rather than wait for ever.
const Error ErrSilent = Sentinel(Error::New("accepted the connection and sent no WELCOME"));

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string_view SocketOf(std::string_view endpoint) {
  std::string_view socket = endpoint.substr(5);
  if (socket.starts_with("//")) socket.remove_prefix(2);
  return socket;
}

// For a record of a server that does not tell which directory it holds:
// whether the endpoint it names is this directory's own socket, in the
// directory's server folder (compared by real path) or in the folder that
// server falls back to, named after the directory's path.
Error OwnEndpoint(const std::string& abs, std::string_view endpoint) {
  const auto refuse = [&] {
    return Error::Wrap(Sprintf("SERVE names %s, which is not a socket of this directory", Printable(endpoint)),
                       {ErrOtherDirectory});
  };
  if (!endpoint.starts_with("unix:")) return refuse();
  const std::string socket_dir = files::Dir(SocketOf(endpoint));
  const std::string real = RealPath(socket_dir);
  if (!real.empty() && real == RealPath(files::Join(abs, "server"))) return {};
  const std::string folder = socket_dir.substr(socket_dir.find_last_of('/') + 1);
  const std::string real_abs = RealPath(abs);
  if (folder == wire::SocketFolderName(abs) || (!real_abs.empty() && folder == wire::SocketFolderName(real_abs))) return {};
  return refuse();
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The endpoint to dial for a record of this very directory: the one it
// names, unless that is a socket in a server folder that is no longer this
// directory's (the directory was moved or renamed since its server
// published): then the socket in the directory's own server folder, which
// moved along and is the same listener.
std::string Route(const std::string& abs, const std::string& endpoint) {
  if (!endpoint.starts_with("unix:")) return endpoint;
  const std::string socket(SocketOf(endpoint));
  const std::string folder = files::Dir(socket);
  if (folder.substr(folder.find_last_of('/') + 1) != "server") return endpoint;
  const std::string own = files::Join({abs, "server", "quernhold.sock"});
  if (SameFile(socket, own)) return endpoint;
  return "unix://" + own;
}

wire::Hello CliHello();

}  // namespace

const Error ErrOtherDirectory = Sentinel(Error::New("SERVE was written for another directory"));

Result<client::Conn> FoundHere(const Context& ctx, const NamedDir& dir) {
  const std::string& abs = dir.at;
  // What Found would read. A record it cannot read fails there with its own
  // error; one it can must be this very directory's: a server that tells
  // the directory it holds is trusted by that alone, whatever name either
  // side used; an older one's socket must lie where this directory's does.
  std::optional<wire::Published> published;
  std::ifstream in(files::Join({abs, "server", "SERVE"}), std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto parsed = wire::ParsePublished(text.str()); parsed && !parsed->Endpoints.empty()) published = *parsed;
  }
  std::string endpoint;
  if (published && !published->DirID.empty()) {
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0) return Fail(files::PathError("stat", Printable(dir.typed), errno));
    if (wire::DirID(st.st_dev, st.st_ino) != published->DirID)
      return Fail(Error::Wrap(Sprintf("SERVE was written by pid %d for another directory", published->PID),
                              {ErrOtherDirectory}));
    endpoint = Route(abs, published->Endpoints.front());
  } else if (published) {
    if (Error err = OwnEndpoint(abs, published->Endpoints.front())) return Fail(err);
    endpoint = published->Endpoints.front();
  }
  auto [bounded, cancel] = WithTimeout(ctx, kAnswerWithin);
  auto conn = published ? client::Proven(bounded, *published, endpoint, CliHello())
                        : client::Found(bounded, abs, CliHello());
  if (!conn && bounded.Done() && !ctx.Done())
    return Fail(Errorf("the server %w within %s", ErrSilent, DurationString(kAnswerWithin)));
  if (conn) conn->WatchSilence(kAnswerWithin);
  return conn;
}

Error Unanswered(const std::string& dir, Error err) {
  if (!Is(err, client::ErrSilent)) return err;
  return Error::Wrap(Sprintf("%s: the server stopped answering: it sent nothing for %s, not even a PONG",
                             Printable(dir), DurationString(kAnswerWithin)),
                     {err});
}

namespace {

constexpr int kAttempts = 2;
constexpr auto kAttempt = std::chrono::seconds(5);
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kMaxPause = std::chrono::milliseconds(100);

wire::Hello CliHello() {
  wire::Hello hello;
  hello.Protocol = 1;
  hello.Client = ClientName();
  return hello;
}

// The last lines of the sidecar's log, for an error message.
std::string Tail(const std::string& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  std::string text = buf.str();
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  text.erase(0, start);
  if (text.empty()) return "it wrote no log";
  std::size_t from = text.size();
  for (int lines = 0; lines < 5 && from != std::string::npos; ++lines) {
    from = from == 0 ? std::string::npos : text.rfind('\n', from - 1);
  }
  return from == std::string::npos ? text : text.substr(from + 1);
}

// How a child ended, from its waiter thread.
struct ChildEnd {
  Trigger ended;
  std::atomic<int> code{0};
};

Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // /proc/self/exe is resolved by the child before its exec: this program.
  const char* path = ::access("/proc/self/exe", X_OK) == 0 ? "/proc/self/exe" : exe.c_str();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path, &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("start the sidecar %s: %w", exe, files::ErrnoError(rc)));
  return pid;
}

struct Attempt {
  std::optional<client::Conn> conn;
  bool held = false;
};

Result<Attempt> StartSidecar(const Context& ctx, const std::string& exe, const NamedDir& dir,
                             const std::string& log_path) {
  auto pid = Spawn(exe, {exe, "serve", "--dir", dir.at, "--local", "--log", log_path});
  if (!pid) return Fail(pid.error());
  auto end = std::make_shared<ChildEnd>();
  Error spawned = SpawnDetached([end, child = *pid] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    end->code.store(r < 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status));
    end->ended.Poke();
  });
  if (spawned) return Fail(spawned);

  const SteadyTime deadline = SteadyClock::now() + kAttempt;
  Duration pause = kFirstPause;
  Attempt attempt;
  bool watching = true;
  for (;;) {
    if (SteadyClock::now() >= deadline) return attempt;
    {
      // Each look ends with the attempt, a server that never answers included.
      auto [look, cancel] = WithDeadline(ctx, deadline);
      if (auto conn = FoundHere(look, dir)) {
        attempt.conn = std::move(*conn);
        return attempt;
      }
    }
    if (ctx.Done()) return Fail(ctx.Err());
    const SteadyTime until = std::min(deadline, SteadyClock::now() + pause);
    WaitResult w = watching ? WaitAny({&end->ended}, ctx, until) : WaitAny({}, ctx, until);
    if (w.index == WaitResult::kContextEnded) return Fail(ctx.Err());
    if (w.index == 0) {
      const int code = end->code.load();
      if (code != 3) return Fail(Errorf("the sidecar exited with %d: %s", code, Tail(log_path)));
      attempt.held = true;
      watching = false;
    }
    pause = std::min<Duration>(pause * 2, kMaxPause);
  }
}

}  // namespace

Result<client::Conn> ReachStore(const Context& ctx, const NamedDir& dir) {
  auto found = FoundHere(ctx, dir);
  if (found) return std::move(*found);
  if (ctx.Done()) return Fail(ctx.Err());
  // A server that holds the directory and does not answer: a sidecar could
  // not take its place.
  if (Is(found.error(), ErrSilent)) return Fail(Errorf("%s: %w", Printable(dir.typed), found.error()));
  // A directory that cannot be read (missing, not a directory, not ours to
  // read) is named by why, as status names it.
  const int fd = ::open(dir.at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(files::PathError("open", dir.typed, errno));
  ::close(fd);
  struct stat st;
  if (::stat(files::Join(dir.at, "LOCK").c_str(), &st) != 0) {
    return Fail(Errorf(
        "%s holds no store: a store's directory has its LOCK, and one is made by its application or by quernhold "
        "serve, never by a read",
        dir.typed));
  }
  auto exe = SelfExecutable();
  if (!exe) return Fail(exe.error());
  const std::string log_path = files::Join({dir.at, "server", "serve.log"});
  std::string message = "no sidecar answered";
  for (int i = 0; i < kAttempts; ++i) {
    auto attempt = StartSidecar(ctx, *exe, dir, log_path);
    if (!attempt) return Fail(attempt.error());
    if (attempt->conn) return std::move(*attempt->conn);
    if (attempt->held) message = "another process holds the directory, and no sidecar of it answers";
  }
  return Fail(Errorf("%s: %s", message, Tail(log_path)));
}

}  // namespace quernhold::cmd
