// quernhold backup and restore: a running store into one checked ZIP
// archive through its server, and such an archive into an empty directory.
// The archive path "-" is standard output for backup and standard input for
// restore, so an archive can go through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "quernhold/backup/backup.h"
#include "quernhold/base/format.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::cmd {

namespace files = ::quernhold::internal::files;

namespace {

constexpr server::wire::Method kBackupMethod = 0x0003;

Result<std::pair<std::string, std::string>> TwoArguments(const std::string& name, Args args) {
  FlagSet flags(name, std::string(UsageOf(name)), 2);
  // Flags are read before and after the arguments, as every command reads
  // them: "--help" after them asks for help, and names no archive.
  auto positional = ParseInterleaved(flags, args);
  if (!positional) return Fail(positional.error());
  const std::vector<std::string>& two = *positional;
  if (two.size() != 2) return Fail(Error::New(std::string(UsageOf(name))));
  const std::string_view roles[2] = {name == "backup" ? "a directory" : "an archive",
                                     name == "backup" ? "an archive" : "a directory"};
  for (int i = 0; i < 2; ++i)
    if (two[i].empty()) return Fail(Errorf("%s takes %s, and \"\" names none", name, roles[i]));
  return std::pair{two[0], two[1]};
}

using Fill = std::function<Error(Writer&)>;

}  // namespace

Error BackupStore(const Context& ctx, Args args) {
  auto two = TwoArguments("backup", args);
  if (!two) return two.error();
  const auto& [dir, archive] = *two;
  auto named = ResolveDir(dir);
  if (!named) return named.error();
  auto conn = ReachStore(ctx, *named);
  if (!conn) return conn.error();
  const auto finish = [&](Error err) {
    Error closed = conn->Close();
    (void)closed;  // the backup's own outcome is what counts
    return Unanswered(dir, std::move(err));
  };
  auto stream = conn->Open(ctx, kBackupMethod, server::wire::Empty{}, true);
  if (!stream) return finish(stream.error());
  if (auto first = stream->Response(ctx); !first) return finish(first.error());
  const Fill fill = [&](Writer& w) -> Error {
    for (;;) {
      auto chunk = stream->Next(ctx);
      if (!chunk) return chunk.error();
      if (Error err = w.Write(chunk->body)) return err;
      if (chunk->last) return {};
    }
  };
  const bool piped = archive == "-";
  auto written = piped ? backup::WriteArchiveTo(1, "/dev/stdout", fill) : backup::WriteArchive(archive, fill);
  if (!written) return finish(written.error());
  const int report_fd = piped ? 2 : 1;  // standard output may carry the archive
  const bool c = Colors(report_fd);
  return finish(WriteOut(report_fd, Sprintf("%s %s  backed up to %s %s\n", Paint(c, kGreen, kDot),
                                            Paint(c, kBold, Printable(dir)), Printable(archive),
                                            Paint(c, kDim, Sprintf("\u00b7 %d bytes", *written)))));
}

namespace {

// Standard input as an archive that can be read at any offset: used as it
// is when it is a regular file, else copied into an unnamed temporary file.
Result<files::File> SpooledInput(const Context& ctx) {
  struct stat st;
  if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(files::SyscallError("dup", errno));
    return files::File(fd, "/dev/stdin");
  }
  // TMPDIR as the socket's fallback folder takes it: only an absolute path
  // to a folder, else /tmp; never a name the user did not give this command.
  auto file = files::File::Open(files::FolderFromEnv({"TMPDIR"}), O_TMPFILE | O_RDWR, 0600);
  if (!file) return Fail(file.error());
  std::string buf(1 << 20, '\0');
  for (;;) {
    // Waits for input a tenth of a second at a time, so that Ctrl+C ends a
    // restore whose input never comes.
    pollfd pfd{0, POLLIN, 0};
    while (::poll(&pfd, 1, 100) == 0 || (pfd.revents == 0)) {
      if (ctx.Done()) return Fail(ctx.Err());
      pfd.revents = 0;
    }
    if (ctx.Done()) return Fail(ctx.Err());
    auto n = files::ReadSome(0, buf, "/dev/stdin");
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (Error err = files::WriteAll(file->fd(), std::string_view(buf.data(), *n), "a temporary file"))
      return Fail(err);
  }
  return std::move(*file);
}

}  // namespace

Error RestoreStore(const Context& ctx, Args args) {
  auto two = TwoArguments("restore", args);
  if (!two) return two.error();
  const auto& [archive, dir] = *two;
  // Interrupted before the directory was made, restore says so: the frame's
  // own words for it tell of a directory left empty.
  const auto interrupted = [&](Error err) {
    struct stat st;
    if (!ctx.Done() || !Is(err, ErrCanceled) || ::stat(dir.c_str(), &st) == 0) return err;
    return Error::Typed(Undone{Sprintf("nothing was restored, and %s was not made", dir)}, err.Text(), {err});
  };
  auto file = archive == "-" ? SpooledInput(ctx) : files::File::Open(archive, O_RDONLY);
  if (!file) return interrupted(file.error());
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return files::PathError("stat", archive, errno);
  // Said of the path the user gave, as backup says it of its target: a
  // folder is no archive, and no corrupt one either.
  if (S_ISDIR(st.st_mode)) return Errorf("%s: %w", archive, files::ErrnoError(EISDIR));
  files::FileReaderAt reader(file->fd());
  if (Error err = backup::Restore(ctx, dir, reader, static_cast<std::int64_t>(st.st_size))) return interrupted(err);
  const bool c = Colors(1);
  return WriteOut(1, Sprintf("%s %s  restored from %s\n", Paint(c, kGreen, kDot), Paint(c, kBold, Printable(dir)),
                             Printable(archive)));
}

}  // namespace quernhold::cmd
