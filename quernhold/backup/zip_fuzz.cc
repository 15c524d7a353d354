// Fuzzes the archive reader: any bytes must give an archive or an error,
// every entry must read to its end or fail, never crash or overrun, and
// opening an entry by name must find the entry the directory lists. (The
// manifest's JSON has its own target, json_fuzz.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quernhold/backup/zip.h"
#include "quernhold/base/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ViewReaderAt src(bytes);
  auto zip = backup::ZipReader::Open(src, static_cast<std::int64_t>(size));
  if (!zip) return 0;
  char buf[4096];
  for (const auto& e : zip->entries()) {
    if (zip->Find(e.name) == nullptr) __builtin_trap();
    auto r = zip->OpenEntry(e);
    if (!r) continue;
    // Bounded: a small input may declare a huge size, so stop after 16 MiB.
    std::size_t total = 0;
    while (total < (16u << 20)) {
      auto n = (*r)->Read(buf);
      if (!n) break;
      total += *n;
    }
  }
  // Opening by name goes through the same checks as opening the entry.
  if (!zip->entries().empty()) {
    auto r = zip->OpenEntry(zip->entries().front().name);
    if (r) (void)(*r)->Read(buf);
  }
  return 0;
}
