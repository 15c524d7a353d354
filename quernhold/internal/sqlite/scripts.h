// Migration scripts: a read-only tree of files whose top-level "*.sql" files
// are the scripts, applied in byte order of their names. Engines carry theirs
// inside the program (see qh_embed_migrations in cmake/quernhold.cmake);
// others come from a folder.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::internal::sqlite {

class Scripts {
 public:
  virtual ~Scripts() = default;
  // The names of the top-level files that match "*.sql", in any order.
  virtual Result<std::vector<std::string>> List() const = 0;
  // The bytes of one file.
  virtual Result<std::string> Read(std::string_view name) const = 0;
};

// One file embedded in the program; a name with "/" sits in a sub-folder.
struct EmbeddedScript {
  std::string_view name;
  std::string_view body;
};

class EmbeddedScripts final : public Scripts {
 public:
  explicit EmbeddedScripts(std::span<const EmbeddedScript> files) noexcept : files_(files) {}
  Result<std::vector<std::string>> List() const override;
  Result<std::string> Read(std::string_view name) const override;

 private:
  std::span<const EmbeddedScript> files_;
};

// The files of a folder on disk.
class DirScripts final : public Scripts {
 public:
  explicit DirScripts(std::string dir) : dir_(std::move(dir)) {}
  Result<std::vector<std::string>> List() const override;
  Result<std::string> Read(std::string_view name) const override;

 private:
  std::string dir_;
};

// Whether a top-level file name is a script ("*.sql").
bool IsScriptName(std::string_view name) noexcept;

}  // namespace quernhold::internal::sqlite
