#include "quernhold/server/wire/message_codec.h"

#include "quernhold/base/utf8.h"

namespace quernhold::server::wire::internal {

namespace {

// Whether s is valid UTF-8, eight ASCII bytes at a time until the first that
// is not.
bool validText(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return ValidUTF8(s.substr(i));
  }
  for (; i < s.size(); i++)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return ValidUTF8(s.substr(i));
  return true;
}

}  // namespace

void AppendValidStr(std::string& dst, std::string_view s) {
  if (validText(s)) return AppendStr(dst, s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s.substr(i, static_cast<std::size_t>(r.size)));
    i += static_cast<std::size_t>(r.size);
  }
  AppendStr(dst, out);
}

void AppendValidStrs(std::string& dst, std::span<const std::string> list) {
  AppendArray(dst, static_cast<std::uint32_t>(list.size()));
  for (const std::string& s : list) AppendValidStr(dst, s);
}

}  // namespace quernhold::server::wire::internal
