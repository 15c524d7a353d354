// The records column format: a run of one stream's records sealed into a
// segment schema and blocks of compressed columns, and read back byte for
// byte. Records and fields are views: rebuilt ones point into the decoded
// block that made them and are valid while it lives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold::records {

class Compressor;
class Decompressor;

// One context or attribute field: a key and one JSON value's text.
struct Field {
  std::string_view Key;
  std::string_view Value;
  friend bool operator==(const Field&, const Field&) = default;
};

// One log record or event.
struct Record {
  Time At;
  std::string_view Stream;
  std::string_view Name;
  std::optional<std::int64_t> Level;
  std::optional<std::string_view> Body;
  std::array<std::uint8_t, 16> TraceID{};  // all zero: none
  std::array<std::uint8_t, 8> SpanID{};    // all zero: none
  std::span<const Field> Context;
  std::span<const Field> Attrs;
};

// Unix nanoseconds of a time, clamped at the ends of int64; and back, in UTC.
std::int64_t UnixNanos(Time t) noexcept;
Time TimeOf(std::int64_t nanos) noexcept;

// The record weight that cuts blocks, head batches and segments.
std::int64_t Weight(const Record& r) noexcept;

// The working object of one sealing or merging pass, on one thread.
class Encoder {
 public:
  explicit Encoder(Compressor& blobs);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The working object of one reading call, on one thread.
class Decoder {
 public:
  explicit Decoder(Decompressor& unpack);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quernhold::records
