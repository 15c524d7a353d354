// The bounded reader under every decoder of the records formats. It never
// reads past its bytes, tests every count against a bound the caller names,
// keeps the first failure and answers zero values after it, so a decoder
// reads a structure straight through and asks once, at Finish.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::records {

// A corrupt-data error: "corrupt data: records: <what>", unwrapping to
// ErrCorruptData.
Error Corrupt(std::string_view what);

// The bytes decoding may produce out of compressed or coded input, shared by
// every cursor of one decoded structure.
struct Expansion {
  std::int64_t used = 0;
  std::int64_t limit = 0;
};

// Owned bytes that decoded views point into; kept by whoever keeps the views.
class Buffers {
 public:
  // A new buffer of n bytes, stable in memory while this lives.
  std::string& Make(std::size_t n) {
    list_.emplace_back(n, '\0');
    return list_.back();
  }
  // Keeps an owned buffer, stable in memory while this lives.
  const std::string& Keep(std::string&& s) {
    list_.push_back(std::move(s));
    return list_.back();
  }
  void Clear() { list_.clear(); }

 private:
  std::deque<std::string> list_;
};

class ByteCursor {
 public:
  explicit ByteCursor(std::string_view body, Expansion* bound = nullptr) : rest_(body), bound_(bound) {}

  std::uint64_t Uvarint();
  std::int64_t Varint();
  // A count or length at most max; 0 and an error above it.
  std::uint64_t Count(std::int64_t max);
  std::uint8_t ReadByte();
  // A view of the next n bytes; nothing consumed when fewer are left.
  std::string_view Take(std::uint64_t n);
  // A length (at most max) and that many bytes, as a view into the body.
  std::string_view String(std::int64_t max);
  void Strings(std::int64_t max_count, std::int64_t max_len, std::vector<std::string_view>& out);
  // Charges n bytes to the expansion bound.
  bool Expand(std::int64_t n);
  // The kept error, or "trailing bytes" when bytes are left.
  Error Finish();

  // Records a failure unless one is kept already.
  void Fail(std::string_view what) {
    if (!err_) err_ = Corrupt(what);
  }
  bool failed() const { return static_cast<bool>(err_); }
  const Error& err() const { return err_; }
  std::size_t left() const { return rest_.size(); }
  Expansion* bound() const { return bound_; }

 private:
  bool ReadVarint(std::uint64_t& v) {
    if (!rest_.empty() && static_cast<std::uint8_t>(rest_[0]) < 0x80) {
      v = static_cast<std::uint8_t>(rest_[0]);
      rest_.remove_prefix(1);
      return true;
    }
    return ReadLongVarint(v);
  }
  bool ReadLongVarint(std::uint64_t& v);

  std::string_view rest_;
  Expansion* bound_;
  Error err_;
};

// The reads every decoder makes per value, inline.
inline std::uint64_t ByteCursor::Uvarint() {
  if (err_) return 0;
  std::uint64_t v = 0;
  if (!ReadVarint(v)) {
    Fail("unsigned integer");
    return 0;
  }
  return v;
}

inline std::int64_t ByteCursor::Varint() {
  if (err_) return 0;
  std::uint64_t v = 0;
  if (!ReadVarint(v)) {
    Fail("signed integer");
    return 0;
  }
  return static_cast<std::int64_t>((v >> 1) ^ (0 - (v & 1)));
}

inline std::uint64_t ByteCursor::Count(std::int64_t max) {
  const std::uint64_t v = Uvarint();
  if (err_) return 0;
  if (max < 0 || v > static_cast<std::uint64_t>(max)) {
    Fail("count or length over its bound");
    return 0;
  }
  return v;
}

inline std::uint8_t ByteCursor::ReadByte() {
  if (err_) return 0;
  if (rest_.empty()) {
    Fail("truncated bytes");
    return 0;
  }
  const auto b = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return b;
}

inline std::string_view ByteCursor::Take(std::uint64_t n) {
  if (err_) return {};
  if (n > rest_.size()) {
    Fail("truncated bytes");
    return {};
  }
  std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

inline std::string_view ByteCursor::String(std::int64_t max) {
  // Most texts are shorter than 128 bytes: a one-byte length, read here.
  if (!err_ && !rest_.empty()) {
    const auto n = static_cast<std::uint8_t>(rest_[0]);
    if (n < 0x80 && n < rest_.size() && static_cast<std::int64_t>(n) <= max) {
      const std::string_view out = rest_.substr(1, n);
      rest_.remove_prefix(std::size_t{n} + 1);
      return out;
    }
  }
  const std::uint64_t n = Count(max);
  return Take(n);
}

}  // namespace quernhold::records
