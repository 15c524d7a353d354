// Running the built quernhold program from tests, as a user would: a
// separate process with its own arguments, environment and standard
// streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/store.h"

extern char** environ;

namespace quernhold::cmd::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// What status reads of a directory, named as the test names it.
inline Result<DirectoryStatus> StatusOf(const std::string& dir) {
  auto named = ResolveDir(dir);
  if (!named) return Fail(named.error());
  return ReadStatus(*named);
}

// A store directory whose application has closed it: only its LOCK.
inline void MakeClosedStore(const std::string& dir) {
  auto store = Open(Context::Background(), dir);
  ASSERT_TRUE(store.has_value());
  ASSERT_FALSE((*store)->Close(Context::Background()));
}

// The environment a test runs the program with: the test's own, without
// the variables that change the program's look, plus what `set` gives
// (an empty optional removes a variable).
using Env = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> BuildEnv(const Env& set) {
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* drop : {"NO_COLOR", "FORCE_COLOR", "LOG_LEVEL", "LOG_FORMAT", "LOG_TIME"}) env.erase(drop);
  env["TERM"] = "xterm";
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

// One run of the program: standard output and error go to files under
// `scratch`, standard input comes from a file or the null device; it works
// in the folder cwd, when given, else in the test's.
class Proc {
 public:
  Proc(const std::string& scratch, std::vector<std::string> args, const Env& env = {},
       const std::string& stdin_path = "/dev/null", int stdout_fd = -1, int stdin_fd = -1,
       const std::string& cwd = {})
      : out_path_(scratch + "/out." + std::to_string(++Counter())), err_path_(out_path_ + ".err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    }
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    args.insert(args.begin(), QH_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = BuildEnv(env);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, QH_PROGRAM, &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
  }
  ~Proc() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // Waits until the program has taken over SIGINT and SIGTERM (blocked
  // them for its signal thread), so that a signal sent now reaches the
  // command rather than ending a process still starting.
  bool WaitSignalsTaken(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    return WaitFor(
        [&] {
          std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
          for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigBlk:")) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return ((mask >> (SIGINT - 1)) & 1) != 0 && ((mask >> (SIGTERM - 1)) & 1) != 0;
          }
          return false;
        },
        within);
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or -1 after a death by signal; nullopt when it is still
  // running after `within` (then it is killed).
  std::optional<int> Wait(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    if (code_) return code_;
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return code_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Running() { return !code_ && !Wait(std::chrono::milliseconds(0)); }

  std::string Out() const { return ReadFile(out_path_); }
  std::string Err() const { return ReadFile(err_path_); }

  // Waits until standard error (or output) holds the text.
  bool WaitErr(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    return WaitFor([&] { return Err().find(text) != std::string::npos; }, within);
  }
  bool WaitOut(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    return WaitFor([&] { return Out().find(text) != std::string::npos; }, within);
  }

  template <class F>
  static bool WaitFor(F ready, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  std::string out_path_, err_path_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

struct Ran {
  int code = -2;
  std::string out, err;
};

// Runs the program to its end.
inline Ran Quernhold(const std::string& scratch, std::vector<std::string> args, const Env& env = {},
               const std::string& stdin_path = "/dev/null") {
  Proc p(scratch, std::move(args), env, stdin_path);
  auto code = p.Wait();
  EXPECT_TRUE(code.has_value()) << "the program did not end";
  return {code.value_or(-2), p.Out(), p.Err()};
}

// Runs the program with standard output on a pseudo-terminal and returns
// what the terminal showed.
inline Ran RunOnTerminal(const std::string& scratch, std::vector<std::string> args, const Env& env = {}) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty";
    return {};
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  Proc p(scratch, std::move(args), env, "/dev/null", slave);
  ::close(slave);
  std::string shown;
  char buf[4096];
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program closed its end
    shown.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  auto code = p.Wait();
  return {code.value_or(-2), shown, p.Err()};
}

}  // namespace quernhold::cmd::testing
