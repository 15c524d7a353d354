/*
 * Decides whether output may be coloured: IsTerminal looks only at the descriptor's file type from
 * fstat, and Colors applies the environment rules in order before falling back to IsTerminal.
 */
#include "quernhold/internal/term/term.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace quernhold::internal::term {
namespace {

// The variable's value; empty when unset.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

bool IsTerminal(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool Colors(int fd) {
  if (!Env("NO_COLOR").empty()) return false;
  if (Env("TERM") == "dumb") return false;
  // Any non-empty value other than exactly "0" forces colour, including "00" and "false".
  if (const std::string_view force = Env("FORCE_COLOR"); !force.empty() && force != "0") return true;
  return IsTerminal(fd);
}

}  // namespace quernhold::internal::term
