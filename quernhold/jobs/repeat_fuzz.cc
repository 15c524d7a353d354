// Fuzzes the readers of repeat texts: kept texts (ParseRepeat) and cron
// expressions (Cron). A text that reads must read back to itself, and its
// next run must lie after the time it was searched from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quernhold/jobs/repeat.h"

using quernhold::Time;
using quernhold::jobs::Cron;
using quernhold::jobs::ParseRepeat;
using quernhold::jobs::Repeat;
using quernhold::jobs::Zone;

namespace {

void Check(const Repeat& r) {
  if (r.Err()) return;
  auto again = ParseRepeat(r.String());
  if (!again || again->String() != r.String()) std::abort();
  for (const Time from : {Time::UnixMilli(0), Time::UnixMilli(1'767'225'600'000), Time::UnixMilli(-1)}) {
    auto next = r.Next(from);
    if (next && !(*next > from)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = ParseRepeat(text)) Check(*r);
  Check(Cron(text, Zone::UTC()));
  return 0;
}
