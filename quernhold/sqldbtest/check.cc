/*
 * Runs the schema check of one database inside a GoogleTest test. Read takes the instruction from
 * QUERNHOLD_SQLDB. When the variable is unset, or names another database, the plain check runs:
 * Compare, then one test failure that lists a sentence for each difference. When it names this
 * database, Do carries out schema, migrate or new, placing any failure in the Answer's error field
 * instead of failing the test. Line then serializes the Answer, and AppendFile adds it to the
 * answer file the instruction names.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/json/json.h"
#include "quernhold/sqldbtest/answer.h"
#include "quernhold/sqldbtest/sqldbtest.h"

namespace quernhold::sqldbtest {

namespace detail {

namespace {

// An empty list gives []; a comma goes before every element but the first.
void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, list[i]);
  }
  out += ']';
}

// Writes all of text at the end of path, created when missing.
Error AppendFile(const std::string& path, const std::string& text) {
  // O_APPEND places every write at the current end, so answers from successive runs pile up as
  // separate lines. The mode matters only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried. Partial writes advance done, and the loop sends
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close so it reports the write's errno, not close's.
      Error e = Errorf("write %s: %s", path, std::strerror(errno));
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("close %s: %s", path, std::strerror(errno));
  return {};
}

// Creates path with text, refusing to replace a file that is there.
Error CreateFile(const std::string& path, const std::string& text) {
  // O_EXCL makes open fail when the file exists, so an existing migration is never replaced. The
  // empty file is then reopened for appending.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("create %s: %s", path, std::strerror(errno));
  ::close(fd);
  return AppendFile(path, text);
}

struct Instruction {
  std::string answer, command, database, what;
};

// QUERNHOLD_SQLDB when it is set; an instruction that does not read is an error.
Result<std::optional<Instruction>> Read() {
  // Unset gives an empty optional, meaning the plain check. Set but unparsable, or with a field
  // that does not decode, gives an error.
  const char* env = ::getenv("QUERNHOLD_SQLDB");
  if (!env) return std::optional<Instruction>();
  auto v = json::Parse(env);
  if (!v) return std::unexpected(Errorf("QUERNHOLD_SQLDB: %w", v.error()));
  Instruction in;
  // Each of the four fields decodes into its member. The first one that fails returns, wrapped
  // with the variable's name.
  for (auto [field, out] : {std::pair<std::string_view, std::string*>{"answer", &in.answer},
                            {"command", &in.command}, {"database", &in.database}, {"what", &in.what}})
    if (Error e = json::Decode(json::Field(*v, field), *out, field)) return std::unexpected(Errorf("QUERNHOLD_SQLDB: %w", e));
  return std::optional<Instruction>(std::move(in));
}

// Does what in asks of the database; the failure goes into the answer.
Answer Do(const Instruction& in, std::string_view name, const sqldb::Scripts& migrations, const sqldb::Schema& schema,
          std::string_view dir) {
  const Context ctx = Context::Background();
  Answer a{.database = std::string(name), .dir = std::string(dir)};
  // schema needs no comparison: only the schema's SQL is returned.
  if (in.command == "schema") {
    a.schema = schema.SQL;
    return a;
  }
  if (in.command != "migrate" && in.command != "new") {
    a.error = Sprintf("no such command %q: migrate, new or schema", in.command);
    return a;
  }
  auto c = Compare(ctx, name, migrations, schema);
  if (!c) {
    a.error = c.error().Text();
    return a;
  }
  a.migrations = c->migrations;
  for (const auto& d : c->differences) a.differences.push_back(Sentence(d, schema));
  for (const auto& d : c->notes) a.notes.push_back(Sentence(d, schema));
  // migrate stops here with its count and sentences. new also stops when nothing fails, leaving
  // wrote empty, since notes alone produce no file.
  if (in.command == "migrate" || c->differences.empty()) return a;
  if (dir.empty()) {
    a.error = "the check names no folder of migrations to write into";
    return a;
  }
  auto file = NextName(migrations, in.what);
  if (!file) {
    a.error = file.error().Text();
    return a;
  }
  Draft draft = Next(*c, schema);
  std::string path = std::string(dir) + "/" + *file;
  // A name already taken in dir becomes the answer's error, because CreateFile refuses to replace
  // it.
  if (Error e = CreateFile(path, draft.sql)) {
    a.error = e.Text();
    return a;
  }
  a.wrote = std::move(path);
  a.sql = std::move(draft.sql);
  a.unfinished = draft.unfinished;
  return a;
}

}  // namespace

// Writes every field in a fixed order, empty ones included, as a single line ending in a newline,
// so a reader can split the answer file by lines.
std::string Line(const Answer& a) {
  std::string out = "{\"database\":";
  json::AppendString(out, a.database);
  out += ",\"dir\":";
  json::AppendString(out, a.dir);
  out += ",\"migrations\":";
  json::AppendInt(out, a.migrations);
  out += ",\"differences\":";
  AppendStrings(out, a.differences);
  out += ",\"notes\":";
  AppendStrings(out, a.notes);
  out += ",\"wrote\":";
  json::AppendString(out, a.wrote);
  out += ",\"sql\":";
  json::AppendString(out, a.sql);
  out += ",\"unfinished\":";
  json::AppendBool(out, a.unfinished);
  out += ",\"schema\":";
  json::AppendString(out, a.schema);
  out += ",\"error\":";
  json::AppendString(out, a.error);
  out += "}\n";
  return out;
}

}  // namespace detail

void CheckSchema(std::string_view name, const sqldb::Scripts& migrations, const sqldb::Schema& schema,
                 std::string_view dir) {
  auto in = detail::Read();
  if (!in) {
    ADD_FAILURE() << in.error().Text();
    return;
  }
  // An instruction for another database falls through to the plain check below.
  if (*in && (*in)->database == name) {
    detail::Answer a = detail::Do(**in, name, migrations, schema, dir);
    if (Error e = detail::AppendFile((*in)->answer, detail::Line(a)))
      ADD_FAILURE() << "sql " << name << ": the answer: " << e.Text();
    return;
  }
  // The ordinary check.
  auto c = detail::Compare(Context::Background(), name, migrations, schema);
  if (!c) {
    ADD_FAILURE() << "sql \"" << name << "\": " << c.error().Text();
    return;
  }
  // Only differences fail the test; notes never do.
  if (c->differences.empty()) return;
  std::string lines;
  for (const auto& d : c->differences) lines += "\n  " + detail::Sentence(d, schema);
  ADD_FAILURE() << "sql \"" << name << "\": the migrations do not make what the schema declares:" << lines
                << "\nwrite the next migration with: quernhold migrate " << name << " new <what>";
}

}  // namespace quernhold::sqldbtest
