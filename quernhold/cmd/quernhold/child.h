// Running a child program to its end and collecting what it printed
// (package use: the migrate and schema commands run CMake, CTest and the
// application's tests this way).
#pragma once

#include <string>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::cmd {

struct Ran {
  std::string output;  // standard output and standard error together
  Error failed;        // "exit status N", "signal: N", or empty
};
// Runs args (args[0] found through PATH) in dir with this process's
// environment and extra (each "NAME=value", in place of an inherited one of
// that name) added last, standard input
// /dev/null, and waits for it; not cancelled by an interrupt of this
// command. An error only when it cannot start.
Result<Ran> RunCollect(const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& extra = {});

}  // namespace quernhold::cmd
