#include "quernhold/server/wire/message_codec.h"

#include "quernhold/base/utf8.h"

namespace quernhold::server::wire::internal {

void AppendValidStr(std::string& dst, std::string_view s) {
  if (ValidText(s)) return AppendStr(dst, s);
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
