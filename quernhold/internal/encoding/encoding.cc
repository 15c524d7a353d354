/*
 * Converts between bytes or integers and text: base-36 integers, standard and URL base64,
 * lower-case hex, and percent-escaping for URL paths and queries. Decoding is strict, failing with
 * ErrSyntax (or ErrRange for base-36 values that do not fit) and an offset or the whole input in
 * the message. Base 36 and hex share digit reading through DigitValue, and base64's decode tables
 * are built at compile time from the alphabets.
 */
#include "quernhold/internal/encoding/encoding.h"

#include <array>
#include <cstddef>

#include "quernhold/base/format.h"

namespace quernhold::internal::encoding {
namespace {

// Base-36 digits; HexEncode uses its first 16 entries, so hex output is lower case.
constexpr char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of a digit in any base up to 36 (letters in either case), or 36
// for a byte that is no digit.
int DigitValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

void AppendUint36(std::string& out, std::uint64_t v) {
  char buf[16];  // 2^64 needs 13 digits in base 36
  std::size_t i = sizeof buf;
  do {
    buf[--i] = kLowerDigits[v % 36];
    v /= 36;
  } while (v != 0);
  out.append(buf + i, sizeof buf - i);
}

Error ParseError(std::string_view s, const Error& cause) { return Errorf("parse base 36 %q: %w", s, cause); }

// Reads the unsigned digits of s in one pass, so that the first fault met
// (a bad digit, or a value past 2^64 - 1) names the failure; the whole text
// s0 goes into messages.
Result<std::uint64_t> ParseDigits36(std::string_view digits, std::string_view s0) {
  if (digits.empty()) return Fail(ParseError(s0, ErrSyntax));
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::uint64_t v = 0;
  for (char c : digits) {
    const int digit = DigitValue(static_cast<unsigned char>(c));
    if (digit >= 36) return Fail(ParseError(s0, ErrSyntax));
    const auto d = static_cast<std::uint64_t>(digit);
    // Refuses when v * 36 + d would pass 2^64 - 1, checked before multiplying so the value never
    // wraps.
    if (v > (kMax - d) / 36) return Fail(ParseError(s0, ErrRange));
    v = v * 36 + d;
  }
  return v;
}

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  // Bytes outside the alphabet, '=' among them, map to -1 and are refused by the decoder.
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);

Error CorruptBase64(std::size_t offset) {
  // Wraps ErrSyntax so that Is(err, ErrSyntax) holds, the offset naming the first byte at fault.
  return Error::Wrap(Sprintf("illegal base64 data at input byte %d", offset), {ErrSyntax});
}

std::string EncodeBase64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Sized for the padded output: 4 characters for each started group of 3 bytes.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // A tail of 1 byte yields 2 characters and 2 bytes yield 3, e.g. "M" becomes "TQ", plus "=="
  // when padded.
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// Decodes base64 strictly: with `pad`, the length is a multiple of 4 and a
// short last group is filled with "="; without, no "=" at all. Bits left over
// in the last character must be zero, so every text decodes from one only.
Result<std::string> DecodeBase64(std::string_view text, const DecodeTable& table, bool pad) {
  std::size_t n = text.size();
  if (pad) {
    // An incomplete group is reported at its first byte, e.g. offset 4 for a 6-character text.
    if (n % 4 != 0) return Fail(CorruptBase64(n - n % 4));
    if (n > 0 && text[n - 1] == '=') n--;
    // A second "=" is dropped only when it leaves a group of 2 characters, e.g. "TQ==" decodes
    // just "TQ".
    if (n > 0 && text[n - 1] == '=' && n % 4 == 3) n--;
  } else if (n % 4 == 1) {
    return Fail(CorruptBase64(n - 1));
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; i++) {
    const int d = table[static_cast<unsigned char>(text[i])];
    if (d < 0) return Fail(CorruptBase64(i));
    // Only 24 bits are kept, enough for the at most 12 bits pending; a byte goes out whenever 8
    // are waiting.
    acc = (acc << 6 | static_cast<std::uint32_t>(d)) & 0xffffff;
    bits += 6;
    // E.g. "TQ": T=19 then Q=16 give acc 1232 with 12 bits, emitting 1232 >> 4 = 77 ('M') and
    // leaving 4 bits of value 0.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // A group of 2 or 3 characters leaves 4 or 2 bits that must be zero; a
  // padded text whose "=" sits in the middle was refused above as a bad byte.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(CorruptBase64(n - 1));
  return out;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

bool IsUnreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string FormatInt36(std::int64_t v) {
  std::string out;
  if (v < 0) {
    out += '-';
    // Negating in unsigned keeps INT64_MIN in range: its magnitude 2^63 fits in uint64_t.
    AppendUint36(out, std::uint64_t{0} - static_cast<std::uint64_t>(v));
  } else {
    AppendUint36(out, static_cast<std::uint64_t>(v));
  }
  return out;
}

std::string FormatUint36(std::uint64_t v) {
  std::string out;
  AppendUint36(out, v);
  return out;
}

Result<std::int64_t> ParseInt36(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // A lone sign leaves no digits and fails as a syntax error naming the whole text.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto u = ParseDigits36(digits, s);
  if (!u) return Fail(u.error());
  // Negative values may reach magnitude 2^63 (INT64_MIN); positive ones stop at 2^63 - 1.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (*u > kLimit) return Fail(ParseError(s, ErrRange));
    return static_cast<std::int64_t>(std::uint64_t{0} - *u);
  }
  if (*u >= kLimit) return Fail(ParseError(s, ErrRange));
  return static_cast<std::int64_t>(*u);
}

// No sign is accepted here: a leading "+" is not a digit and fails with ErrSyntax.
Result<std::uint64_t> ParseUint36(std::string_view s) { return ParseDigits36(s, s); }

std::string Base64Encode(std::string_view data) { return EncodeBase64(data, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return DecodeBase64(text, kStdTable, true); }
std::string Base64URLEncode(std::string_view data) { return EncodeBase64(data, kURLAlphabet, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return DecodeBase64(text, kURLTable, false); }

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kLowerDigits[c >> 4];
    out += kLowerDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error::Wrap("odd length hex string", {ErrSyntax}));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = DigitValue(static_cast<unsigned char>(text[i]));
    const int lo = DigitValue(static_cast<unsigned char>(text[i + 1]));
    // DigitValue reads any base-36 letter, so values of 16 and above ("g", "z") are refused here;
    // either case of a-f is accepted.
    if (hi >= 16 || lo >= 16)
      return Fail(Error::Wrap(Sprintf("illegal hex data at input byte %d", hi >= 16 ? i : i + 1), {ErrSyntax}));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      // These reserved characters stay literal in a path; everything else outside the unreserved
      // set becomes %XX in upper case.
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        out += static_cast<char>(c);
        break;
      default:
        if (IsUnreserved(c)) out += static_cast<char>(c);
        else AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Space becomes "+", so a literal "+" is escaped: "a b+c" gives "a+b%2Bc".
    if (IsUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else AppendEscaped(out, c);
  }
  return out;
}

}  // namespace quernhold::internal::encoding
