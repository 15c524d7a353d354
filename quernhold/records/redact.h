// Redaction of log attribute values by key. Package internal.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/records/field_list.h"

namespace quernhold::records {

class Redactor {
 public:
  // None when no key is given.
  static std::shared_ptr<const Redactor> New(std::span<const std::string> keys);

  // Whether a field of this key is hidden: its lower-cased form, or the part
  // after its last ".", is one of the keys.
  bool Hides(std::string_view key) const;
  // A JSON object or array with the values of hidden members replaced, at any
  // depth; none when nothing changes (not an object or array, no key
  // mentioned, or a text that does not read).
  std::optional<std::string> JSON(std::string_view t) const;
  // The fields of b from `from` on redacted in place.
  void Fields(FieldBuilder& b, std::size_t from = 0) const;

  // Whether any key occurs in the lower-cased text.
  bool Mentioned(std::string_view t) const;
  // t written again with hidden members replaced and no white space between
  // tokens; fails on a text that is not well-formed.
  Result<std::string> Rewrite(std::string_view t) const;

 private:
  std::vector<std::string> keys_;
  std::unordered_set<std::string> set_;
};

// The text lower-cased rune by rune (bytes that are not UTF-8 stay).
void AppendLower(std::string& out, std::string_view s);

}  // namespace quernhold::records
