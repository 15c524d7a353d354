// quernhold stop: asks the server of a store directory to stop, and returns
// once it has dropped the connection. It starts nothing.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "quernhold/base/format.h"
#include "quernhold/base/sync.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::cmd {

namespace {
constexpr server::wire::Method kStopMethod = 0x0001;
constexpr auto kStillServes = std::chrono::seconds(15);

// Whether a dial failed because nothing listens at the socket SERVE names:
// it is gone, or nobody accepts on it (its server has ended).
bool NothingListens(const Error& err) {
  const auto* e = As<internal::files::Errno>(err);
  return e != nullptr && (e->code == ENOENT || e->code == ECONNREFUSED);
}

// Whether a process of that id runs.
bool Runs(std::int64_t pid) {
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
         (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Whether SERVE's process may still serve dir where this command could not
// dial: it holds the directory's lock, as a server does while it holds the
// directory (the kernel's list of locks names each holder and the file).
// A process that runs under a reused id holds no such lock. Where the list
// cannot be read, a process that runs is taken to serve.
bool MayServe(std::int64_t pid, const std::string& dir) {
  if (!Runs(pid)) return false;
  struct stat lock{};
  if (::stat(internal::files::Join(dir, "LOCK").c_str(), &lock) != 0) return false;
  std::ifstream locks("/proc/locks");
  if (!locks) return true;
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" after its number.
    std::istringstream in(line);
    std::string number, kind, mode, access, file;
    std::int64_t holder = 0;
    if (!(in >> number >> kind >> mode >> access >> holder >> file) || kind != "FLOCK" || holder != pid) continue;
    unsigned maj = 0, mnr = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &mnr, &inode) == 3 && maj == major(lock.st_dev) &&
        mnr == minor(lock.st_dev) && inode == lock.st_ino)
      return true;
  }
  return false;
}
}  // namespace

Error StopServing(const Context& ctx, Args args) {
  std::string dir_flag;
  FlagSet flags("stop", std::string(UsageOf("stop")), 2);
  flags.String("dir", &dir_flag);
  auto typed = ParseWithDir(flags, args, dir_flag);
  if (!typed) return typed.error();
  auto named = ResolveDir(*typed);
  if (!named) return named.error();
  const std::string& dir = named->typed;
  auto s = ReadStatus(*named);
  if (!s) return s.error();
  const bool c = Colors(1);
  // Nothing serves the directory: nothing to stop, and the same success
  // whatever SERVE says (the reason follows "served by none").
  const auto none = [&](std::string_view why) {
    const std::string said = why.empty() ? "served by none" : "served by none \u00b7 " + std::string(why);
    return WriteOut(1, Sprintf("%s %s  %s\n", Paint(c, kDim, kCircle), Paint(c, kBold, Printable(dir)),
                               Paint(c, kDim, said)));
  };
  if (!s->Server) return none("");
  const ServerStatus& srv = *s->Server;
  auto conn = FoundHere(ctx, *named);
  if (!conn) {
    if (ctx.Done()) return ctx.Err();
    // The cause may quote SERVE (a socket's path): shown, never obeyed.
    const Error& cause = conn.error();
    if (Is(cause, ErrOtherDirectory)) return none(Printable(cause.Text()));
    const bool may_serve = MayServe(srv.PID, named->at);
    if (NothingListens(cause) && !may_serve)
      return none(Sprintf("SERVE names pid %d, which does not answer: %s", srv.PID, Printable(cause.Text())));
    // A process that holds the directory's lock serves it, or keeps its
    // sidecar out: never said to be nothing.
    if (may_serve)
      return Error::Wrap(Sprintf("SERVE names pid %d, which holds %s and does not answer: %s", srv.PID,
                                 Printable(dir), Printable(cause.Text())),
                         {cause});
    return Error::Wrap(Sprintf("SERVE names pid %d, which does not answer, so nothing serves %s: %s", srv.PID,
                               Printable(dir), Printable(cause.Text())),
                       {cause});
  }
  auto answer = conn->Call(ctx, kStopMethod, server::wire::Empty{});
  if (!answer) {
    Error closed = conn->Close();
    (void)closed;  // the call's failure is what the user needs
    return Unanswered(dir, answer.error());
  }
  // From here only the server's end of the connection is awaited, for as
  // long as a stop may take.
  conn->WatchSilence(Duration(0));
  WaitResult w = WaitAny({&conn->Done()}, ctx, SteadyClock::now() + kStillServes);
  Error closed = conn->Close();
  (void)closed;  // the server drops the connection itself; closing our end only frees it
  if (w.index == WaitResult::kContextEnded) return ctx.Err();
  if (w.index == WaitResult::kTimedOut) {
    return Errorf("the server of %s, pid %d, was asked to stop and still serves after %s", Printable(dir), srv.PID,
                  DurationString(kStillServes));
  }
  return WriteOut(1, Sprintf("%s %s  stopped %s\n", Paint(c, kDim, kCircle), Paint(c, kBold, Printable(dir)),
                             Paint(c, kDim, Sprintf("%s \u00b7 pid %d", Printable(srv.Version), srv.PID))));
}

}  // namespace quernhold::cmd
