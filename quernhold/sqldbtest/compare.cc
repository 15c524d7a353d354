#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/sqldb/internal/catalog/names.h"
#include "quernhold/sqldbtest/answer.h"
#include "quernhold/store.h"

namespace quernhold::sqldbtest::detail {

namespace {

// A store directory of its own, removed when it goes; in TMPDIR when that
// names an absolute folder, else in /tmp.
class TempDir {
 public:
  TempDir() {
    std::string pattern = internal::files::FolderFromEnv({"TMPDIR"}) + "/quernhold-check-XXXXXX";
    // mkdtemp fills in the Xs in place. On failure path_ stays empty, which Compare checks before
    // reporting errno.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; anything that cannot be removed
    // is left behind.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// The table is matched case-insensitively. With no match, declared_in stays empty.
std::string Sentence(const catalog::Difference& d, const sqldb::Schema& schema) {
  std::string_view declared_in;
  for (const sqldb::SchemaTable& t : schema.Tables)
    if (catalog::EqualFold(t.Name, d.Table)) {
      declared_in = t.DeclaredIn;
      break;
    }
  return d.Sentence(declared_in, "the migrations", "make", "do");
}

Result<Compared> Compare(const Context& ctx, std::string_view name, const sqldb::Scripts& migrations,
                         const sqldb::Schema& schema) {
  Compared out;
  auto names = migrations.List();
  if (!names) return std::unexpected(Errorf("read the migrations: %w", names.error()));
  // The count is the number of listed scripts, whether or not applying them succeeds.
  out.migrations = static_cast<std::int64_t>(names->size());
  auto declared = catalog::Declare(ctx, schema.SQL);
  if (!declared) return std::unexpected(declared.error());
  out.declared = std::move(*declared);

  TempDir dir;
  if (dir.path().empty()) return std::unexpected(Errorf("make a temporary store: %s", std::strerror(errno)));
  auto store = Open(ctx, dir.path() + "/store", {.Manual = true});
  if (!store) return std::unexpected(store.error());
  std::optional<catalog::Catalog> made;
  Error failed;
  {
    auto db = sqldb::Open(ctx, **store, name, &migrations);
    if (!db) {
      failed = db.error();
    } else {
      // The catalog is read through a read-only view of the file; made is set only when that read
      // succeeds.
      failed = (*db)->SQLiteFile()->ViewPrepared(ctx, [&](::quernhold::internal::sqlite::Reader& r) -> Error {
        auto c = catalog::Read(ctx, r);
        if (!c) return c.error();
        made = std::move(*c);
        return {};
      });
    }
  }
  // The store is closed even after a failure, and an open or read failure is reported ahead of a
  // close failure.
  Error closed = (*store)->Close(ctx);
  if (failed) return std::unexpected(failed);
  if (closed) return std::unexpected(closed);
  // made is set whenever failed is empty. Classification relies on the order of What: every kind
  // from Check onward becomes a note, and every earlier kind becomes a difference.
  for (catalog::Difference& d : catalog::Compare(out.declared, *made)) {
    // A CHECK on one side only, a default expression or an index's name
    // alone do not keep a file from serving the schema: remarks.
    if (static_cast<int>(d.What) >= static_cast<int>(catalog::What::Check))
      out.notes.push_back(std::move(d));
    else
      out.differences.push_back(std::move(d));
  }
  return out;
}

namespace {

const catalog::Table* TableOf(const catalog::Catalog& c, std::string_view name) {
  for (const catalog::Table& t : c.Tables)
    if (catalog::EqualFold(t.Name, name)) return &t;
  return nullptr;
}

// Each embedded double quote is doubled, so a"b becomes "a""b".
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Draft Next(const Compared& c, const sqldb::Schema& schema) {
  Draft d;
  auto todo = [&](const catalog::Difference& diff, std::string_view how) {
    d.sql += "-- TODO: " + Sentence(diff, schema) + ".\n-- " + std::string(how) + "\n";
    d.unfinished = true;
  };
  constexpr std::string_view rebuild =
      "SQLite cannot alter this in place: create the table anew under another name, copy its rows, drop the old one "
      "and rename the new one.";
  for (const catalog::Difference& diff : c.differences) {
    const catalog::Table* t = TableOf(c.declared, diff.Table);
    switch (diff.What) {
      case catalog::What::MissingTable:
        if (!t) break;
        d.sql += t->SQL + ";\n";
        for (const catalog::Index& i : t->Indexes)
          if (!i.SQL.empty()) d.sql += i.SQL + ";\n";
        for (const std::string& trigger : t->Triggers) d.sql += trigger + ";\n";
        continue;
      case catalog::What::MissingColumn: {
        const catalog::Column* col = nullptr;
        if (t)
          for (const catalog::Column& k : t->Columns)
            if (catalog::EqualFold(k.Name, diff.Column)) col = &k;
        // ALTER is used only when the definition is known and the column is not NOT NULL without a
        // default. For example, note text default 'x' passes, giving ADD COLUMN note text default
        // 'x'.
        if (col && !col->Definition.empty() && !(col->NotNull && col->Default.empty())) {
          d.sql += "ALTER TABLE " + Quoted(t->Name) + " ADD COLUMN " + col->Definition + ";\n";
          continue;
        }
        todo(diff, "A NOT NULL column without a default, or one SQLite cannot add: give it a default, or rebuild the "
                   "table.");
        continue;
      }
      case catalog::What::MissingIndex: {
        const catalog::Index* index = nullptr;
        if (t)
          for (const catalog::Index& i : t->Indexes)
            if (catalog::EqualFold(i.Name, diff.Column)) index = &i;
        if (index && !index->SQL.empty()) {
          d.sql += index->SQL + ";\n";
          continue;
        }
        todo(diff, rebuild);
        continue;
      }
      // The extra index is dropped by its quoted name, without a table lookup.
      case catalog::What::ExtraIndex: d.sql += "DROP INDEX " + Quoted(diff.Column) + ";\n"; continue;
      case catalog::What::ExtraColumn:
        // Dropping a column drops its data: the developer decides.
        todo(diff, "Declare it in the schema, or drop it (ALTER TABLE ... DROP COLUMN) once its data is not needed.");
        continue;
      // Every other failing kind falls back to a rebuild.
      default: todo(diff, rebuild); continue;
    }
    // Reached only through the break for a missing table the schema does not declare.
    todo(diff, rebuild);
  }
  return d;
}

Result<std::string> NextName(const sqldb::Scripts& migrations, std::string_view what) {
  auto names = migrations.List();
  if (!names) return std::unexpected(Errorf("read the migrations: %w", names.error()));
  std::uint64_t last = 0;
  // With no numbered name, the first migration becomes 0001.
  std::size_t width = 4;
  for (const std::string& n : *names) {
    std::size_t digits = 0;
    while (digits < n.size() && digits < 18 && n[digits] >= '0' && n[digits] <= '9') ++digits;
    if (digits == 0) continue;
    std::uint64_t v = std::stoull(n.substr(0, digits));
    if (v >= last) {
      last = v;
      width = digits;
    }
  }
  std::string word;
  // ASCII letters are lowercased. Runs of any other characters become one underscore, never a
  // leading one, and trailing underscores are then trimmed: "Orders: note!" becomes orders_note.
  for (char c : what) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    if (keep)
      word += l;
    else if (!word.empty() && word.back() != '_')
      word += '_';
  }
  while (!word.empty() && word.back() == '_') word.pop_back();
  if (word.empty()) return std::unexpected(Errorf("%q gives no file name: use letters or digits", what));
  if (word.size() > 60) word.resize(60);
  std::string number = std::to_string(last + 1);
  // Padding is added only when the number is shorter than the width: 7_a.sql with width 1 gives 8.
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return number + "_" + word + ".sql";
}

}  // namespace quernhold::sqldbtest::detail
