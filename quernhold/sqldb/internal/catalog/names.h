// Names compared as SQL names are: ignoring case, Unicode's simple case
// folding included. Bytes that are not UTF-8 are kept and compared as they
// are. Every function takes an ASCII fast path.
#pragma once

#include <string>
#include <string_view>

namespace quernhold::sqldb::internal::catalog {

// Whether a and b are the same name ignoring case.
bool EqualFold(std::string_view a, std::string_view b) noexcept;
// A key under which names equal by EqualFold are equal.
std::string FoldKey(std::string_view s);
// s in lower or upper case, rune by rune.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

}  // namespace quernhold::sqldb::internal::catalog
