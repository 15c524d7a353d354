/*
 * Lays out and validates the 12-byte little-endian frame header. A table indexed by kind gives
 * each kind its name, allowed flags, stream rule and fixed body length, and Check applies it.
 * ParseHeader decodes bytes without judging them, so a frame is only known good once Check has
 * passed. The writers append into a caller's buffer, and SetLength patches the length of a frame
 * whose body was built in place after its header.
 */
#include "quernhold/server/wire/frame.h"

#include <array>
#include <cstring>

#include "quernhold/base/format.h"

namespace quernhold::server::wire {
namespace {

// Which streams a kind may name.
enum class streamRule : std::uint8_t { Zero, NonZero, Any };

// flags is the set a kind allows, and any other bit fails Check.
struct rule {
  std::string_view name;
  streamRule stream = streamRule::Any;
  Flags flags = 0;
  std::int32_t length = -1;  // the exact body length, or -1 for any
};

// Indexed by kind; entry 0 is no kind.
constexpr std::array<rule, 11> kRules = {{
    {},
    {"HELLO", streamRule::Zero, 0, -1},
    {"WELCOME", streamRule::Zero, 0, -1},
    {"REQUEST", streamRule::NonZero, kEnd, -1},
    {"RESPONSE", streamRule::NonZero, kEnd | kError, -1},
    {"DATA", streamRule::NonZero, kEnd | kError, -1},
    {"CANCEL", streamRule::NonZero, 0, 0},
    {"CREDIT", streamRule::Any, 0, 4},
    {"PING", streamRule::Zero, 0, 8},
    {"PONG", streamRule::Zero, 0, 8},
    {"GOAWAY", streamRule::Zero, 0, -1},
}};

// Kind 0 and anything past 10 (for example kind 11, where i equals the table size) give nullptr,
// which Check reports as a protocol error and String as "kind N".
const rule* RuleOf(Kind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  if (i == 0 || i >= kRules.size()) return nullptr;
  return &kRules[i];
}

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void Put32(char* p, std::uint32_t v) noexcept {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

// Reading through unsigned char stops bytes of 0x80 and above from sign-extending before the
// shifts.
std::uint32_t get32(const char* p) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | std::uint32_t{u[1]} << 8 | std::uint32_t{u[2]} << 16 |
         std::uint32_t{u[3]} << 24;
}

}  // namespace

std::string String(Kind k) {
  if (const rule* r = RuleOf(k)) return std::string(r->name);
  return Sprintf("kind %d", static_cast<unsigned>(k));
}

quernhold::Error Header::Check() const {
  // The rule lookup comes first because every later test reads r.
  const rule* r = RuleOf(Kind);
  if (r == nullptr) return Errorf("%w: a frame of kind %d", ErrProtocol, static_cast<unsigned>(Kind));
  if ((Flags & ~r->flags) != 0)
    return Errorf("%w: flags %#x on a %s", ErrProtocol, static_cast<unsigned>(Flags), r->name);
  // Only RESPONSE and DATA allow ERROR, so flags 3 passes on them while flags 2 alone fails here.
  if ((Flags & kError) != 0 && (Flags & kEnd) == 0)
    return Errorf("%w: ERROR without END on stream %d", ErrProtocol, Stream);
  if (Kind == wire::Kind::Request && Method == 0)
    return Errorf("%w: a REQUEST without a method on stream %d", ErrProtocol, Stream);
  if (Kind != wire::Kind::Request && Method != 0)
    return Errorf("%w: method %#x on a %s", ErrProtocol, static_cast<unsigned>(Method), r->name);
  if ((r->stream == streamRule::Zero && Stream != 0) || (r->stream == streamRule::NonZero && Stream == 0))
    return Errorf("%w: stream %d on a %s", ErrProtocol, Stream, r->name);
  // For example, a CANCEL must be 0 bytes, a CREDIT 4, and a PING or PONG 8.
  if (r->length >= 0 && Length != static_cast<std::uint32_t>(r->length))
    return Errorf("%w: a %s of %d bytes, not %d", ErrProtocol, r->name, Length, r->length);
  return {};
}

void AppendHeader(std::string& dst, const Header& h) {
  char b[kHeaderSize];
  Put32(b, h.Length);
  b[4] = static_cast<char>(h.Kind);
  b[5] = static_cast<char>(h.Flags);
  // Method is written low byte first, matching the little-endian layout of the other fields.
  b[6] = static_cast<char>(h.Method);
  b[7] = static_cast<char>(h.Method >> 8);
  Put32(b + 8, h.Stream);
  dst.append(b, sizeof b);
}

void AppendFrame(std::string& dst, const Header& h, std::string_view body) {
  // Whatever Length h carries is ignored and replaced by the body's size.
  Header with = h;
  with.Length = static_cast<std::uint32_t>(body.size());
  // One reservation covers both appends.
  dst.reserve(dst.size() + kHeaderSize + body.size());
  AppendHeader(dst, with);
  dst.append(body);
}

void SetLength(std::string& buf, std::size_t at) {
  // The buffer must hold a whole header at offset at. For a frame at offset 20 in a 52-byte
  // buffer, 52 − 20 − 12 = 20 body bytes are recorded.
  Put32(buf.data() + at, static_cast<std::uint32_t>(buf.size() - at - kHeaderSize));
}

void SetLength(std::string& frame) { SetLength(frame, 0); }

void AppendCredit(std::string& dst, std::uint32_t stream, std::uint32_t n) {
  // Flags and Method stay 0 and Length is 4, which meets the CREDIT rule on any stream, including
  // 0.
  AppendHeader(dst, Header{.Length = 4, .Kind = Kind::Credit, .Stream = stream});
  char b[4];
  Put32(b, n);
  dst.append(b, sizeof b);
}

std::uint32_t Granted(std::string_view body) {
  // A body that passed Check holds 4 bytes; anything shorter grants nothing
  // rather than being read past its end.
  if (body.size() < 4) return 0;
  return get32(body.data());
}

Header ParseHeader(std::string_view bytes) {
  // Fewer than 12 bytes are no header: kind 0, which Check refuses.
  if (bytes.size() < kHeaderSize) return Header{};
  const char* p = bytes.data();
  return Header{
      .Length = get32(p),
      .Kind = static_cast<Kind>(static_cast<unsigned char>(p[4])),
      .Flags = static_cast<Flags>(p[5]),
      .Method = static_cast<Method>(static_cast<unsigned char>(p[6]) | static_cast<unsigned char>(p[7]) << 8),
      .Stream = get32(p + 8),
  };
}

}  // namespace quernhold::server::wire
