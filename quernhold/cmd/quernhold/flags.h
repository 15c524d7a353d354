// The command line's flag parser: one set of flags per command, read with
// the rules every quernhold command shares.
//
//   FlagSet fs("status", kStatusUsage, 2);
//   bool json = false;
//   fs.Bool("json", &json);
//   if (Error err = fs.Parse(args)) return err;   // ErrHelp for -h
//   fs.Args();                                    // the words left
//
// A flag is written -name or --name; its value follows after "=" or as the
// next word; a switch is set by its name alone and takes a value only after
// "=" (--json=false). Parsing stops at the first word that is no flag ("-"
// included); "--" ends the flags and is dropped. -h, -help, --h and --help,
// unless defined, print the usage and fail with ErrHelp; any other bad flag
// prints its message and the usage, and fails with that message.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold::cmd {

// What Parse returns when the command line asks for help.
extern const Error ErrHelp;

class FlagSet {
 public:
  // name names the set in messages; usage is printed, with a line break, on
  // the descriptor err_fd when the flags ask for help or fail.
  FlagSet(std::string name, std::string usage, int err_fd);

  void String(const std::string& name, std::string* value);
  void Bool(const std::string& name, bool* value);
  void Int64(const std::string& name, std::int64_t* value);
  void Duration(const std::string& name, quernhold::Duration* value);

  // Reads flags from args until the first word that is no flag.
  Error Parse(std::span<const std::string> args);
  // The words after the flags that Parse read.
  const std::vector<std::string>& Args() const noexcept { return rest_; }
  // Whether a Parse so far set the flag (to any value, its default too).
  bool Given(const std::string& name) const { return given_.contains(name); }
  const std::string& name() const noexcept { return name_; }
  // Prints the usage text and a line break.
  void Usage() const;

 private:
  enum class Kind { String, Bool, Int64, Duration };
  struct Flag {
    Kind kind;
    void* value;
  };
  Error Fail(Error err) const;
  Error Set(const std::string& name, const Flag& flag, std::string_view text) const;

  std::string name_;
  std::string usage_;
  int err_fd_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
};

// A duration as the command line writes one: decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), the whole
// optionally signed, or a bare 0. Failures read `time: invalid duration "x"`.
Result<quernhold::Duration> ParseDuration(std::string_view text);

}  // namespace quernhold::cmd
