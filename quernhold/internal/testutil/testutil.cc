/*
 * Creates and removes test scratch directories, and runs this test binary again as a killable
 * child that reports over a pipe. TempDir picks its base from TMPDIR, falling back to /tmp, lets
 * mkdtemp make a fresh directory, and removes it recursively when it goes. RunSelfUntilKilled
 * passes the pipe's write end to the child by environment variable. It reads the pipe until the
 * child has written enough lines, then waits and kills it. It collects whatever output is left
 * only after reaping the child.
 */
#include "quernhold/internal/testutil/testutil.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quernhold::internal::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the XXXXXX in place, which is
  // why the string is passed by its data.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/quernhold-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

KilledChild RunSelfUntilKilled(const std::string& filter, std::vector<std::string> env, const std::string& fd_var,
                               int lines, std::chrono::milliseconds after,
                               const std::function<bool()>& until) {
  KilledChild k;
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (std::string& e : env) env_text.push_back(std::move(e));
  // The child inherits the pipe's write end across execve and finds its number under fd_var.
  env_text.push_back(fd_var + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "test", only = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), only.data(), nullptr};
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(fds[0]);
    // The child runs the same executable through /proc/self/exe, with only the given test
    // selected.
    execve("/proc/self/exe", argv, envp.data());
    // Reached only when execve fails; _exit skips the exit handlers of the copied process.
    _exit(127);
  }
  // The parent drops its write end so that read returns 0 once the child's copy closes.
  close(fds[1]);
  char buf[4096];
  ssize_t n = 0;
  // Stops at `lines` newlines or at end of pipe; one read may bring more lines than asked.
  while (std::count(k.out.begin(), k.out.end(), '\n') < lines && (n = read(fds[0], buf, sizeof buf)) > 0)
    k.out.append(buf, static_cast<std::size_t>(n));
  std::this_thread::sleep_for(after);
  if (until) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!until() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  k.signaled = WIFSIGNALED(status);
  if (WIFEXITED(status)) k.exit_code = WEXITSTATUS(status);
  while ((n = read(fds[0], buf, sizeof buf)) > 0) k.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return k;
}

}  // namespace quernhold::internal::testutil
