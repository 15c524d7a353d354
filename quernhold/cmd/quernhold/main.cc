// The quernhold program's entry: signals, the command's context, dispatch
// and the exit code.
//
// SIGINT and SIGTERM are blocked before any thread starts and taken by one
// thread with sigwait: the first cancels the command's context (a command
// then winds down: serve drains its sessions, logs -f ends), later ones are
// swallowed, so a second Ctrl+C cannot cut a server's drain short. Children
// are started with an empty signal mask, so they do not inherit the block.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/threads.h"
#include "quernhold/cmd/quernhold/cli.h"

namespace quernhold::cmd {
namespace {

// Commands whose interruption is their normal end: they exit 0. Every other
// command interrupted part way fails, saying what it left undone.
bool EndsOnInterrupt(std::string_view command) {
  return command == "serve" || command == "logs" || command == "status" || command == "mcp";
}

std::string_view LeftUndone(std::string_view command) {
  if (command == "backup") return "no archive was written";
  if (command == "restore") return "the directory was left empty";
  if (command == "stop") return "the server may still be serving";
  return "it did not finish";
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") return ExitCode(PrintHelp(1), 2);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The self path is captured before the command may replace the binary.
  (void)SelfExecutable();  // a failure is reported when a sidecar is needed

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto interrupted = std::make_shared<std::atomic<int>>(0);
  auto canceler = std::make_shared<Canceler>(std::move(cancel));
  Error spawned = SpawnDetached([set, canceler, interrupted] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      int none = 0;
      if (interrupted->compare_exchange_strong(none, sig)) (*canceler)();
    }
  });
  if (spawned) return ExitCode(spawned, 2);

  Error err = Dispatch(ctx, args);
  if (ctx.Done() && Is(err, ErrCanceled)) {
    const int sig = interrupted->load();
    if (EndsOnInterrupt(args[0])) {
      err = {};
    } else {
      const Undone* undone = As<Undone>(err);
      const std::string what(undone ? std::string_view(undone->what) : LeftUndone(args[0]));
      err = Errorf("%s interrupted by %s: %s", args[0], sig == SIGTERM ? "SIGTERM" : "SIGINT", what);
    }
  }
  std::fflush(nullptr);
  return ExitCode(err, 2, args);
}

}  // namespace
}  // namespace quernhold::cmd

int main(int argc, char** argv) { std::exit(quernhold::cmd::Run(argc, argv)); }
