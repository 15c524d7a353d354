// The reader of message bodies: a Decoder reads one body of the strict
// MessagePack profile front to back. It is bounded everywhere: a count is
// checked against the bytes left before anything is built from it, nesting
// stops at 8 containers, and nothing is allocated for bytes the body does not
// hold. It refuses what the writer never writes (float 32, extension types,
// 0xc1, str that is not UTF-8, repeated keys, trailing bytes) and skips, then
// reports, the fields its caller does not know.
//
// The first failure is kept (an error wrapping ErrInvalidMessage); after it
// every reader returns zero values and the loops end, and End returns it.
// StrBytes and Bin return views into the body, valid as long as the body is;
// the other texts are copies.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/server/wire/msgpack_writer.h"

namespace quernhold::server::wire {

// The profile type of a value, as the decoder names it in its messages.
enum class Type : std::uint8_t {
  Invalid = 0,
  Nil = 1,
  Bool = 2,
  Integer = 3,
  Float = 4,
  Str = 5,
  Bin = 6,
  Array = 7,
  Map = 8,
};

// "an invalid type", "nil", "a bool", "an integer", "a float", "a str",
// "a bin", "an array", "a map".
std::string_view String(Type t) noexcept;

// The number of maps and arrays that may be entered one inside the other.
inline constexpr int kMaxDepth = 8;

namespace internal {

// The profile type of a value by its first byte.
inline constexpr std::array<Type, 256> kTypeOf = [] {
  std::array<Type, 256> t{};
  for (int b = 0; b < 256; b++) {
    Type v = Type::Invalid;
    if (b <= 0x7f || b >= 0xe0) v = Type::Integer;
    else if (b <= 0x8f) v = Type::Map;
    else if (b <= 0x9f) v = Type::Array;
    else if (b <= 0xbf) v = Type::Str;
    else if (b == 0xc0) v = Type::Nil;
    else if (b == 0xc2 || b == 0xc3) v = Type::Bool;
    else if (b >= 0xc4 && b <= 0xc6) v = Type::Bin;
    else if (b == 0xcb) v = Type::Float;
    else if (b >= 0xcc && b <= 0xd3) v = Type::Integer;
    else if (b >= 0xd9 && b <= 0xdb) v = Type::Str;
    else if (b == 0xdc || b == 0xdd) v = Type::Array;
    else if (b == 0xde || b == 0xdf) v = Type::Map;
    t[static_cast<std::size_t>(b)] = v;  // else 0xc1, float 32, extension types
  }
  return t;
}();
}  // namespace internal

class Decoder {
 public:
  explicit Decoder(std::string_view body) noexcept
      : at_(reinterpret_cast<const unsigned char*>(body.data())), end_(at_ + body.size()) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next value's type without reading it; Invalid once a failure is
  // recorded or at the end of the body.
  wire::Type Type() const noexcept {
    if (err_ || at_ == end_) return wire::Type::Invalid;
    return internal::kTypeOf[*at_];
  }
  // Consumes a nil if the next value is one.
  bool Nil() {
    if (err_ || at_ == end_ || *at_ != 0xc0) return false;
    at_++;
    return true;
  }

  // Small non-negative integers (field numbers, most values) take an inline
  // path; every other form goes through the full reader.
  std::uint64_t Uint() {
    if (!err_ && at_ != end_ && *at_ <= 0x7f) return *at_++;
    return UintSlow();
  }
  std::int64_t Int() {
    if (!err_ && at_ != end_ && *at_ <= 0x7f) return *at_++;
    return IntSlow();
  }
  std::uint16_t Uint16();
  std::uint32_t Uint32();
  // Non-negative milliseconds.
  std::chrono::milliseconds Duration();
  // A float 64, or an integer that a float 64 holds exactly.
  double Float();
  bool Bool() {
    if (!err_ && at_ != end_ && (*at_ | 1) == 0xc3) return *at_++ == 0xc3;
    return BoolSlow();
  }
  // A str's bytes, which must be valid UTF-8 (a view of the body). A short
  // ASCII str takes an inline path.
  std::string_view StrBytes() {
    if (!err_ && at_ != end_) {
      const unsigned char b = *at_;
      const std::size_t n = b & 0x1f;
      if ((b & 0xe0) == 0xa0 && n < Left()) {
        const std::string_view s(reinterpret_cast<const char*>(at_ + 1), n);
        if (internal::Ascii(s)) {
          at_ += 1 + n;
          return s;
        }
      }
    }
    return StrBytesSlow();
  }
  std::string Str();
  // A bin's bytes (a view of the body); a bin 8 takes an inline path.
  std::string_view Bin() {
    if (!err_ && Left() >= 2 && *at_ == 0xc4) {
      const std::size_t n = at_[1];
      if (n <= Left() - 2) {
        const std::string_view s(reinterpret_cast<const char*>(at_ + 2), n);
        at_ += 2 + n;
        return s;
      }
    }
    return BinSlow();
  }
  // A bin, else a str.
  std::string Text();
  // A str, a bin, or an integer as its decimal digits.
  std::string KeyText();
  // An array of str.
  std::vector<std::string> Strs();
  // A name map, values read as by Text.
  NameMap nameMap();

  // Reads a message map, calling f(field number) for each field; f reads the
  // value (or leaves it unread: the field is then unknown, skipped and
  // recorded) and returns whether to go on.
  template <class F>
  [[gnu::always_inline]] void Fields(F&& f) {
    FieldsOf(f, true);
  }
  // Reads a name map, calling f(name) with a view of each name; an unread
  // value is skipped.
  template <class F>
  void Names(F&& f);
  // Reads an array, calling f(index) for each element; an unread element is
  // skipped.
  template <class F>
  void Items(F&& f) {
    ItemsOf([](std::size_t, std::size_t) {}, f);
  }
  // As Items, first calling sized(count, bytes left after the header) once
  // the array is entered, so that a list can size itself before its elements.
  template <class S, class F>
  void SizedItems(S&& sized, F&& f) {
    ItemsOf(sized, f);
  }

  // Skips one value of the profile, checking it as a reader would.
  void Skip();

  // Records a failure (the invalid-message error with the formatted detail)
  // unless one is recorded already.
  template <class... A>
  void Fail(std::string_view format, const A&... args) {
    if (!err_) SetFailure(Sprintf(format, args...));
  }

  // The result of reading the whole body: the first failure; else "%d bytes
  // after the message" when bytes are left; else the unknown fields' error
  // when fields were skipped; else none.
  quernhold::Error End() {
    if (!err_ && at_ == end_ && unknown_.empty()) [[likely]] return {};
    return EndSlow();
  }

  bool Failed() const noexcept { return static_cast<bool>(err_); }

  // For a fast path over a message's common shape, which reads the bytes
  // with its own pointer (kept in a register, where the decoder's position
  // is reread after every store that may alias it) and hands back where it
  // stopped. A fast path accepts only what the readers above accept, reads it
  // as they do, and leaves any other value to them, having consumed nothing.
  // Unread is empty after a failure and where the given levels of
  // containers may not be entered one inside the other.
  struct Bytes {
    const unsigned char* at;
    const unsigned char* end;
  };
  Bytes Unread(int levels = 1) const noexcept {
    if (err_ || depth_ + levels > kMaxDepth) return {end_, end_};
    return {at_, end_};
  }
  void Resume(const unsigned char* at) noexcept { at_ = at; }

 private:
  struct Integer {
    bool neg = false;    // a negative value, held in i
    std::uint64_t u = 0;  // the value when not negative
    std::int64_t i = 0;
  };

  // The field numbers of one message map beyond 63 (0 to 63 are a mask the
  // map's loop keeps in a register): false when k is in more already.
  using MoreFields = std::unique_ptr<std::unordered_set<std::uint64_t>>;
  static bool AddField(MoreFields& more, std::uint64_t k);
  // The names of one name map: 8 kept in place, a set from the ninth on.
  struct NameSet {
    std::array<std::string_view, 8> few;
    std::size_t n = 0;
    std::unique_ptr<std::unordered_set<std::string_view>> more;
    bool Add(std::string_view name);
  };

  std::size_t Left() const noexcept { return static_cast<std::size_t>(end_ - at_); }
  quernhold::Error EndSlow();
  std::uint64_t UintSlow();
  std::int64_t IntSlow();
  bool BoolSlow();
  std::string_view StrBytesSlow();
  std::string_view BinSlow();
  bool EnterSlow(bool is_map, std::size_t& count);
  void SetFailure(std::string detail);
  // The next byte, or a failure "the body ends inside a value".
  bool Take(unsigned char& b);
  // A view of the next n bytes, or a failure.
  bool takeBytes(std::size_t n, std::string_view& out);
  // An unsigned big-endian length of width bytes.
  bool TakeLength(int width, std::size_t& n);
  bool ReadInteger(Integer& v, std::string_view want);
  // Reads a map or array header and enters it: the count, or false. A fixmap
  // or fixarray within the depth and the bytes left takes an inline path.
  bool Enter(bool is_map, std::size_t& count) {
    if (!err_ && at_ != end_ && depth_ < kMaxDepth) {
      const unsigned char b = *at_;
      const std::size_t n = b & 0x0f;
      // At least 2 bytes per map entry and 1 per array element.
      if ((b & 0xf0) == (is_map ? 0x80 : 0x90) && (is_map ? 2 * n : n) <= Left() - 1) {
        at_++;
        depth_++;
        count = n;
        return true;
      }
    }
    return EnterSlow(is_map, count);
  }
  // Reads a map or array header without entering it.
  bool ReadHeader(bool is_map, std::size_t& count);
  void Leave() noexcept { depth_--; }
  void SkipMap();

  template <class F>
  void FieldsOf(F& f, bool record);
  template <class S, class F>
  void ItemsOf(S&& sized, F& f);

  // The position and end as byte pointers rather than an offset: stores of
  // the integers a message reads into cannot alias them, so the compiler
  // keeps the position in a register across a message's fields.
  const unsigned char* at_;
  const unsigned char* end_;
  int depth_ = 0;
  quernhold::Error err_;
  std::vector<std::uint64_t> unknown_;
};

template <class F>
void Decoder::FieldsOf(F& f, bool record) {
  std::size_t count = 0;
  if (!Enter(true, count)) return;
  std::uint64_t seen = 0;
  MoreFields more;
  for (std::size_t i = 0; i < count && !err_; i++) {
    // Field numbers below 128 are one byte; the loop has checked err_.
    std::uint64_t k;
    if (at_ != end_ && *at_ <= 0x7f) {
      k = *at_++;
    } else {
      k = UintSlow();
      if (err_) break;
    }
    const std::uint64_t bit = k < 64 ? std::uint64_t{1} << k : 0;
    if (k < 64 ? (seen & bit) != 0 : !AddField(more, k)) {
      Fail("key %d twice", k);
      break;
    }
    seen |= bit;
    const unsigned char* before = at_;
    if (!f(k)) break;
    if (at_ == before && !err_) {
      if (record) unknown_.push_back(k);
      Skip();
    }
  }
  Leave();
}

template <class F>
void Decoder::Names(F&& f) {
  std::size_t count = 0;
  if (!Enter(true, count)) return;
  NameSet seen;
  for (std::size_t i = 0; i < count && !err_; i++) {
    const std::string_view name = StrBytes();
    if (err_) break;
    if (!seen.Add(name)) {
      Fail("name %q twice", name);
      break;
    }
    const unsigned char* before = at_;
    if (!f(name)) break;
    if (at_ == before && !err_) Skip();
  }
  Leave();
}

template <class S, class F>
void Decoder::ItemsOf(S&& sized, F& f) {
  std::size_t count = 0;
  if (!Enter(false, count)) return;
  sized(count, Left());
  for (std::size_t i = 0; i < count && !err_; i++) {
    const unsigned char* before = at_;
    if (!f(i)) break;
    if (at_ == before && !err_) Skip();
  }
  Leave();
}

}  // namespace quernhold::server::wire
