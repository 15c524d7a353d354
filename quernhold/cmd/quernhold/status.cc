// quernhold status: what a store directory holds and who serves it, read
// from the directory's files without opening the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/json/json.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::cmd {

namespace fs = std::filesystem;

namespace {

// How long status waits for the published server to be dialed and to answer; past this, Reached
// reports the timeout and the server is shown as not answering.
constexpr auto kAnswerWithin = std::chrono::seconds(1);

// Size in bytes, or -1 when stat fails (missing or unreadable), so callers can tell an absent file
// from an empty one.
std::int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// A database file's size with its -wal and -shm companions.
std::int64_t WithLog(const std::string& path) {
  // Absent files add nothing. A 4096-byte database with an 8192-byte -wal and no -shm totals
  // 12288. When the main file is missing, only its companions are counted.
  std::int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::int64_t n = SizeOf(path + suffix);
    if (n >= 0) total += n;
  }
  return total;
}

// The names in a folder in order; none when it cannot be read.
std::vector<std::string> SortedEntries(const std::string& dir) {
  // A missing or unreadable folder gives an empty list, so callers treat it as holding nothing
  // rather than failing.
  auto names = internal::files::ReadNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only names ending in ".db" are listed; the -wal and -shm files do not end so, and WithLog counts
// them into their database's size. Names get the "sql/" prefix so they sort and print beside the
// top-level databases.
std::vector<FileStatus> Databases(const std::string& dir) {
  std::vector<FileStatus> out;
  const std::string sql = dir + "/sql";
  for (const std::string& n : SortedEntries(sql)) {
    if (n.size() < 3 || !n.ends_with(".db")) continue;
    out.push_back({"sql/" + n, WithLog(sql + "/" + n)});
  }
  return out;
}

// Adds up every non-directory entry under folder, recursing into subfolders. lstat does not follow
// links, so a link counts as one file of its own size and a link to a folder is never descended.
// Entries that vanish between listing and lstat are skipped.
void Walk(const std::string& folder, BlobsStatus& b) {
  for (const std::string& n : SortedEntries(folder)) {
    const std::string path = folder + "/" + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(path, b);
    } else {
      b.Files++;
      b.Bytes += static_cast<std::int64_t>(st.st_size);
    }
  }
}

// Any open, read or parse failure gives no server, which is shown the same as a directory without
// SERVE. Since is SERVE's modification time and stays default when stat fails. Answers and
// Elsewhere are left for the caller to set.
std::optional<ServerStatus> Published(const std::string& dir) {
  const std::string path = dir + "/server/SERVE";
  std::string text;
  // The "e" mode opens the file close-on-exec under glibc.
  if (FILE* f = std::fopen(path.c_str(), "rbe")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto rec = server::wire::ParsePublished(text);
  if (!rec) return std::nullopt;
  ServerStatus s;
  s.Protocol = rec->Protocol;
  s.Version = rec->Server;
  s.PID = rec->PID;
  s.Endpoints = rec->Endpoints;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) s.Since = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return s;
}

// Whether the published server serves this directory and answers: no
// error, or why not.
Error Reached(const Context& ctx, const NamedDir& dir) {
  // The dial is bounded by kAnswerWithin on top of ctx. The returned error is FoundHere's own, so
  // Status can test it for ErrOtherDirectory.
  auto [c, cancel] = WithTimeout(ctx, kAnswerWithin);
  auto conn = FoundHere(c, dir);
  if (!conn) return conn.error();
  (void)conn->Close();  // it answered; how its connection ends does not matter
  return {};
}

// RFC 3339 with the fraction trimmed, in the local zone's offset.
std::string LocalRFC3339(Time t) {
  // Shifts the instant by the local offset, formats it as UTC, then swaps the trailing "Z" for the
  // offset. For +19800 seconds, m is 330, giving "+05:30"; for -18000, m is 300, giving "-05:00".
  // A zero offset keeps "Z".
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff;
  std::string text = t.Add(std::chrono::seconds(offset)).RFC3339Nano();
  if (offset == 0) return text;
  text.pop_back();  // the "Z"
  const long m = std::labs(offset) / 60;
  return text + Sprintf("%c%02d:%02d", offset < 0 ? '-' : '+', m / 60, m % 60);
}

}  // namespace

bool ServerAnswers(const Context& ctx, const NamedDir& dir) { return !Reached(ctx, dir); }

// Copies printable runes unchanged and replaces anything else with Quote's escaped form, minus its
// first and last characters. A real U+FFFD is kept, because the piece comparison tells it apart
// from a decode failure. A lone 0xff byte fails to decode and is escaped.
std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    const std::string_view piece = text.substr(0, static_cast<std::size_t>(r.size));
    if ((r.rune != kRuneError || piece == "\ufffd") && IsPrintRune(r.rune)) {
      out.append(piece);
    } else {
      std::string q = Quote(piece);
      out.append(q, 1, q.size() - 2);
    }
    text.remove_prefix(piece.size());
  }
  return out;
}

// Like Printable, but a newline or tab passes through unchanged between escaped runs. For
// "a\tb\n", the result is Printable("a"), a tab, Printable("b"), a newline, then Printable("").
std::string PrintableLines(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t end = text.find_first_of("\n\t");
    out += Printable(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += text[end];
    text.remove_prefix(end + 1);
  }
}

std::string ShownJSON(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < json.size();) {
    // Bytes below 0x7f are ASCII and are left for one bulk append.
    if (static_cast<unsigned char>(json[i]) < 0x7f) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(json.substr(i));
    // A decode failure consumes one byte. A three-byte kRuneError is a real U+FFFD, which is above
    // 0x9f and kept.
    const bool invalid = r.rune == kRuneError && r.size == 1;
    if (!invalid && r.rune > 0x9f) {
      i += static_cast<std::size_t>(r.size);
      continue;
    }
    out.append(json.substr(run, i - run));
    if (invalid) {
      out += "\\ufffd";
    } else {
      out += "\\u00";
      // r.rune is at most 0x9f here, so the high nibble indexes at most kHex[9].
      out += kHex[r.rune >> 4];
      out += kHex[r.rune & 15];
    }
    i += static_cast<std::size_t>(r.size);
    run = i;
  }
  out.append(json.substr(run));
  return out;
}

// The directory is read through a descriptor, while errors name the path as the user typed it. It
// fails without looking further unless LOCK is present. Top-level *.db files, databases under sql
// and the blobs tree are collected, and other names are ignored.
Result<DirectoryStatus> ReadStatus(const NamedDir& named) {
  const std::string& dir = named.at;
  // Listed as the user named it, in the directory it was resolved to.
  Result<std::vector<std::string>> listed = [&]() -> Result<std::vector<std::string>> {
    // O_DIRECTORY makes a path naming a plain file fail here rather than be listed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(internal::files::PathError("open", named.typed, errno));
    auto names = internal::files::ReadNamesAt(fd, named.typed);
    ::close(fd);
    return names;
  }();
  if (!listed) return Fail(listed.error());
  std::vector<std::string>& names = *listed;
  // binary_search needs the names sorted.
  std::sort(names.begin(), names.end());
  if (!std::binary_search(names.begin(), names.end(), std::string("LOCK")))
    return Fail(Errorf("%s holds no LOCK, which every store's directory does", named.typed));
  DirectoryStatus s;
  s.Dir = named.typed;
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    if (n == "LOCK") {
      s.Locked = true;
    } else if (n.size() >= 3 && n.ends_with(".db")) {
      s.Files.push_back({n, WithLog(path)});
    } else if (n == "sql" && IsDir(path)) {
      for (auto& f : Databases(dir)) s.Files.push_back(std::move(f));
    } else if (n == "blobs" && IsDir(path)) {
      BlobsStatus b;
      Walk(path, b);
      s.Blobs = b;
    }
  }
  // Sorted by byte order: "kv.db" comes before "sql/a.db".
  std::sort(s.Files.begin(), s.Files.end(), [](const FileStatus& a, const FileStatus& b) { return a.Name < b.Name; });
  s.Server = Published(dir);
  return s;
}

// Below 1024 bytes is shown exactly. Otherwise the value is divided by 1024 up to four times, so i
// is at least 1. 1536 gives "1.5 KiB"; 2^50 stops at TiB as "1024.0 TiB".
std::string SizeText(std::int64_t bytes) {
  if (bytes < 1024) return Sprintf("%d B", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int i = 0;
  while (v >= 1024 && i < 4) {
    v /= 1024;
    ++i;
  }
  return Sprintf("%.1f %s", v, kUnits[i - 1]);
}

// Rounds to the nearest minute, the count read as nanoseconds. 89.6 minutes rounds to 90, giving
// "1h 30m". 1510 minutes gives "1d 1h". Under 30 seconds gives "0m".
std::string UptimeText(Duration d) {
  using namespace std::chrono;
  const double mins_exact = static_cast<double>(d.count()) / 60e9;
  const auto mins = static_cast<std::int64_t>(std::round(mins_exact));
  if (mins >= 24 * 60) return Sprintf("%dd %dh", mins / (24 * 60), (mins % (24 * 60)) / 60);
  if (mins >= 60) return Sprintf("%dh %dm", mins / 60, mins % 60);
  return Sprintf("%dm", mins);
}

// The header has one of three forms: no SERVE, a server that answers, or a SERVE whose process
// does not answer or serves another directory. One row follows per file, with ".db" dropped, then
// blobs, then a rule and the total.
std::string ShowStatus(const DirectoryStatus& s, bool c, Time now) {
  std::string out;
  if (!s.Server) {
    out += Sprintf("%s %s  %s\n", Paint(c, kDim, kCircle), Paint(c, kBold, Printable(s.Dir)),
                   Paint(c, kDim, "served by none"));
  } else if (s.Server->Answers) {
    out += Sprintf("%s %s  served by %s %s\n", Paint(c, kGreen, kDot), Paint(c, kBold, Printable(s.Dir)),
                   Printable(s.Server->Version),
                   Paint(c, kDim, Sprintf("\u00b7 pid %d \u00b7 up %s", s.Server->PID, UptimeText(now.Sub(s.Server->Since)))));
  } else {
    const std::string why = s.Server->Elsewhere
                                ? Sprintf("SERVE was written by pid %d for another directory", s.Server->PID)
                                : Sprintf("SERVE names pid %d, which does not answer", s.Server->PID);
    out += Sprintf("%s %s  %s\n", Paint(c, kYellow, kDot), Paint(c, kBold, Printable(s.Dir)), Paint(c, kYellow, why));
  }
  out += "\n";
  std::int64_t total = 0;
  // Each row adds its bytes to total, so total covers exactly the rows shown.
  const auto row = [&](std::string_view name, std::int64_t bytes, std::string_view note) {
    // The name is padded to 10 before Paint wraps it, so colour codes do not count toward the
    // width.
    out += Sprintf("  %s %10s", Paint(c, kCyan, Sprintf("%-10s", Printable(name))), SizeText(bytes));
    if (!note.empty()) out += "  " + Paint(c, kDim, note);
    out += "\n";
    total += bytes;
  };
  for (const FileStatus& f : s.Files) {
    std::string_view name = f.Name;
    if (name.ends_with(".db")) name.remove_suffix(3);
    row(name, f.Bytes, "");
  }
  if (s.Blobs) row("blobs", s.Blobs->Bytes, Sprintf("%d files", s.Blobs->Files));
  std::string rule;
  for (int i = 0; i < 22; ++i) rule += kRule;
  out += Sprintf("  %s\n  %-10s %10s\n", Paint(c, kDim, rule), "total", SizeText(total));
  return out;
}

// The JSON is built compact by hand, then indented. The "blobs" and "server" keys appear only when
// known. "answers" holds whatever the caller set.
std::string StatusJSON(const DirectoryStatus& s) {
  std::string j = "{\"dir\":";
  json::AppendString(j, s.Dir);
  j += ",\"locked\":";
  json::AppendBool(j, s.Locked);
  j += ",\"files\":[";
  for (std::size_t i = 0; i < s.Files.size(); ++i) {
    if (i) j += ',';
    j += "{\"name\":";
    json::AppendString(j, s.Files[i].Name);
    j += ",\"bytes\":";
    json::AppendInt(j, s.Files[i].Bytes);
    j += '}';
  }
  j += ']';
  if (s.Blobs) j += Sprintf(",\"blobs\":{\"files\":%d,\"bytes\":%d}", s.Blobs->Files, s.Blobs->Bytes);
  if (s.Server) {
    const ServerStatus& v = *s.Server;
    j += Sprintf(",\"server\":{\"protocol\":%d,\"version\":", v.Protocol);
    json::AppendString(j, v.Version);
    j += Sprintf(",\"pid\":%d,\"endpoints\":[", v.PID);
    for (std::size_t i = 0; i < v.Endpoints.size(); ++i) {
      if (i) j += ',';
      json::AppendString(j, v.Endpoints[i]);
    }
    j += "],\"since\":";
    json::AppendString(j, LocalRFC3339(v.Since));
    j += ",\"answers\":";
    json::AppendBool(j, v.Answers);
    j += '}';
  }
  j += '}';
  std::string out;
  if (json::AppendIndent(out, j, "", "  ")) return j + "\n";  // compact rather than nothing
  return out + "\n";
}

// The server is dialed only when SERVE parsed. Elsewhere marks a server that answered for a
// different directory.
Error Status(const Context& ctx, Args args) {
  std::string dir_flag;
  bool as_json = false;
  FlagSet flags("status", std::string(UsageOf("status")), 2);
  flags.String("dir", &dir_flag);
  flags.Bool("json", &as_json);
  auto typed = ParseWithDir(flags, args, dir_flag);
  if (!typed) return typed.error();
  auto dir = ResolveDir(std::move(*typed));
  if (!dir) return dir.error();
  auto s = ReadStatus(*dir);
  if (!s) return s.error();
  if (s->Server) {
    const Error reached = Reached(ctx, *dir);
    s->Server->Answers = !reached;
    s->Server->Elsewhere = Is(reached, ErrOtherDirectory);
  }
  if (as_json) return WriteOut(1, ShownJSON(StatusJSON(*s)));
  return WriteOut(1, ShowStatus(*s, Colors(1), SystemNow()));
}

}  // namespace quernhold::cmd
