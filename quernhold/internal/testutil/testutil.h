// Helpers shared by the tests of every package.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quernhold::internal::testutil {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  // path() joined with a relative name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// n bytes that do not compress, the same for the same seed.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Sets or unsets an environment variable for the life of the object, then
// puts the previous value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(value);
  }
  ~EnvVar() { Set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// What a child of RunSelfUntilKilled reported, and how it ended.
struct KilledChild {
  std::string out;         // every byte it wrote to its report pipe
  bool signaled = false;   // killed by the signal, not ended by itself
  int exit_code = -1;      // when it ended by itself
};

// Starts this test binary again as a child running only the test `filter`
// (started fresh rather than forked: a fork of a process with threads may
// not start threads of its own under ThreadSanitizer), with the variables of
// `env` ("NAME=value") added to its environment and `fd_var` naming the
// write end of a pipe it reports on; once it has reported `lines` lines,
// waits `after`, kills it with SIGKILL and reaps it. When `until` is given,
// the kill also waits for it to hold (checked every millisecond, for at most
// a minute), so that a loaded machine still gets work done before the kill.
KilledChild RunSelfUntilKilled(const std::string& filter, std::vector<std::string> env, const std::string& fd_var,
                               int lines, std::chrono::milliseconds after,
                               const std::function<bool()>& until = {});

}  // namespace quernhold::internal::testutil
