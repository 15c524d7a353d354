// The frame of the command: the command table, help and version, the
// dispatch to each command and the exit code of its result.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/term/term.h"

namespace quernhold::cmd {

const Error ErrDirectoryHeld = Sentinel(Error::New("the directory is held by another store"));

namespace {

constexpr std::string_view kStatusUsage =
    "usage:\n  quernhold status [dir] [--json]   what a store's directory holds, and the server serving it\n\n"
    "It reads the files beside the server and opens no store, so it changes\n"
    "nothing; --json prints the same for a script.";
constexpr std::string_view kLogsUsage =
    "usage:\n  quernhold logs [dir] [-f] [--level warn] [--since 1h] [--grep text] [--stream api] [-n 100] "
    "[--json]\n\n"
    "The application's logs and events, the last -n of them and, with -f, those\n"
    "that arrive after them, a record sent up to ten seconds late included, read\n"
    "through the server serving dir, which starts when none does. A line is pretty\n"
    "on a terminal and one JSON object otherwise.";
constexpr std::string_view kServeUsage =
    "usage:\n"
    "  quernhold serve <dir>                               the directory's sidecar until Ctrl+C, found through "
    "SERVE\n"
    "  quernhold serve --dir <dir> --stdio [--clock <time>]  a private child: frames on stdin and stdout; --clock "
    "runs\n"
    "                                                      it on a test's clock, at <time> (RFC 3339) until moved\n"
    "  quernhold serve --dir <dir> --local [--idle 30s]    the directory's shared sidecar, published in "
    "<dir>/server/SERVE\n"
    "  quernhold serve --dir <dir> --listen tls://<host:port> --tls-cert <file> --tls-key <file> --tokens <file>\n"
    "flags:\n"
    "  --memory <bytes>   the most every engine's work holds at once; 1 GiB with --listen, 0 for no bound\n"
    "  --log <file>       append the log to file, owner-only, rather than to stderr, the error serve ends with "
    "included";
constexpr std::string_view kStopUsage =
    "usage:\n  quernhold stop [dir]   stop the server serving dir: its streams finish, then it gives back SERVE and "
    "the directory\n\n"
    "It starts nothing, so a directory nobody serves stays as it is. A sidecar the\n"
    "application's SDK started comes back at its next open, with that SDK's binary:\n"
    "this is how one older than its SDK is replaced.";
constexpr std::string_view kMcpUsage =
    "usage:\n  quernhold mcp [dir]   the store's tools for an AI agent: the Model Context Protocol on stdin and "
    "stdout\n\n"
    "An agent reads the store through them and writes nothing: what the directory\n"
    "holds, the application's logs, kv's keys, jobs, and SQL from one snapshot.";
constexpr std::string_view kBackupUsage =
    "usage:\n"
    "  quernhold backup <dir> <file.zip>    every engine of a store in one checked zip, while its application runs\n"
    "  quernhold restore <file.zip> <dir>   a backup into an empty directory, before anything opens it\n\n"
    "backup reaches the store through the server serving it, and starts the\n"
    "directory's sidecar when none does, as logs does. The zip is written beside\n"
    "its name and renamed into place once whole, so a backup that fails leaves no\n"
    "zip. restore checks every file's size and checksum before it keeps any of them";
constexpr std::string_view kMigrateUsage =
    "usage, a name being the one sqldb::Open takes, needed when the project checks more than one:\n"
    "  quernhold migrate [name]               what differs between a schema and its migrations; writes nothing\n"
    "  quernhold migrate [name] new <what>    write the next migration from the difference\n"
    "  quernhold schema [name]                print the schema's SQL\n\n"
    "Run inside a CMake project whose GoogleTest tests call quernhold::sqldbtest::CheckSchema.";
constexpr std::string_view kVersionUsage =
    "usage:\n  quernhold version   the release, the toolchain that built it and the platform";

const std::map<std::string_view, std::string_view>& Usages() {
  static const std::map<std::string_view, std::string_view> usages{
      {"status", kStatusUsage}, {"logs", kLogsUsage},     {"serve", kServeUsage},     {"stop", kStopUsage},
      {"mcp", kMcpUsage},       {"backup", kBackupUsage}, {"restore", kBackupUsage},  {"migrate", kMigrateUsage},
      {"schema", kMigrateUsage}, {"version", kVersionUsage},
  };
  return usages;
}

struct Row {
  std::string_view name, hint, help;
};
struct Group {
  std::string_view title;
  std::vector<Row> rows;
};

const std::array<Group, 3>& Table() {
  static const std::array<Group, 3> table{{
      {"Look",
       {{"status", "[dir]", "what the store holds and who serves it"},
        {"logs", "[dir] -f", "the application's logs, as they arrive"}}},
      {"Run",
       {{"serve", "<dir>", "share the store with other processes, until Ctrl+C"},
        {"stop", "[dir]", "stop the server of a directory, its work finished"},
        {"mcp", "[dir]", "let an AI agent read the store"},
        {"backup", "<dir> <zip>", "every engine of the store in one checked zip, while it runs"},
        {"restore", "<zip> <dir>", "a backup into an empty directory"}}},
      {"Develop",
       {{"migrate", "[name]", "compare a schema with its migrations"},
        {"schema", "[name]", "print a schema's SQL"}}},
  }};
  return table;
}

// Whether the words ask for help as a flag set takes it (-h, --h, -help,
// --help), for the commands that have no flag set of their own.
bool AsksHelp(Args words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w == "-h" || w == "--h" || w == "-help" || w == "--help"; });
}

// A command's usage on standard error, as its flag set would print it.
Error HelpWith(std::string_view command) {
  (void)WriteOut(2, std::string(UsageOf(command)) + "\n");  // nowhere to report a failed usage
  return ErrHelp;
}

std::string Join(Args words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string_view UsageOf(std::string_view command) {
  auto it = Usages().find(command);
  return it == Usages().end() ? std::string_view() : it->second;
}

bool IsTerminal(int fd) { return internal::term::IsTerminal(fd); }

bool Colors(int fd) {
  // Only the process's own output files are ever coloured.
  return (fd == 1 || fd == 2) && internal::term::Colors(fd);
}

std::string Paint(bool on, std::string_view code, std::string_view text) {
  if (!on) return std::string(text);
  return Sprintf("\33[%sm%s\33[0m", code, text);
}

Error WriteOut(int fd, std::string_view text) {
  if (int code = WriteFd(fd, text)) {
    return Errorf("write %s: %w", fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : "output",
                  Error::New(std::strerror(code)));
  }
  return {};
}

Error PrintHelp(int out) {
  const bool c = Colors(out);
  std::string text = Sprintf("%s %s %s kv, jobs, blobs, SQL, logs and metrics in one directory\n",
                             Paint(c, kBold, "quernhold"), Paint(c, kDim, Release()), kMiddle);
  for (const Group& g : Table()) {
    text += Sprintf("\n%s\n", Paint(c, kBold, g.title));
    for (const Row& r : g.rows) {
      text += Sprintf("  %s %s %s\n", Paint(c, kCyan, Sprintf("%-7s", r.name)), Paint(c, kDim, Sprintf("%-11s", r.hint)),
                      r.help);
    }
  }
  text += Sprintf("\n%s\n", Paint(c, kDim, "quernhold help <command> \u00b7 --json for scripts"));
  return WriteOut(out, text);
}

Error Help(Args args, int out) {
  if (args.empty()) return PrintHelp(out);
  if (args.size() == 1) {
    if (auto usage = UsageOf(args[0]); !usage.empty()) return WriteOut(out, std::string(usage) + "\n");
  }
  return Errorf("no command %q: quernhold help lists them", Join(args));
}

Error Dispatch(const Context& ctx, Args args) {
  const std::string& name = args[0];
  Args rest = args.subspan(1);
  if (name == "status") return Status(ctx, rest);
  if (name == "logs") return Logs(ctx, rest);
  if (name == "serve") return Serve(ctx, rest);
  if (name == "stop") return StopServing(ctx, rest);
  if (name == "backup") return BackupStore(ctx, rest);
  if (name == "restore") return RestoreStore(ctx, rest);
  // help's own help is the overview.
  if (name == "help") return Help(AsksHelp(rest) ? Args() : rest, 1);
  if (name == "version") {
    if (AsksHelp(rest)) return HelpWith(name);
    return WriteOut(1, Sprintf("quernhold %s (%s %s)\n", Release(), Toolchain(), Platform()));
  }
  // Not cancelled by an interrupt: the test run finishes what it writes.
  if (name == "migrate" || name == "schema") return AsksHelp(rest) ? HelpWith(name) : MigrateOrSchema(args);
  if (name == "mcp") return Mcp(ctx, rest);
  return Errorf("no command %q: quernhold lists them", name);
}

namespace {

// The parts of a path that hold a line feed or a tab.
void EscapableParts(std::string_view path, std::vector<std::string>& parts) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.find_first_of("\n\t") != std::string_view::npos) parts.emplace_back(part);
    start = end + 1;
  }
}

// text with every line feed and tab that a name the user typed brought into
// it escaped, as Printable escapes the other controls: a name never prints
// a line of its own, whichever message quotes it, and in whatever form (a
// folder of it, its absolute path, or the real path that the system reads
// it or a folder of it as, where a symbolic link leads). Each part of such
// a path that holds one is escaped wherever it stands; a word -flag=value
// brings in its value.
std::string TypedEscaped(std::string text, Args typed) {
  std::vector<std::string> parts;
  for (std::string_view w : typed) {
    if (const std::size_t eq = w.find('='); w.starts_with('-') && eq != std::string_view::npos) w.remove_prefix(eq + 1);
    EscapableParts(w, parts);
    // The name and each of its folders, longest first; the root has none.
    for (std::size_t end = w.size(); end != std::string_view::npos && end > 0; end = w.rfind('/', end - 1)) {
      if (auto real = internal::files::ResolveExisting(w.substr(0, end))) EscapableParts(*real, parts);
    }
  }
  // The longer first, so that a part inside another is not escaped apart.
  std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& w : parts) {
    const std::string shown = Printable(w);
    for (std::size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + shown.size()))
      text.replace(at, w.size(), shown);
  }
  return text;
}

}  // namespace

Result<NamedDir> ResolveDir(std::string typed) {
  auto at = internal::files::ResolveExisting(typed);
  if (!at) {
    const auto* failed = As<internal::files::PathFailure>(at.error());
    return Fail(internal::files::PathError("open", typed, failed ? failed->code : ENOENT));
  }
  return NamedDir{std::move(typed), std::move(*at)};
}

int ExitCode(const Error& err, int err_fd, Args typed) {
  if (!err || Is(err, ErrHelp)) return 0;
  // Names the user typed, and texts from files or servers, are shown, never
  // obeyed.
  const std::string text = PrintableLines(TypedEscaped(err.Text(), typed));
  (void)WriteOut(err_fd, "quernhold: " + text + "\n");  // the exit code still says it failed
  return Is(err, ErrDirectoryHeld) ? 3 : 1;
}

Result<std::vector<std::string>> ParseInterleaved(FlagSet& fs, Args args) {
  std::vector<std::string> positional;
  Args left = args;
  for (;;) {
    if (Error err = fs.Parse(left)) return Fail(err);
    // Parse keeps its own copy of the words left; take them before the
    // next round replaces them.
    const std::vector<std::string>& rest = fs.Args();
    if (rest.empty()) break;
    positional.push_back(rest[0]);
    const std::size_t consumed = left.size() - rest.size() + 1;
    left = left.subspan(consumed);
  }
  return positional;
}

Result<std::string> ParseWithDir(FlagSet& fs, Args args, const std::string& dir_flag) {
  auto parsed = ParseInterleaved(fs, args);
  if (!parsed) return Fail(parsed.error());
  const std::vector<std::string>& positional = *parsed;
  if (positional.size() >= 2) return Fail(Errorf("%s takes one directory, not %s", fs.name(), Join(positional)));
  if (positional.size() == 1) {
    if (!dir_flag.empty()) return Fail(Error::New(fs.name() + " takes a directory or --dir, not both"));
    if (positional[0].empty()) return Fail(Errorf("%s takes a directory, and \"\" names none", fs.name()));
    return positional[0];
  }
  return dir_flag.empty() ? std::string(".") : dir_flag;
}

}  // namespace quernhold::cmd
