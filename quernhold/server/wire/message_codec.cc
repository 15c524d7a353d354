/*
 * Writes text as MessagePack str values that stay valid UTF-8, either one string or an array of
 * them.
 */
#include "quernhold/server/wire/message_codec.h"

#include "quernhold/base/utf8.h"

namespace quernhold::server::wire::internal {

void AppendValidStr(std::string& dst, std::string_view s) {
  // Only invalid text goes through ToValidUTF8.
  if (ValidText(s)) return AppendStr(dst, s);
  AppendStr(dst, ToValidUTF8(s));
}

void AppendValidStrs(std::string& dst, std::span<const std::string> list) {
  AppendArray(dst, static_cast<std::uint32_t>(list.size()));
  for (const std::string& s : list) AppendValidStr(dst, s);
}

}  // namespace quernhold::server::wire::internal
