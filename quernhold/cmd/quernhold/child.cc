/*
 * Starts a program with posix_spawnp, with its standard output and error joined in one pipe and
 * standard input from /dev/null, then reads the pipe to its end and waits for the process. Only a
 * failed pipe or spawn becomes the Result's error; a nonzero exit or a signal goes in Ran.failed.
 */
#include "quernhold/cmd/quernhold/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "quernhold/base/format.h"

extern char** environ;

namespace quernhold::cmd {

Result<Ran> RunCollect(const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& extra) {
  int fds[2];
  // Close-on-exec keeps the parent's read end out of the child; the dup2 actions give the child
  // its own copies on descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  // The child starts with no signals blocked, whatever mask the calling thread holds.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An extra entry replaces the inherited one of its name: getenv finds the first.
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const std::size_t eq = entry.find('=');
    const std::string_view named = entry.substr(0, eq + 1);  // "NAME="
    // Example: inherited "PATH=/bin" gives named "PATH=", so an extra "PATH=/x" drops it; an entry
    // without '=' is kept.
    if (eq == std::string_view::npos ||
        std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(named); }))
      env_s.emplace_back(entry);
  }
  env_s.insert(env_s.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns its error number rather than setting errno.
    return Fail(Errorf("run %s: %s", args[0], std::strerror(rc)));
  }
  Ran ran;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ran.failed = Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) ran.failed = Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  return ran;
}

}  // namespace quernhold::cmd
