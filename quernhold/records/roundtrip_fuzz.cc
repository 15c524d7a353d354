// Seals records built from the input and demands them back byte for byte.
#include <cstdint>
#include <string>

#include "quernhold/records/fuzz_util.h"
#include "quernhold/records/record_gen.h"

namespace {

// Reads pieces of the input in turn.
struct Source {
  // p points at the next unread byte of the input and left counts the bytes still unread; Byte and
  // Text advance both together.
  const std::uint8_t* p;
  std::size_t left;
  std::uint8_t Byte() {
    // Once the input runs out, Byte yields 0, so a record begun near the end is still finished
    // with zero values and empty texts.
    if (!left) return 0;
    --left;
    return *p++;
  }
  std::string Text(std::size_t max) {
    // The first byte read picks a length from 0 to max, clipped to what is left; with max 8, a
    // byte of 20 gives 20 % 9 = 2.
    const std::size_t n = std::min<std::size_t>(Byte() % (max + 1), left);
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold::records;
  Source in{data, size};
  testing::OwnedRecords o;
  std::int64_t t = 1'700'000'000'000'000'000;
  while (in.left > 0 && o.records.size() < 2000) {
    const std::uint8_t flags = in.Byte();
    // Each byte b moves the instant by b * 1,000,003 - 100,000,000 ns, so b = 0 steps back 100 ms
    // and b = 100 steps forward 300 ns; instants may go down as well as up.
    t += static_cast<std::int64_t>(in.Byte()) * 1'000'003 - 100'000'000;
    Record& r = o.Add(t, in.Text(8));
    r.Stream = "fz";
    if (flags & 1) r.Level = static_cast<std::int8_t>(in.Byte());
    if (flags & 2) r.Body = o.Text(in.Text(64));
    // The | 1 makes the written byte odd, hence nonzero.
    if (flags & 4) r.TraceID[in.Byte() % 16] = in.Byte() | 1;
    if (flags & 8) r.SpanID[in.Byte() % 8] = in.Byte() | 1;
    if (flags & 16) r.Context = o.Fields({{in.Text(4), in.Text(16)}});
    std::vector<std::pair<std::string, std::string>> kv;
    // The top three flag bits give zero to seven attributes; keys of at most three bytes make
    // repeated keys likely.
    for (int a = (flags >> 5); a > 0; --a) kv.push_back({in.Text(3), in.Text(48)});
    r.Attrs = o.Fields(kv);
  }
  if (o.records.empty()) return 0;
  Encoder enc(*fuzzing::Coders().blobs);
  Decoder dec(*fuzzing::Coders().unpack);
  EncodedSegment seg = EncodeSegment(enc, "fz", o.records);
  auto schema = ParseSchema(dec, seg.schema);
  // A trap turns any failure to read back what was sealed into a crash the fuzzer reports.
  if (!schema) __builtin_trap();
  std::size_t at = 0;
  for (const auto& b : seg.blocks) {
    auto opened = OpenBlock(dec, *schema, b.body);
    if (!opened) __builtin_trap();
    auto set = opened->Records();
    if (!set) __builtin_trap();
    for (const Record& r : set->records())
      if (at >= o.records.size() || !testing::SameRecord(r, o.records[at++])) __builtin_trap();
  }
  // Fewer decoded records than were built also counts as a failure.
  if (at != o.records.size()) __builtin_trap();
  return 0;
}
