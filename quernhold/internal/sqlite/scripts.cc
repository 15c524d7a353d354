/*
 * Implements three script trees. EmbeddedScripts reads a span of name/body views, MemoryScripts
 * reads a map it shares, and DirScripts reads a folder on disk. The embedded and memory kinds
 * share helpers that scan a flat list of EmbeddedScript views whose names start with a prefix. For
 * those two kinds, Sub appends "dir/" to the prefix and shares the underlying data rather than
 * copying it. DirScripts lists entries with std::filesystem and reads each file whole.
 */
#include "quernhold/internal/sqlite/scripts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "quernhold/base/format.h"

namespace quernhold::internal::sqlite {

bool IsScriptName(std::string_view name) noexcept {
  // "0001_a.sql" passes, "a/0001.sql" fails, and ".sql" alone passes at size 4.
  return name.size() >= 4 && name.ends_with(".sql") && name.find('/') == std::string_view::npos;
}

Result<std::vector<Scripts::Entry>> Scripts::Entries() const {
  // The base tree lists only scripts, each marked as a file.
  auto names = List();
  if (!names) return Fail(names.error());
  std::vector<Entry> entries;
  for (std::string& n : *names) entries.push_back({std::move(n), false});
  return entries;
}

Result<std::unique_ptr<Scripts>> Scripts::Sub(std::string_view dir) const {
  // The base tree has no folders, so every name fails.
  return Fail(Errorf("open %s: not a folder", dir));
}

namespace {

// The names of files below prefix, relative to it.
template <class Fn>
void EachBelow(std::span<const EmbeddedScript> files, std::string_view prefix, Fn&& fn) {
  for (const EmbeddedScript& f : files)
    if (f.name.size() > prefix.size() && f.name.starts_with(prefix)) fn(f.name.substr(prefix.size()), f.body);
}

std::vector<std::string> ListBelow(std::span<const EmbeddedScript> files, std::string_view prefix) {
  std::vector<std::string> names;
  EachBelow(files, prefix, [&](std::string_view rest, std::string_view) {
    // A rest still holding "/", such as "x/0002.sql", sits in a sub-folder and is left out.
    if (IsScriptName(rest)) names.emplace_back(rest);
  });
  return names;
}

Result<std::string> ReadBelow(std::span<const EmbeddedScript> files, std::string_view prefix, std::string_view name) {
  std::optional<std::string> found;
  EachBelow(files, prefix, [&](std::string_view rest, std::string_view body) {
    // When a name appears twice in the span, the first body wins.
    if (!found && rest == name) found.emplace(body);
  });
  if (!found) return Fail(Errorf("open %s%s: file does not exist", prefix, name));
  return std::move(*found);
}

// Files first seen order; a folder once, where its first file appears.
std::vector<Scripts::Entry> EntriesBelow(std::span<const EmbeddedScript> files, std::string_view prefix) {
  std::vector<Scripts::Entry> entries;
  EachBelow(files, prefix, [&](std::string_view rest, std::string_view) {
    std::size_t slash = rest.find('/');
    // "a/b.sql" gives folder "a", and "0001.sql" gives a file.
    Scripts::Entry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Skips a rest that begins with "/", which has no name.
    if (e.name.empty()) return;
    // Linear search, so each folder is listed once however many files it holds.
    for (const Scripts::Entry& seen : entries)
      if (seen.name == e.name) return;
    entries.push_back(std::move(e));
  });
  return entries;
}

bool HasFolder(std::span<const EmbeddedScript> files, std::string_view prefix, std::string_view dir) {
  std::string below = std::string(prefix) + std::string(dir) + "/";
  bool found = false;
  EachBelow(files, below, [&](std::string_view, std::string_view) { found = true; });
  // The folder must hold at least one file, and a nested name such as "a/b" is refused even when
  // files exist under it.
  return found && !dir.empty() && dir.find('/') == std::string_view::npos;
}

std::map<std::string, std::string> MapOf(std::initializer_list<EmbeddedScript> files) {
  std::map<std::string, std::string> out;
  // insert_or_assign keeps the last body given for a repeated name.
  for (const EmbeddedScript& f : files) out.insert_or_assign(std::string(f.name), std::string(f.body));
  return out;
}

}  // namespace

Result<std::vector<std::string>> EmbeddedScripts::List() const { return ListBelow(files_, prefix_); }

Result<std::string> EmbeddedScripts::Read(std::string_view name) const { return ReadBelow(files_, prefix_, name); }

Result<std::vector<Scripts::Entry>> EmbeddedScripts::Entries() const { return EntriesBelow(files_, prefix_); }

Result<std::unique_ptr<Scripts>> EmbeddedScripts::Sub(std::string_view dir) const {
  if (!HasFolder(files_, prefix_, dir)) return Fail(Errorf("open %s%s: not a folder", prefix_, dir));
  // The subtree shares the same span, so the embedded data must outlive it as well.
  return std::unique_ptr<Scripts>(new EmbeddedScripts(files_, prefix_ + std::string(dir) + "/"));
}

MemoryScripts::MemoryScripts(std::initializer_list<EmbeddedScript> files) : MemoryScripts(FromMap{}, MapOf(files)) {}

MemoryScripts::MemoryScripts(FromMap, std::map<std::string, std::string> files)
    : files_(std::make_shared<const std::map<std::string, std::string>>(std::move(files))) {
  auto index = std::make_shared<std::vector<EmbeddedScript>>();
  // The views point into nodes of the shared, const map. Map nodes never move, so the views stay
  // valid while files_ lives.
  for (const auto& [name, body] : *files_) index->push_back({name, body});
  index_ = std::move(index);
}

MemoryScripts::MemoryScripts(std::shared_ptr<const std::vector<EmbeddedScript>> index,
                             std::shared_ptr<const std::map<std::string, std::string>> files, std::string prefix)
    : files_(std::move(files)), index_(std::move(index)), prefix_(std::move(prefix)) {}

Result<std::vector<std::string>> MemoryScripts::List() const { return ListBelow(*index_, prefix_); }

Result<std::string> MemoryScripts::Read(std::string_view name) const { return ReadBelow(*index_, prefix_, name); }

Result<std::vector<Scripts::Entry>> MemoryScripts::Entries() const { return EntriesBelow(*index_, prefix_); }

Result<std::unique_ptr<Scripts>> MemoryScripts::Sub(std::string_view dir) const {
  if (!HasFolder(*index_, prefix_, dir)) return Fail(Errorf("open %s%s: not a folder", prefix_, dir));
  // Both pointers are shared, so the subtree keeps the bodies alive.
  return std::unique_ptr<Scripts>(new MemoryScripts(index_, files_, prefix_ + std::string(dir) + "/"));
}

Result<std::vector<std::string>> DirScripts::List() const {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir_, ec), end;
  if (ec) return Fail(Errorf("open %s: %s", dir_, ec.message()));
  // An error stops the iterator, ending the loop, and is reported after it.
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    // A folder named "*.sql" is no script.
    if (IsScriptName(name) && !it->is_directory(type_ec)) names.push_back(std::move(name));
  }
  if (ec) return Fail(Errorf("read %s: %s", dir_, ec.message()));
  return names;
}

Result<std::vector<Scripts::Entry>> DirScripts::Entries() const {
  std::error_code ec;
  std::vector<Entry> entries;
  std::filesystem::directory_iterator it(dir_, ec), end;
  if (ec) return Fail(Errorf("open %s: %s", dir_, ec.message()));
  for (; it != end; it.increment(ec)) {
    std::error_code type_ec;
    bool dir = it->is_directory(type_ec);
    // Shown as a file when its type can't be read.
    entries.push_back({it->path().filename().string(), dir && !type_ec});
  }
  if (ec) return Fail(Errorf("read %s: %s", dir_, ec.message()));
  return entries;
}

Result<std::unique_ptr<Scripts>> DirScripts::Sub(std::string_view dir) const {
  // Only the name's shape is checked. A folder that does not exist fails later, when it is listed
  // or read.
  if (dir.empty() || dir.find('/') != std::string_view::npos || dir == "." || dir == "..")
    return Fail(Errorf("open %s: not a folder", dir));
  return std::unique_ptr<Scripts>(new DirScripts(dir_ + "/" + std::string(dir)));
}

Result<std::string> DirScripts::Read(std::string_view name) const {
  // The name is joined as given, without IsScriptName.
  std::string path = dir_ + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // errno still holds the cause of the failed open here.
  if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: read failed", path));
  return std::move(out).str();
}

}  // namespace quernhold::internal::sqlite
