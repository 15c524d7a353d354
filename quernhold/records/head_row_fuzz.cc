// Fuzzes the head row reader. The first byte chooses what the rest is: a
// whole body behind a correct version and checksum (odd), or a count and the
// records' bytes, compressed into a frame as the store writes them (even),
// so the fuzzer reaches the record reader behind the frame. A row that reads
// must encode again into the same records.
#include <cstdint>

#include "quernhold/records/fuzz_util.h"
#include "quernhold/records/ints.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/state.h"

namespace {

quernhold::records::detail::State& Shared() {
  static auto* s = [] {
    auto* st = new quernhold::records::detail::State();
    st->coders = *quernhold::records::NewBlobCoders();
    return st;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold::records;
  if (size < 2) return 0;
  detail::State& s = Shared();
  std::string body;
  if (data[0] & 1) {
    body = fuzzing::Sealed(data + 1, size - 1);
  } else {
    body.assign(1, '\x01');
    AppendUvarint(body, data[1]);
    const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
    if (!s.coders.heads->Compress(raw, body)) return 0;
    AppendCrc(body);
  }
  auto rows = detail::ParseHeadRow(*s.coders.unpack, "fuzz", body);
  if (!rows) return 0;
  auto again = s.EncodeHeadRow("fuzz", false, rows->records);
  if (!again) __builtin_trap();
  auto back = detail::ParseHeadRow(*s.coders.unpack, "fuzz", again->body);
  if (!back || back->records.size() != rows->records.size()) __builtin_trap();
  for (std::size_t i = 0; i < back->records.size(); ++i)
    if (!testing::SameRecord(back->records[i], rows->records[i])) __builtin_trap();
  return 0;
}
