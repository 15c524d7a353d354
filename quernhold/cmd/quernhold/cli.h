// The quernhold command: one program with subcommands. This header is the
// command's own (nothing outside cmd/quernhold includes it): the frame that
// dispatches a command and turns its result into an exit code, the
// routines several commands share, and each command's entry.
//
// Every command writes its report to standard output and its usage and flag
// messages to standard error; it returns its failure, which the frame
// prints as "quernhold: <text>" and turns into exit code 1 (3 when another
// process holds the directory `serve` was asked for).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/cmd/quernhold/flags.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/wire/records_messages.h"

namespace quernhold::cmd {

namespace client = ::quernhold::server::internal::client;
namespace wire = ::quernhold::server::wire;

using Args = std::span<const std::string>;

// The build's release ("(devel)" when none was recorded), the toolchain that
// built the program ("g++ 12.2.0") and its platform ("linux/amd64").
std::string_view Release();
std::string_view Toolchain();
std::string_view Platform();

// The failure of a serve whose directory another process holds; exit code 3.
extern const Error ErrDirectoryHeld;

// What a command interrupted part way left undone, in its own words, carried
// by its error (found with As<Undone>); the frame otherwise says it for the
// command.
struct Undone {
  std::string what;
};

// The usage text of a command ("" for none).
std::string_view UsageOf(std::string_view command);

// Runs the command named by args[0] with the words after it.
Error Dispatch(const Context& ctx, Args args);
// The overview, or one command's usage text, on out.
Error Help(Args args, int out);
// The overview as one write on out.
Error PrintHelp(int out);
// The exit code of a command's result; writes the error line on err_fd.
// typed: the words the user gave, whose line feeds and tabs, and those of
// the paths the system reads them as, the line shows escaped, as it shows
// every other control.
int ExitCode(const Error& err, int err_fd, Args typed = {});

// Parses a command's flags wherever they stand among its other arguments,
// and returns those in order: flags before, between and after them are
// read, and "--" shields only the one word after it.
Result<std::vector<std::string>> ParseInterleaved(FlagSet& fs, Args args);
// Parses a command's flags and its one directory argument; the directory
// is returned as written ("." when none is given; an empty one is refused).
Result<std::string> ParseWithDir(FlagSet& fs, Args args, const std::string& dir_flag);

// A directory the user named: the text they typed, which what the command
// says shows, and the directory the system reads that text as (as ls and
// open(2) do), resolved once, in which every step of the command works: a
// lexical clean of "link/.." would be another directory.
struct NamedDir {
  std::string typed;
  std::string at;  // absolute, its links and ".." resolved by the system
};
// Resolves, once, a typed directory that must be there
// (internal::files::ResolveExisting): one the system cannot open
// ("missing/..", a dangling link, ...) fails as opening it would:
// "open <typed>: <reason>".
Result<NamedDir> ResolveDir(std::string typed);

// Whether output to the descriptor gets colours, and whether it counts as a
// terminal (any character device).
bool Colors(int fd);
bool IsTerminal(int fd);
// text wrapped in the colour code when on: "\33[<code>m<text>\33[0m".
std::string Paint(bool on, std::string_view code, std::string_view text);
inline constexpr std::string_view kBold = "1", kDim = "2", kGreen = "32", kYellow = "33", kCyan = "36";
inline constexpr std::string_view kDot = "\u25cf", kCircle = "\u25cb", kMiddle = "\u00b7", kRule = "\u2500";

// Writes all of text to the descriptor: "write /dev/stdout: <reason>" on
// failure.
Error WriteOut(int fd, std::string_view text);

// The name every connection of the command line gives in HELLO.
std::string ClientName();
// A connection to the server SERVE names when that server serves this very
// directory: SERVE names the directory's identity on disk, which every name
// of it shares (a record of an older server: its socket lies in the
// directory's own server folder, or in the private folder named after the
// directory's path), and the server proves that it read SERVE. A SERVE
// copied along with its directory names the original's server and fails
// with ErrOtherDirectory. The dial and the wait for WELCOME end within 10 s,
// and the connection ends once the server has sent nothing for 10 s, not
// even the PONG to a PING (client::ErrSilent).
Result<client::Conn> FoundHere(const Context& ctx, const NamedDir& dir);
// SERVE was written for another directory: this one is a copy of it, or the
// record was copied in; its server serves that directory, not this one.
extern const Error ErrOtherDirectory;
// The failure of a call on such a connection as the user reads it: a server
// that stopped answering is named by the directory; any other error is
// returned as it is.
Error Unanswered(const std::string& dir, Error err);
// A connection to the server of a store directory: the one SERVE names, or
// a sidecar started for it when the directory is a store that none serves.
Result<client::Conn> ReachStore(const Context& ctx, const NamedDir& dir);
// The executable that a sidecar runs: this very program.
Result<std::string> SelfExecutable();

// What a store directory holds and who serves it, read from its files.
struct FileStatus {
  std::string Name;
  std::int64_t Bytes = 0;
};
struct BlobsStatus {
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
};
struct ServerStatus {
  std::int64_t Protocol = 0;
  std::string Version;
  std::int64_t PID = 0;
  std::vector<std::string> Endpoints;
  Time Since;
  bool Answers = false;
  bool Elsewhere = false;  // SERVE was written for another directory
};
struct DirectoryStatus {
  std::string Dir;
  bool Locked = false;
  std::vector<FileStatus> Files;
  std::optional<BlobsStatus> Blobs;
  std::optional<ServerStatus> Server;
};
Result<DirectoryStatus> ReadStatus(const NamedDir& dir);
// Whether the server a directory publishes serves this directory and answers
// a handshake within 1 s (FoundHere).
bool ServerAnswers(const Context& ctx, const NamedDir& dir);
// Texts for the status report.
std::string SizeText(std::int64_t bytes);
std::string UptimeText(Duration d);
std::string ShowStatus(const DirectoryStatus& s, bool color, Time now);
std::string StatusJSON(const DirectoryStatus& s);
// A text from another process made safe to print: control characters and
// other characters that do not print are escaped as %q does.
std::string Printable(std::string_view text);
// The same for a message of several lines: its line feeds and tabs stay.
std::string PrintableLines(std::string_view text);
// A JSON text made safe to print, with the same values: DEL and the C1
// controls, which the JSON writer leaves as they are, written as \u007f and
// \u0080 to \u009f, and a byte that is not UTF-8 as \ufffd (as the system's
// reader takes it). Such bytes lie only inside a JSON text's strings.
std::string ShownJSON(std::string_view json);

// The commands.
Error Serve(const Context& ctx, Args args);
Error Status(const Context& ctx, Args args);
Error StopServing(const Context& ctx, Args args);
Error BackupStore(const Context& ctx, Args args);
Error RestoreStore(const Context& ctx, Args args);
Error Logs(const Context& ctx, Args args);
// migrate and schema, given their whole argument list, command word included.
Error MigrateOrSchema(Args args);
// The agent's tools on standard input and output.
Error Mcp(const Context& ctx, Args args);
// A level's number from its name (warn, INFO+1) or a decimal number.
Result<std::int64_t> LevelOf(std::string_view text);
// One page of the records read method: its records and its trailer.
struct RecordsRead {
  std::vector<wire::Record> records;
  bool more = false;
  std::int64_t from = 0, to = 0;
};
Result<RecordsRead> ReadRecords(const Context& ctx, client::Conn& conn, const wire::RecordsQuery& q);
// A record as the records console's JSON line, without its line end.
Error AppendRecordJSON(std::string& out, const wire::Record& w);

}  // namespace quernhold::cmd
