#include "quernhold/internal/sqlite/scripts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quernhold/base/format.h"

namespace quernhold::internal::sqlite {

bool IsScriptName(std::string_view name) noexcept {
  return name.size() >= 4 && name.ends_with(".sql") && name.find('/') == std::string_view::npos;
}

Result<std::vector<std::string>> EmbeddedScripts::List() const {
  std::vector<std::string> names;
  for (const EmbeddedScript& f : files_)
    if (IsScriptName(f.name)) names.emplace_back(f.name);
  return names;
}

Result<std::string> EmbeddedScripts::Read(std::string_view name) const {
  for (const EmbeddedScript& f : files_)
    if (f.name == name) return std::string(f.body);
  return Fail(Errorf("open %s: file does not exist", name));
}

Result<std::vector<std::string>> DirScripts::List() const {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir_, ec), end;
  if (ec) return Fail(Errorf("open %s: %s", dir_, ec.message()));
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsScriptName(name)) names.push_back(std::move(name));
  }
  if (ec) return Fail(Errorf("read %s: %s", dir_, ec.message()));
  return names;
}

Result<std::string> DirScripts::Read(std::string_view name) const {
  std::string path = dir_ + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: read failed", path));
  return std::move(out).str();
}

}  // namespace quernhold::internal::sqlite
