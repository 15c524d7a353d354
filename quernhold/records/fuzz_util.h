// Shared pieces of the package's fuzz targets.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/records/format.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/zstd.h"

namespace quernhold::records::fuzzing {

// The store's coders, made once per fuzzing process.
inline BlobCoders& Coders() {
  static BlobCoders c = *NewBlobCoders();
  return c;
}

// A stored body with version 1 and a correct checksum around the input, so
// the fuzzer reaches the decoders behind the checks.
inline std::string Sealed(const std::uint8_t* data, std::size_t size) {
  std::string body(1, '\x01');
  body.append(reinterpret_cast<const char*>(data), size);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(crc >> (8 * i)));
  return body;
}

// A few segment schemas sealed once per process from forty records each:
// with or without levels and bodies, with trace and span ids, contexts, and
// attributes in columns.
inline const std::vector<Schema>& Schemas() {
  static const std::vector<Schema> schemas = [] {
    Encoder enc(*Coders().blobs);
    Decoder dec(*Coders().unpack);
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
        r.Attrs =
            o.Fields({{"k" + std::to_string(i % (variant * 30 + 3)), std::to_string(i)}, {"id", "\"abcdef12\""}});
      }
      EncodedSegment seg = EncodeSegment(enc, "s", o.records);
      out.push_back(*ParseSchema(dec, seg.schema));
    }
    return out;
  }();
  return schemas;
}

}  // namespace quernhold::records::fuzzing
