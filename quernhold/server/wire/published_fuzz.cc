// Fuzzes the reading of a SERVE record: any text must read or fail cleanly;
// a record that reads must, written again, read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quernhold/server/wire/published.h"

namespace {

namespace wire = quernhold::server::wire;

bool Same(const wire::Published& a, const wire::Published& b) {
  return a.Protocol == b.Protocol && a.Server == b.Server && a.PID == b.PID && a.Instance == b.Instance &&
         a.Secret == b.Secret && a.Endpoints == b.Endpoints && a.Sidecar == b.Sidecar && a.DirID == b.DirID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = wire::ParsePublished(text);
  if (!record) return 0;
  auto again = wire::ParsePublished(record->JSON());
  if (!again || !Same(*record, *again)) std::abort();
  // The proof check takes whatever secret the record holds.
  (void)record->Proves(std::string(16, 'c'), std::string(32, 'p'));
  return 0;
}
