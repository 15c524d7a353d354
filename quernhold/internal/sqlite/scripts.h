// Migration scripts: a read-only tree of files whose top-level "*.sql" files
// are the scripts, applied in byte order of their names. Engines carry theirs
// inside the program (see qh_embed_migrations in cmake/quernhold.cmake);
// others come from a folder.
#pragma once

#include <concepts>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

  // One entry of the tree's root: a file or a folder.
  struct Entry {
    std::string name;
    bool dir = false;
  };
  // The entries of the root in the order read; by default the scripts only.
  virtual Result<std::vector<Entry>> Entries() const;
  // The tree rooted at a folder of the root; by default there is none.
  virtual Result<std::unique_ptr<Scripts>> Sub(std::string_view dir) const;
};

// One file embedded in the program; a name with "/" sits in a sub-folder.
struct EmbeddedScript {
  std::string_view name;
  std::string_view body;
};

class EmbeddedScripts final : public Scripts {
 public:
  // prefix: the folder ("a/b/") this tree is rooted at; empty for the top.
  explicit EmbeddedScripts(std::span<const EmbeddedScript> files, std::string prefix = {}) noexcept
      : files_(files), prefix_(std::move(prefix)) {}
  Result<std::vector<std::string>> List() const override;
  Result<std::string> Read(std::string_view name) const override;
  Result<std::vector<Entry>> Entries() const override;
  Result<std::unique_ptr<Scripts>> Sub(std::string_view dir) const override;

 private:
  std::span<const EmbeddedScript> files_;
  std::string prefix_;
};

// Files held in memory (scripts written in code, or received over the
// wire): names with "/" sit in folders. Copies share the files.
class MemoryScripts final : public Scripts {
 public:
  // The files of a list, copied; a name given twice keeps its last body:
  //   MemoryScripts scripts{{"0001_items.sql", "create table items(...);"}};
  MemoryScripts(std::initializer_list<EmbeddedScript> files);
  // The files of a map from name to bytes. A template taking only that map,
  // so that a braced list always means the list above (a map built from one
  // braced pair would otherwise be as good a match).
  template <class Map>
    requires std::same_as<std::remove_cvref_t<Map>, std::map<std::string, std::string>>
  explicit MemoryScripts(Map&& files) : MemoryScripts(FromMap{}, std::forward<Map>(files)) {}
  Result<std::vector<std::string>> List() const override;
  Result<std::string> Read(std::string_view name) const override;
  Result<std::vector<Entry>> Entries() const override;
  Result<std::unique_ptr<Scripts>> Sub(std::string_view dir) const override;

 private:
  struct FromMap {};
  MemoryScripts(FromMap, std::map<std::string, std::string> files);
  MemoryScripts(std::shared_ptr<const std::vector<EmbeddedScript>> index,
                std::shared_ptr<const std::map<std::string, std::string>> files, std::string prefix);
  std::shared_ptr<const std::map<std::string, std::string>> files_;
  std::shared_ptr<const std::vector<EmbeddedScript>> index_;  // views of files_
  std::string prefix_;
};

// The files of a folder on disk.
class DirScripts final : public Scripts {
 public:
  explicit DirScripts(std::string dir) : dir_(std::move(dir)) {}
  Result<std::vector<std::string>> List() const override;
  Result<std::string> Read(std::string_view name) const override;
  Result<std::vector<Entry>> Entries() const override;
  Result<std::unique_ptr<Scripts>> Sub(std::string_view dir) const override;

 private:
  std::string dir_;
};

// Whether a top-level file name is a script ("*.sql").
bool IsScriptName(std::string_view name) noexcept;

}  // namespace quernhold::internal::sqlite
