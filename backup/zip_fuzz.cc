// Fuzzes the archive reader: any bytes must give an archive or an error,
// and every entry must read to its end or fail, never crash or overrun.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/backup.h"
#include "backup/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  backup::ViewReaderAt src(bytes);
  auto zip = backup::ZipReader::Open(src, static_cast<std::int64_t>(size));
  if (!zip) return 0;
  char buf[4096];
  for (const auto& e : zip->entries()) {
    auto r = zip->OpenEntry(e);
    if (!r) continue;
    // Bounded: a small input may declare a huge size, so stop after 16 MiB.
    std::size_t total = 0;
    while (total < (16u << 20)) {
      auto n = (*r)->Read(buf);
      if (!n) break;
      total += *n;
    }
    if (e.name == "manifest.json" && e.size < (1u << 20)) {
      auto m = zip->OpenEntry(e);
      if (m) {
        auto text = ReadAll(**m, 1u << 20);
        if (text) (void)backup::DecodeManifest(*text);
      }
    }
  }
  return 0;
}
