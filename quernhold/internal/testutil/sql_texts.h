// SQL texts built to a size, for tests and benchmarks that take statements
// to the limits a connection sets.
#pragma once

#include <string>
#include <string_view>

namespace quernhold::internal::testutil {

// n copies of s, joined by sep.
inline std::string Repeated(std::string_view s, int n, std::string_view sep) {
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += sep;
    out += s;
  }
  return out;
}

// A chain of n common table expressions, each but the first reading the one
// before it through `body` ("%p" stands for it), and a select of the last.
inline std::string Chain(int n, std::string_view first, std::string_view body) {
  std::string out = "with c1(x) as (" + std::string(first) + ")";
  for (int i = 2; i <= n; i++) {
    std::string b(body);
    for (std::size_t at; (at = b.find("%p")) != std::string::npos;) b.replace(at, 2, "c" + std::to_string(i - 1));
    out += ", c" + std::to_string(i) + "(x) as (" + b + ")";
  }
  return out + " select x from c" + std::to_string(n);
}

// The statements of a schema built to a depth: `each` once for every number
// from `from` to `to` - 1, with "#" standing for the number and "@" for the
// one before it ("create view v# as select a from v@;").
inline std::string Numbered(std::string_view each, int from, int to) {
  std::string out;
  for (int i = from; i < to; i++)
    for (char c : each) {
      if (c == '#') out += std::to_string(i);
      else if (c == '@') out += std::to_string(i - 1);
      else out += c;
    }
  return out;
}

}  // namespace quernhold::internal::testutil
