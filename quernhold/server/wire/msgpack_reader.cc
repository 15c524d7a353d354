/*
 * Carries the out-of-line half of the Decoder: the slow paths its inline readers fall back to, the
 * byte-taking steps beneath them, failure recording, skipping and the final result. A read goes
 * from a public reader to its slow path, then to Take, TakeLength or takeBytes. Each of these
 * checks err_ first and advances at_ only on success, so after the first failure every later call
 * returns a zero value. ReadInteger decodes every integer form for Uint, Int, Float, KeyText and
 * Skip. Container headers are checked against the bytes left before EnterSlow raises depth_, and
 * SkipMap reuses the readers' own loops so that a skipped map obeys the same key rules.
 */
#include "quernhold/server/wire/msgpack_reader.h"

#include <bit>
#include <limits>

#include "quernhold/base/utf8.h"

namespace quernhold::server::wire {
namespace {

// Indexed by Type's underlying value, so the order must follow the enum, from Invalid at 0 through
// Map at 8.
constexpr std::array<std::string_view, 9> kTypeNames = {
    "an invalid type", "nil", "a bool", "an integer", "a float", "a str", "a bin", "an array", "a map",
};

// The profile type that a value starting with byte b has.
Type TypeOf(unsigned char b) noexcept { return internal::kTypeOf[b]; }

// Folds the bytes most significant first, so "01 00" gives 256, and an empty view gives 0. Callers
// pass 1 to 8 bytes, so nothing is shifted out.
std::uint64_t BigEndian(std::string_view b) noexcept {
  std::uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

// Any value past Map falls back to "an invalid type" rather than indexing past the table.
std::string_view String(Type t) noexcept {
  const auto i = static_cast<std::size_t>(t);
  return i < kTypeNames.size() ? kTypeNames[i] : kTypeNames[0];
}

// The set is made only for the first number above 63, so maps whose numbers all fit the mask never
// allocate. It returns false for a number already present.
bool Decoder::AddField(MoreFields& more, std::uint64_t k) {
  if (!more) more = std::make_unique<std::unordered_set<std::uint64_t>>();
  return more->insert(k).second;
}

// Names are views into the body, so storing them copies no text. The first 8 are scanned linearly;
// once more exists it holds every name and few is no longer consulted.
bool Decoder::NameSet::Add(std::string_view name) {
  if (more) return more->insert(name).second;
  for (std::size_t i = 0; i < n; i++)
    if (few[i] == name) return false;
  if (n < few.size()) {
    few[n++] = name;
    return true;
  }
  // Reached only with n equal to 8, so all of few is copied and the set stays complete before the
  // ninth name goes in.
  more = std::make_unique<std::unordered_set<std::string_view>>(few.begin(), few.end());
  return more->insert(name).second;
}

// Only the first failure is kept. The text is ErrInvalidMessage's own text, then ": " and the
// detail, e.g. "invalid message: key 1 twice"; wrapping keeps Is(err, ErrInvalidMessage) true.
void Decoder::SetFailure(std::string detail) {
  if (err_) return;
  std::string text = ErrInvalidMessage.Text();
  text += ": ";
  text += detail;
  err_ = quernhold::Error::Wrap(std::move(text), {ErrInvalidMessage});
}

bool Decoder::Take(unsigned char& b) {
  if (err_) return false;
  if (at_ == end_) {
    SetFailure("the body ends inside a value");
    return false;
  }
  b = *at_++;
  return true;
}

// The length is compared with the bytes left before the view is formed, so a declared length such
// as 4294967295 ends in "4294967295 bytes asked for where 1 are left" instead of a view past end_.
bool Decoder::takeBytes(std::size_t n, std::string_view& out) {
  if (err_) return false;
  const std::size_t left = Left();
  if (n > left) {
    Fail("%d bytes asked for where %d are left", n, left);
    return false;
  }
  out = std::string_view(reinterpret_cast<const char*>(at_), n);
  at_ += n;
  return true;
}

// A short length field reports that the body ends inside a value, not an asked-for count; "da 00"
// holds only one of its two length bytes. The callers pass a width of 1, 2 or 4.
bool Decoder::TakeLength(int width, std::size_t& n) {
  if (err_) return false;
  if (Left() < static_cast<std::size_t>(width)) {
    SetFailure("the body ends inside a value");
    return false;
  }
  const auto w = static_cast<std::size_t>(width);
  n = static_cast<std::size_t>(BigEndian(std::string_view(reinterpret_cast<const char*>(at_), w)));
  at_ += w;
  return true;
}

// Accepts any width, not only the smallest. A negative value lands in i with neg set; any other
// value, signed forms included, lands in u, so "d0 05" reads as unsigned 5. want names the
// expected kind in the mismatch message.
bool Decoder::ReadInteger(Integer& v, std::string_view want) {
  unsigned char b;
  if (!Take(b)) return false;
  // Reset first so that a failure leaves zeros.
  v = {};
  if (b <= 0x7f) {
    v.u = b;
    return true;
  }
  // Negative fixint: 0xe0 to 0xff read as int8 give -32 to -1, so 0xfb is -5.
  if (b >= 0xe0) {
    v.neg = true;
    v.i = static_cast<std::int8_t>(b);
    return true;
  }
  int width;
  bool is_signed;
  switch (b) {
    case 0xcc: width = 1, is_signed = false; break;
    case 0xcd: width = 2, is_signed = false; break;
    case 0xce: width = 4, is_signed = false; break;
    case 0xcf: width = 8, is_signed = false; break;
    case 0xd0: width = 1, is_signed = true; break;
    case 0xd1: width = 2, is_signed = true; break;
    case 0xd2: width = 4, is_signed = true; break;
    case 0xd3: width = 8, is_signed = true; break;
    // The message names the type of the byte just taken, e.g. "a str where an unsigned integer
    // belongs".
    default:
      Fail("%s where %s belongs", String(TypeOf(b)), want);
      return false;
  }
  std::string_view bytes;
  if (!takeBytes(static_cast<std::size_t>(width), bytes)) return false;
  const std::uint64_t raw = BigEndian(bytes);
  if (!is_signed) {
    v.u = raw;
    return true;
  }
  // Sign-extend from the value's width.
  const int shift = 64 - 8 * width;
  // Shifting the value to the top and then arithmetically back repeats its sign bit. For width 1
  // and byte 0xfb the shift is 56 and the result is -5.
  const auto s = static_cast<std::int64_t>(raw << shift) >> shift;
  if (s < 0) {
    v.neg = true;
    v.i = s;
  } else {
    v.u = static_cast<std::uint64_t>(s);
  }
  return true;
}

std::uint64_t Decoder::UintSlow() {
  Integer v;
  if (!ReadInteger(v, "an unsigned integer")) return 0;
  // "ff" fails here with "-1 where an unsigned integer belongs".
  if (v.neg) {
    Fail("%d where an unsigned integer belongs", v.i);
    return 0;
  }
  return v.u;
}

std::int64_t Decoder::IntSlow() {
  Integer v;
  if (!ReadInteger(v, "an integer")) return 0;
  if (v.neg) return v.i;
  // Values from 2^63 upward, such as 9223372036854775808, do not fit an int64.
  if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    Fail("%d where an int64 belongs", v.u);
    return 0;
  }
  return static_cast<std::int64_t>(v.u);
}

std::uint16_t Decoder::Uint16() {
  const std::uint64_t v = Uint();
  // A failure inside Uint yields 0, which passes this check, so the first failure stays the one
  // reported.
  if (v > 0xffff) {
    Fail("%d where a u16 belongs", v);
    return 0;
  }
  return static_cast<std::uint16_t>(v);
}

std::uint32_t Decoder::Uint32() {
  const std::uint64_t v = Uint();
  if (v > 0xffffffff) {
    Fail("%d where a u32 belongs", v);
    return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::chrono::milliseconds Decoder::Duration() {
  const std::int64_t v = Int();
  if (v < 0) {
    Fail("a duration of %d milliseconds", v);
    return {};
  }
  return std::chrono::milliseconds(v);
}

// Type peeks without reading. A float 64 is its 0xcb byte followed by 8 big-endian bytes
// reinterpreted as a double. An integer goes through ReadInteger and is accepted only if
// converting it to double and back gives the same value.
double Decoder::Float() {
  const wire::Type t = Type();
  if (t == wire::Type::Float) {
    at_++;
    std::string_view bytes;
    if (!takeBytes(8, bytes)) return 0;
    return std::bit_cast<double>(BigEndian(bytes));
  }
  if (t != wire::Type::Integer) {
    Fail("%s where a float belongs", String(t));
    return 0;
  }
  Integer v;
  if (!ReadInteger(v, "an integer")) return 0;
  if (v.neg) {
    // -9007199254740993 rounds to -9007199254740992, so the cast back differs and the read fails.
    const auto f = static_cast<double>(v.i);
    // Every negative int64 lies within [-2^63, 0), so the cast back is defined.
    if (static_cast<std::int64_t>(f) != v.i) {
      Fail("%d, which a float 64 does not hold exactly", v.i);
      return 0;
    }
    return f;
  }
  const auto f = static_cast<double>(v.u);
  // The bound comes first because 18446744073709551615 rounds to 2^64, which a uint64 cannot hold;
  // the || stops before that cast. 18446744073709549568 converts exactly and passes.
  if (f >= 18446744073709551616.0 || static_cast<std::uint64_t>(f) != v.u) {
    Fail("%d, which a float 64 does not hold exactly", v.u);
    return 0;
  }
  return f;
}

// 0xc2 is false and 0xc3 is true; any other byte fails, naming its type.
bool Decoder::BoolSlow() {
  unsigned char b;
  if (!Take(b)) return false;
  if (b == 0xc2 || b == 0xc3) return b == 0xc3;
  Fail("%s where a bool belongs", String(TypeOf(b)));
  return false;
}

// A fixstr carries its length in the low 5 bits, so a3 is 3 bytes; str 8, 16 and 32 take a 1, 2 or
// 4 byte length. Every str that reaches here is checked with ValidText, since only short ASCII
// strs pass the inline path.
std::string_view Decoder::StrBytesSlow() {
  unsigned char b;
  if (!Take(b)) return {};
  std::size_t n = 0;
  if (b >= 0xa0 && b <= 0xbf) {
    n = b & 0x1f;
  } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
    if (!TakeLength(b == 0xd9 ? 1 : b == 0xda ? 2 : 4, n)) return {};
  } else {
    Fail("%s where a str belongs", String(TypeOf(b)));
    return {};
  }
  std::string_view s;
  if (!takeBytes(n, s)) return {};
  if (!internal::ValidText(s)) {
    SetFailure("a str that is not UTF-8");
    return {};
  }
  return s;
}

std::string Decoder::Str() { return std::string(StrBytes()); }

// Only bin 8, 16 and 32 are taken; the contents are returned unchecked.
std::string_view Decoder::BinSlow() {
  unsigned char b;
  if (!Take(b)) return {};
  std::size_t n = 0;
  if (b == 0xc4 || b == 0xc5 || b == 0xc6) {
    if (!TakeLength(b == 0xc4 ? 1 : b == 0xc5 ? 2 : 4, n)) return {};
  } else {
    Fail("%s where a bin belongs", String(TypeOf(b)));
    return {};
  }
  std::string_view s;
  if (!takeBytes(n, s)) return {};
  return s;
}

// Anything that is not a bin goes to StrBytes, so a mismatch is worded as for a str, e.g. "an
// integer where a str belongs".
std::string Decoder::Text() {
  if (Type() == wire::Type::Bin) return std::string(Bin());
  return std::string(StrBytes());
}

// A negative integer prints from i and any other from u, so "fb" gives "-5" and the largest uint64
// gives 18446744073709551615.
std::string Decoder::KeyText() {
  switch (const wire::Type t = Type()) {
    case wire::Type::Integer: {
      Integer v;
      if (!ReadInteger(v, "an integer")) return {};
      return v.neg ? std::to_string(v.i) : std::to_string(v.u);
    }
    case wire::Type::Str:
      return Str();
    case wire::Type::Bin:
      return std::string(Bin());
    default:
      Fail("%s where a key, a str, a bin or an integer, belongs", String(t));
      return {};
  }
}

std::vector<std::string> Decoder::Strs() {
  std::vector<std::string> out;
  Items([&](std::size_t) {
    out.push_back(Str());
    return true;
  });
  // On failure the partial list is dropped, so a caller never gets only some of the elements.
  if (err_) out.clear();
  return out;
}

NameMap Decoder::nameMap() {
  NameMap out;
  Names([&](std::string_view name) {
    std::string value = Text();
    // Only values read without failure go in; entries read before a failure stay in the result.
    if (!err_) out.emplace(name, std::move(value));
    return true;
  });
  return out;
}

// The kTypeOf check comes first, so past it b <= 0x9f means a fix form with the count in its low 4
// bits. 0xdc and 0xde take a 2 byte count, 0xdd and 0xdf a 4 byte one.
bool Decoder::ReadHeader(bool is_map, std::size_t& count) {
  unsigned char b;
  if (!Take(b)) return false;
  const wire::Type want = is_map ? wire::Type::Map : wire::Type::Array;
  if (TypeOf(b) != want) {
    Fail("%s where %s belongs", String(TypeOf(b)), String(want));
    return false;
  }
  if (b <= 0x9f) {
    count = b & 0x0f;
  } else if (!TakeLength(b == 0xdc || b == 0xde ? 2 : 4, count)) {
    return false;
  }
  // At least 2 bytes per map entry and 1 per array element.
  const std::size_t left = Left();
  // Doubling in 64 bits cannot overflow for a count of at most 2^32 - 1. For "de ff ff 00", 65535
  // entries need 131070 bytes but only 1 is left, so the header fails.
  const std::uint64_t least = is_map ? 2 * std::uint64_t{count} : count;
  if (least > left) {
    Fail("%s of %d elements in %d bytes", String(want), count, left);
    return false;
  }
  return true;
}

bool Decoder::EnterSlow(bool is_map, std::size_t& count) {
  if (!ReadHeader(is_map, count)) return false;
  // Checked after the header, so a header failure is reported ahead of the depth. The ninth
  // container nested one inside the other fails here, and Leave undoes the increment.
  if (depth_ >= kMaxDepth) {
    Fail("%s nested deeper than %d", String(is_map ? wire::Type::Map : wire::Type::Array), kMaxDepth);
    return false;
  }
  depth_++;
  return true;
}

// ReadHeader does not enter the map, so the position is reset to start and Names or FieldsOf
// rereads the header through Enter, which also applies the depth bound. A non-empty map whose
// first key is a str is read as a name map. Any other map, empty included, is read as a message
// map without recording unknowns, so a nil key fails as a uint. The header check leaves at least 2
// bytes when count is above 0, so Type sees the first key.
void Decoder::SkipMap() {
  const unsigned char* start = at_;
  std::size_t count = 0;
  if (!ReadHeader(true, count)) return;
  const bool named = count > 0 && Type() == wire::Type::Str;
  at_ = start;
  // Reads nothing and returns true, so each loop skips every value itself.
  auto none = [](auto&&) { return true; };
  if (named) {
    Names(none);
  } else {
    FieldsOf(none, false);
  }
}

// Recursion through Items and SkipMap is bounded by the depth check in Enter.
void Decoder::Skip() {
  if (err_) return;
  if (at_ == end_) {
    SetFailure("the body ends where a value belongs");
    return;
  }
  const unsigned char b = *at_;
  switch (TypeOf(b)) {
    case wire::Type::Nil:
    case wire::Type::Bool:
      at_++;
      return;
    case wire::Type::Integer: {
      Integer v;
      // Any failure is already recorded inside ReadInteger; the value is dropped.
      ReadInteger(v, "an integer");
      return;
    }
    case wire::Type::Float: {
      at_++;
      std::string_view bytes;
      takeBytes(8, bytes);
      return;
    }
    case wire::Type::Str:
      StrBytes();
      return;
    case wire::Type::Bin:
      Bin();
      return;
    case wire::Type::Array:
      Items([](std::size_t) { return true; });
      return;
    case wire::Type::Map:
      SkipMap();
      return;
    // Invalid covers 0xc1, the float 32 byte 0xca and the extension types, and each of the three
    // gets its own message.
    case wire::Type::Invalid:
      if (b == 0xc1) {
        SetFailure("the type byte 0xc1, which MessagePack never uses");
      } else if (b == 0xca) {
        SetFailure("a float 32, which the profile does not allow");
      } else {
        // %#x prints the byte as, e.g., 0xd4.
        Fail("the extension type %#x, which the profile does not allow", static_cast<unsigned>(b));
      }
      return;
  }
}

quernhold::Error Decoder::EndSlow() {
  // Trailing bytes count as a failure only when none came before, and any failure beats the
  // unknown fields. unknown_ lists numbers in the order met, e.g. 9,7.
  if (!err_ && at_ != end_) Fail("%d bytes after the message", Left());
  if (err_) return err_;
  if (!unknown_.empty()) return UnknownFieldsError{unknown_}.ToError();
  return {};
}

}  // namespace quernhold::server::wire
