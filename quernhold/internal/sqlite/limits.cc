/*
 * Counts the SELECT and VALUES keywords in each statement, one that ends at a semicolon or at the
 * end of the text, in one forward scan, and returns the largest count. Comments, quoted strings
 * and names, and bracketed names are skipped whole, so no keyword inside them is counted. Each run
 * of name bytes is read as one word and compared without regard to case.
 */
#include "quernhold/internal/sqlite/limits.h"

#include <algorithm>

namespace quernhold::internal::sqlite {
namespace {

// Bytes from 0x80 up are name bytes, so "sélect" is one UTF-8 word that matches no keyword.
bool NameByte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// A run that starts with a digit or $ is a number or a parameter, and is never taken as a keyword.
bool WordStart(unsigned char c) noexcept { return NameByte(c) && c != '$' && !(c >= '0' && c <= '9'); }

bool Keyword(std::string_view word, std::string_view upper) noexcept {
  return word.size() == upper.size() && std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
         });
}

// The end of a quoted token that starts at i with q: past the first q that
// is not doubled, or the end of the text.
std::size_t Unquoted(std::string_view s, std::size_t i, char q) noexcept {
  for (std::size_t k = i + 1;;) {
    const std::size_t at = s.find(q, k);
    if (at == std::string_view::npos) return s.size();
    // A doubled quote belongs to the token. In 'it''s select', the scan resumes after '' and ends
    // at the last quote.
    if (at + 1 < s.size() && s[at + 1] == q) {
      k = at + 2;
      continue;
    }
    return at + 1;
  }
}

}  // namespace

int SelectsPerStatement(std::string_view s) noexcept {
  int most = 0, here = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == '-' && next == '-') {
      const std::size_t nl = s.find('\n', i + 2);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (c == '/' && next == '*') {
      const std::size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      i = Unquoted(s, i, static_cast<char>(c));
    } else if (c == '[') {
      const std::size_t end = s.find(']', i + 1);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == ';') {
      most = std::max(most, here);
      here = 0;
      i++;
    } else if (NameByte(c) || c == '@' || c == ':' || c == '#') {
      // A word, or a number or a parameter with the name bytes after it.
      std::size_t k = i + 1;
      while (k < s.size() && NameByte(static_cast<unsigned char>(s[k]))) k++;
      const std::string_view word = s.substr(i, k - i);
      // A run led by :, @ or # is consumed whole and fails WordStart, so ":select" is not counted.
      // "select_" is one longer word.
      if (WordStart(c) && (Keyword(word, "SELECT") || Keyword(word, "VALUES"))) here++;
      i = k;
    } else {
      i++;
    }
  }
  // The last statement needs no semicolon. For "select 1; select 2 union select 3" the result is
  // max(1, 2) = 2.
  return std::max(most, here);
}

}  // namespace quernhold::internal::sqlite
