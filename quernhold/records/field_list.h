// Fields built from log attributes: keys and JSON values kept in one buffer,
// with views made once the list is complete. Package internal.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/records/format.h"

namespace quernhold::records {

class FieldBuilder {
 public:
  std::size_t size() const noexcept { return spans_.size(); }
  std::string_view Key(std::size_t i) const noexcept {
    return std::string_view(bytes_).substr(spans_[i].key_at, spans_[i].key_len);
  }
  std::string_view Value(std::size_t i) const noexcept {
    return std::string_view(bytes_).substr(spans_[i].value_at, spans_[i].value_len);
  }

  // A field is added in two steps: its key, then its value appended to
  // bytes() and ended with EndValue.
  void BeginField(std::string_view prefix, std::string_view key) {
    Span s;
    s.key_at = bytes_.size();
    bytes_ += prefix;
    bytes_ += key;
    s.key_len = bytes_.size() - s.key_at;
    s.value_at = bytes_.size();
    spans_.push_back(s);
  }
  std::string& bytes() noexcept { return bytes_; }
  void EndValue() noexcept { spans_.back().value_len = bytes_.size() - spans_.back().value_at; }
  // Drops what was appended of the current value.
  void RestartValue() { bytes_.resize(spans_.back().value_at); }

  // Gives field i a new value.
  void SetValue(std::size_t i, std::string_view v) {
    const std::size_t at = bytes_.size();
    bytes_ += v;
    spans_[i].value_at = at;
    spans_[i].value_len = v.size();
  }

  // Views of the fields from `from` on, valid until the builder changes.
  void Views(std::vector<Field>& out, std::size_t from = 0) const {
    out.clear();
    for (std::size_t i = from; i < spans_.size(); i++) out.push_back({Key(i), Value(i)});
  }

  void Clear() noexcept {
    bytes_.clear();
    spans_.clear();
  }

 private:
  struct Span {
    std::size_t key_at = 0, key_len = 0, value_at = 0, value_len = 0;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

// A finished list that owns its bytes: the context of a handler.
class FieldList {
 public:
  FieldList() = default;
  explicit FieldList(FieldBuilder b) : builder_(std::move(b)) { builder_.Views(fields_); }
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  std::span<const Field> fields() const noexcept { return fields_; }
  const FieldBuilder& builder() const noexcept { return builder_; }

 private:
  FieldBuilder builder_;
  std::vector<Field> fields_;
};

}  // namespace quernhold::records
