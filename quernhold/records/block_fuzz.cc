// Fuzzes the block reader and the record rebuild behind the checksum: the
// first input byte picks one of a few segment schemas sealed at start-up.
#include <cstdint>
#include <vector>

#include "quernhold/records/fuzz_util.h"
#include "quernhold/records/record_gen.h"

namespace {

using namespace quernhold::records;

std::vector<Schema> MakeSchemas() {
  Encoder enc(*fuzzing::Coders().blobs);
  Decoder dec(*fuzzing::Coders().unpack);
  std::vector<Schema> out;
  for (int variant = 0; variant < 4; ++variant) {
    testing::OwnedRecords o;
    for (int i = 0; i < 40; ++i) {
      Record& r = o.Add(1'700'000'000'000'000'000 + i * 1'000'000, i % 3 ? "a" : "b");
      r.Stream = "s";
      if (variant & 1) r.Level = i % 9;
      if (variant & 2) r.Body = o.Text("\"2024-03-05 14:07:09 line\"");
      if (i % 2) r.TraceID[0] = 1;
      if (i % 4) r.SpanID[1] = 1;
      if (i % 5 == 0) r.Context = o.Fields({{"svc", "\"x\""}});
      r.Attrs = o.Fields({{"k" + std::to_string(i % (variant * 30 + 3)), std::to_string(i)}, {"id", "\"abcdef12\""}});
    }
    EncodedSegment seg = EncodeSegment(enc, "s", o.records);
    out.push_back(*ParseSchema(dec, seg.schema));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Schema> schemas = MakeSchemas();
  if (size < 1) return 0;
  Decoder dec(*fuzzing::Coders().unpack);
  const std::string body = fuzzing::Sealed(data + 1, size - 1);
  auto opened = OpenBlock(dec, schemas[data[0] % schemas.size()], body);
  if (!opened) return 0;
  auto all = opened->Records();
  auto some = opened->Records([](std::size_t row) { return row % 2 == 0; });
  if (all.has_value() != some.has_value()) __builtin_trap();
  return 0;
}
