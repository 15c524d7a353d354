/*
 * Reads command-line words into typed variables registered by name. Each registration stores a
 * kind and a pointer in flags_. Parse walks the words, looks each flag up and hands its text to
 * Set, which converts it by kind and writes through the pointer. Every failure goes through Fail,
 * which prints the message and the usage on err_fd_ before returning the error. Parse leaves the
 * unread words in rest_, and given_ keeps growing across calls; ParseDuration converts the text
 * that Duration flags take.
 */
#include "quernhold/cmd/quernhold/flags.h"

#include <charconv>
#include <limits>
#include <optional>

#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/cmd/quernhold/cli.h"

namespace quernhold::cmd {

// ExitCode treats this error as success, so -h exits 0 after the usage that Parse has already
// printed.
const Error ErrHelp = Sentinel(Error::New("flag: help requested"));

FlagSet::FlagSet(std::string name, std::string usage, int err_fd)
    : name_(std::move(name)), usage_(std::move(usage)), err_fd_(err_fd) {}

// Registering a name again replaces the earlier entry. The pointer must stay valid through every
// Parse, and its target keeps its value until a flag sets it.
void FlagSet::String(const std::string& name, std::string* value) { flags_[name] = {Kind::String, value}; }
void FlagSet::Bool(const std::string& name, bool* value) { flags_[name] = {Kind::Bool, value}; }
void FlagSet::Int64(const std::string& name, std::int64_t* value) { flags_[name] = {Kind::Int64, value}; }
void FlagSet::Duration(const std::string& name, quernhold::Duration* value) {
  flags_[name] = {Kind::Duration, value};
}

void FlagSet::Usage() const { (void)WriteFd(err_fd_, usage_ + "\n"); }  // nowhere to report a failed usage

// The error text goes out before the usage and is also returned, so a caller that prints it again
// shows it twice, as ExitCode does.
Error FlagSet::Fail(Error err) const {
  (void)WriteFd(err_fd_, PrintableLines(err.Text()) + "\n");  // the error is returned as well
  Usage();
  return err;
}

namespace {

// The words a switch's value may be, as the flag rules read booleans.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

// The kind chosen at registration tells which type flag.value points to. On any failure the target
// is left as it was.
Error FlagSet::Set(const std::string& name, const Flag& flag, std::string_view text) const {
  switch (flag.kind) {
    case Kind::String:
      *static_cast<std::string*>(flag.value) = std::string(text);
      return {};
    case Kind::Bool: {
      auto b = ParseBool(text);
      if (!b) return Fail(Errorf("invalid boolean value %q for -%s: parse error", text, name));
      *static_cast<bool*>(flag.value) = *b;
      return {};
    }
    case Kind::Int64: {
      std::string_view digits = text;
      // std::from_chars takes a leading '-' but no '+', so "+12" is read as "12".
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The end check catches trailing text: "12x" stops at 'x'. An empty value gives
      // invalid_argument. Too many digits still reach the end, so they fall to the range check, as
      // "99999999999999999999" does.
      if (ec == std::errc::invalid_argument || end != digits.data() + digits.size())
        return Fail(Errorf("invalid value %q for flag -%s: parse error", text, name));
      if (ec == std::errc::result_out_of_range)
        return Fail(Errorf("invalid value %q for flag -%s: value out of range", text, name));
      *static_cast<std::int64_t*>(flag.value) = v;
      return {};
    }
    case Kind::Duration: {
      auto d = ParseDuration(text);
      if (!d) return Fail(Errorf("invalid value %q for flag -%s: %v", text, name, d.error()));
      *static_cast<quernhold::Duration*>(flag.value) = *d;
      return {};
    }
  }
  return {};
}

Error FlagSet::Parse(std::span<const std::string> args) {
  // Only the latest call's leftover words are kept, while given_ keeps the flags of every call.
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty word, a lone "-" and any word not starting with '-' end the flags and stay in
    // rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      if (body.size() == 1) {  // "--": the flags end here
        ++i;
        break;
      }
      body.remove_prefix(1);
    }
    // A name must start after the dashes: "---x" leaves "-x" and "-=x" leaves "=x", and both are
    // refused.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail(Errorf("bad flag syntax: %s", Printable(arg)));
    std::string name(body);
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--n=-7" gives name "n" and value "-7", and a value may itself
    // hold '='.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only when no flag of that name is registered.
      if (name == "help" || name == "h") {
        Usage();
        return ErrHelp;
      }
      return Fail(Errorf("flag provided but not defined: -%s", Printable(name)));
    }
    if (it->second.kind == Kind::Bool) {
      // A switch never takes the next word: "--on false" sets it true and leaves "false" as the
      // first leftover word.
      if (Error err = Set(name, it->second, value.value_or("true"))) return err;
    } else {
      if (!value) {
        // The next word is taken whatever it is, even one starting with '-', so "--n -7" sets -7.
        if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -%s", name));
        value = args[++i];
      }
      if (Error err = Set(name, it->second, *value)) return err;
    }
    given_.insert(name);
  }
  // i points at the first unread word, which is one past a "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// Each number-and-unit segment is added in nanoseconds to an unsigned total that is kept no larger
// than INT64_MAX, and the sign is applied only at the end.
Result<quernhold::Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail(Errorf("time: invalid duration %q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero may lack a unit; "00" or "5" fail below with a missing unit.
  if (s == "0") return quernhold::Duration(0);
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid();
    std::uint64_t whole = 0;
    std::size_t n = 0;
    for (; n < s.size() && digit(s[n]); ++n) {
      // This check comes before the multiply so that whole * 10 + 9 cannot wrap the unsigned type;
      // the next check holds the result to INT64_MAX.
      if (whole > (kMax - 9) / 10 + 1) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[n] - '0');
      if (whole > kMax) return invalid();
    }
    const bool pre = n > 0;
    s.remove_prefix(n);
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t m = 0;
      bool overflow = false;
      // Digits past what frac can hold are still consumed but add nothing, so the fraction is
      // truncated.
      for (; m < s.size() && digit(s[m]); ++m) {
        if (overflow) continue;
        if (frac > (kMax - 9) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[m] - '0');
        scale *= 10;
      }
      post = m > 0;
      s.remove_prefix(m);
    }
    // A segment such as "." or ".s" has no digits at all.
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    if (u == 0) return Fail(Errorf("time: missing unit in duration %q", text));
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t per = 0;
    if (unit == "ns") per = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") per = 1'000;
    else if (unit == "ms") per = 1'000'000;
    else if (unit == "s") per = 1'000'000'000;
    else if (unit == "m") per = 60'000'000'000;
    else if (unit == "h") per = 3'600'000'000'000;
    else return Fail(Errorf("time: unknown unit %q in duration %q", unit, text));
    // For "9999999999h", whole exceeds INT64_MAX / 3'600'000'000'000 (about 2.56 million), so it
    // fails here.
    if (whole > kMax / per) return invalid();
    std::uint64_t v = whole * per;
    if (frac > 0) {
      // The fraction is scaled in double and truncated: "1.5h" gives frac 5 and scale 10. That
      // adds 5 * 360'000'000'000 to 3'600'000'000'000, for 5'400'000'000'000 ns, or ninety
      // minutes.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Both addends are at most INT64_MAX, so the unsigned sum cannot wrap before this check.
    if (total > kMax) return invalid();
  }
  // total fits in int64 and so does its negation, which means the most negative int64 itself
  // cannot be written.
  const auto ns = static_cast<std::int64_t>(total);
  return quernhold::Duration(neg ? -ns : ns);
}

}  // namespace quernhold::cmd
