// Comparing a declared catalogue with a file's, table by declared table.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/internal/catalog/lexer.h"
#include "quernhold/sqldb/internal/catalog/names.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

bool SameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!EqualFold(a[i], b[i])) return false;
  return true;
}

template <class T>
const T* FindNamed(const std::vector<T>& items, std::string_view name) noexcept {
  for (const T& item : items)
    if (EqualFold(item.Name, name)) return &item;
  return nullptr;
}

std::string KeyText(const Table& t) {
  if (t.PrimaryKey.empty()) return "none";
  return "(" + JoinNames(t.PrimaryKey) + ")";
}

// "INT" and "INTEGER" are one type.
std::string_view TypeOf(const Column& c) noexcept { return c.Type == "INT" ? std::string_view("INTEGER") : c.Type; }

// The row id's alias: the one column of a rowid table's primary key, of the
// type INTEGER exactly.
bool IsRowIDAlias(const Table& t, const Column& c) noexcept {
  return !t.WithoutRowID && t.PrimaryKey.size() == 1 && EqualFold(t.PrimaryKey[0], c.Name) && c.Type == "INTEGER";
}

bool SameValue(const Literal& a, const Literal& b) noexcept {
  using K = Literal::Kind;
  auto int_float = [](std::int64_t i, double f) {
    // Equal when the float is exactly that integer.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return false;
    return static_cast<std::int64_t>(f) == i && static_cast<double>(i) == f;
  };
  switch (a.kind) {
    case K::Null: return false;  // a null literal is no value
    case K::Integer:
      if (b.kind == K::Integer) return a.integer == b.integer;
      return b.kind == K::Float && int_float(a.integer, b.real);
    case K::Float:
      if (b.kind == K::Float) return a.real == b.real;
      return b.kind == K::Integer && int_float(b.integer, a.real);
    case K::Text:
    case K::Blob: return b.kind == a.kind && a.bytes == b.bytes;
  }
  return false;
}

// The kind of difference between two defaults, if any.
std::optional<What> DefaultsDiffer(std::string_view declared, std::string_view file) {
  std::optional<Literal> d, f;
  if (!declared.empty()) d = literal(declared);
  if (!file.empty()) f = literal(file);
  auto none = [](std::string_view text, const std::optional<Literal>& v) {
    return text.empty() || (v && v->kind == Literal::Kind::Null);
  };
  if (none(declared, d) && none(file, f)) return std::nullopt;
  if (declared.empty() != file.empty() || d.has_value() != f.has_value()) return What::Default;
  if (d) return SameValue(*d, *f) ? std::nullopt : std::optional(What::Default);
  return Fold(declared) == Fold(file) ? std::nullopt : std::optional(What::DefaultExpression);
}

std::string OrNothing(const std::string& s) { return s.empty() ? "nothing" : s; }

void CompareColumns(const Table& dt, const Table& ft, std::vector<Difference>& out) {
  for (const Column& dc : dt.Columns) {
    const Column* fc = FindNamed(ft.Columns, dc.Name);
    if (!fc) {
      out.push_back({What::MissingColumn, dt.Name, dc.Name, dc.Definition, ""});
      continue;
    }
    if (TypeOf(dc) != TypeOf(*fc)) out.push_back({What::ColumnType, dt.Name, dc.Name, dc.Type, fc->Type});
    if (dc.NotNull != fc->NotNull && !(IsRowIDAlias(dt, dc) && IsRowIDAlias(ft, *fc)))
      out.push_back({What::NotNull, dt.Name, dc.Name, dc.NotNull ? "NOT NULL" : "nullable",
                     fc->NotNull ? "NOT NULL" : "nullable"});
    if (auto kind = DefaultsDiffer(dc.Default, fc->Default))
      out.push_back({*kind, dt.Name, dc.Name, OrNothing(dc.Default), OrNothing(fc->Default)});
  }
  for (const Column& fc : ft.Columns)
    if (!FindNamed(dt.Columns, fc.Name)) out.push_back({What::ExtraColumn, dt.Name, fc.Name, "", fc.Definition});
}

// A foreign key as compared: the parent and its columns in lower case, and
// the actions other than NO ACTION.
std::string ReferenceText(const Catalog& catalog, const Reference& r) {
  const std::vector<std::string>* to = &r.To;
  if (r.To.empty())
    if (const Table* parent = FindNamed(catalog.Tables, r.Table)) to = &parent->PrimaryKey;
  std::string out = Lower(r.Table) + " (" + Lower(JoinNames(*to)) + ")";
  if (!r.OnDelete.empty() && r.OnDelete != "NO ACTION") out += " ON DELETE " + r.OnDelete;
  if (!r.OnUpdate.empty() && r.OnUpdate != "NO ACTION") out += " ON UPDATE " + r.OnUpdate;
  return out;
}

// Each side's foreign keys are grouped by their referring columns and
// compared as multisets: a file with one more reference on the same columns
// differs, though every declared one is there.
void CompareReferences(const Catalog& declared, const Table& dt, const Catalog& file, const Table& ft,
                       std::vector<Difference>& out) {
  struct Side {
    std::string key, text;
    bool matched = false;
  };
  auto sides = [](const Catalog& c, const Table& t) {
    std::vector<Side> out;
    out.reserve(t.References.size());
    for (const Reference& r : t.References) out.push_back({FoldKey(JoinNames(r.From)), ReferenceText(c, r)});
    return out;
  };
  std::vector<Side> ds = sides(declared, dt), fs = sides(file, ft);
  // The file's references not matched yet, in its order, by columns and
  // text, and by columns alone.
  std::unordered_map<std::string, std::deque<std::size_t>> by_text, by_key;
  for (std::size_t i = 0; i < fs.size(); ++i) {
    by_text[fs[i].key + '\0' + fs[i].text].push_back(i);
    by_key[fs[i].key].push_back(i);
  }
  auto next = [&fs](std::deque<std::size_t>& q) -> Side* {
    while (!q.empty() && fs[q.front()].matched) q.pop_front();
    return q.empty() ? nullptr : &fs[q.front()];
  };
  // The same reference on both sides, once for each time.
  for (Side& d : ds)
    if (auto it = by_text.find(d.key + '\0' + d.text); it != by_text.end())
      if (Side* f = next(it->second)) d.matched = f->matched = true;
  // A declared one left over is told beside the file's next one left over on
  // the same columns, or beside nothing.
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (ds[i].matched) continue;
    std::string other;
    if (auto it = by_key.find(ds[i].key); it != by_key.end())
      if (Side* f = next(it->second)) {
        f->matched = true;
        other = f->text;
      }
    out.push_back({What::ForeignKey, dt.Name, JoinNames(dt.References[i].From), ds[i].text, std::move(other)});
  }
  for (std::size_t i = 0; i < fs.size(); ++i)
    if (!fs[i].matched) out.push_back({What::ForeignKey, dt.Name, JoinNames(ft.References[i].From), "", fs[i].text});
}

bool SameShape(const Index& a, const Index& b) noexcept {
  return a.Unique == b.Unique && a.Partial == b.Partial && SameNames(a.Columns, b.Columns);
}

std::string Shape(const Index& i) {
  std::string out = i.Unique ? "UNIQUE (" : "(";
  out += JoinNames(i.Columns) + ")";
  if (i.Partial) out += " WHERE \u2026";
  return out;
}

void CompareIndexes(const Table& dt, const Table& ft, std::vector<Difference>& out) {
  std::vector<const Index*> declared;
  for (const Index& i : dt.Indexes)
    if (i.Origin != "pk") declared.push_back(&i);
  std::vector<const Index*> file;
  for (const Index& i : ft.Indexes)
    if (i.Origin != "pk") file.push_back(&i);
  std::vector<bool> matched(file.size(), false), paired(declared.size(), false);

  // SQLite names the indexes of UNIQUE constraints by their place in the
  // table's text, so the same constraints written in another order carry
  // each other's names: pair them by shape first, the same name preferred.
  auto pair_unique = [&](bool same_name) {
    for (std::size_t d = 0; d < declared.size(); ++d) {
      if (paired[d] || declared[d]->Origin != "u") continue;
      for (std::size_t f = 0; f < file.size(); ++f) {
        if (matched[f] || file[f]->Origin != "u" || !SameShape(*declared[d], *file[f])) continue;
        if (same_name && !EqualFold(declared[d]->Name, file[f]->Name)) continue;
        paired[d] = matched[f] = true;
        break;
      }
    }
  };
  pair_unique(true);
  pair_unique(false);

  std::vector<const Index*> aside;
  for (std::size_t d = 0; d < declared.size(); ++d) {
    if (paired[d]) continue;
    const Index& di = *declared[d];
    std::size_t f = 0;
    while (f < file.size() && (matched[f] || !EqualFold(file[f]->Name, di.Name))) ++f;
    if (f == file.size()) {
      aside.push_back(&di);
      continue;
    }
    matched[f] = true;
    if (!SameShape(di, *file[f])) out.push_back({What::IndexShape, dt.Name, di.Name, Shape(di), Shape(*file[f])});
  }
  for (const Index* di : aside) {
    std::size_t f = 0;
    while (f < file.size() && (matched[f] || !file[f]->Plain() || !SameShape(*di, *file[f]))) ++f;
    if (f < file.size()) {
      matched[f] = true;
      out.push_back({What::RenamedIndex, dt.Name, di->Name, di->Name, file[f]->Name});
    } else {
      out.push_back({What::MissingIndex, dt.Name, di->Name, di->SQL, ""});
    }
  }
  for (std::size_t f = 0; f < file.size(); ++f) {
    if (matched[f] || !file[f]->Plain()) continue;
    const Index& fi = *file[f];
    std::string side = fi.SQL.empty() ? Shape(fi) + ", of a UNIQUE constraint in " + ft.Name : fi.SQL;
    out.push_back({What::ExtraIndex, dt.Name, fi.Name, "", std::move(side)});
  }
}

void CompareChecks(const Table& dt, const Table& ft, std::vector<Difference>& out) {
  std::vector<std::string> declared, file;
  std::unordered_map<std::string, int> declared_count, file_count;
  for (const std::string& c : dt.Checks) ++declared_count[declared.emplace_back(Fold(c))];
  for (const std::string& c : ft.Checks) ++file_count[file.emplace_back(Fold(c))];
  for (std::size_t i = 0; i < declared.size(); ++i) {
    int& left = file_count[declared[i]];
    if (left > 0) --left;
    else out.push_back({What::Check, dt.Name, "", dt.Checks[i], ""});
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    int& left = declared_count[file[i]];
    if (left > 0) --left;
    else out.push_back({What::Check, dt.Name, "", "", ft.Checks[i]});
  }
}

}  // namespace

bool Index::Plain() const noexcept {
  if (Partial) return false;
  for (const std::string& c : Columns)
    if (c.empty()) return false;
  return true;
}

std::vector<Difference> Compare(const Catalog& declared, const Catalog& file) {
  std::vector<Difference> out;
  // The file's tables by name: a schema of many tables stays linear.
  std::unordered_map<std::string, const Table*> by_name;
  for (const Table& t : file.Tables) by_name.try_emplace(FoldKey(t.Name), &t);
  for (const Table& dt : declared.Tables) {
    auto found = by_name.find(FoldKey(dt.Name));
    if (found == by_name.end()) {
      out.push_back({What::MissingTable, dt.Name, "", dt.SQL, ""});
      continue;
    }
    const Table& ft = *found->second;
    if (dt.Strict && !ft.Strict) out.push_back({What::Strict, dt.Name, "", "STRICT", "not STRICT"});
    if (dt.WithoutRowID != ft.WithoutRowID) {
      auto words = [](bool w) { return w ? "WITHOUT ROWID" : "a table with rowids"; };
      out.push_back({What::WithoutRowID, dt.Name, "", words(dt.WithoutRowID), words(ft.WithoutRowID)});
    }
    CompareColumns(dt, ft, out);
    if (!SameNames(dt.PrimaryKey, ft.PrimaryKey)) out.push_back({What::PrimaryKey, dt.Name, "", KeyText(dt), KeyText(ft)});
    CompareReferences(declared, dt, file, ft, out);
    CompareIndexes(dt, ft, out);
    CompareChecks(dt, ft, out);
  }
  return out;
}

}  // namespace quernhold::sqldb::internal::catalog
