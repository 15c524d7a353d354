/*
 * Tests for the block codec and its parts: the CRC-32C against a bitwise reference, the choice of
 * time and value modes, refusals by encoder and decoder, closing, value-only streams, faults part
 * way through a block, moved iterators, Zstandard frames written elsewhere, seeded and extreme
 * round trips, integer word packing, the Huffman coder, and concurrent use. The helpers read the
 * body layout directly (mode byte bit fields, and the payload between the 4-byte header and the
 * 4-byte CRC). Resign recomputes the checksum after a body or head is changed, so a test can reach
 * the checks that follow the checksum.
 */
#include "quernhold/codec/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "quernhold/codec/bits.h"
#include "quernhold/codec/checksum.h"
#include "quernhold/codec/huffman.h"
#include "quernhold/codec/words.h"
#include "quernhold/internal/testutil/zstd_frames.h"

#include <zstd.h>

// libzstd's own single-stream Huffman decoder, to check our reader against.
extern "C" std::size_t HUF_decompress1X1_DCtx_wksp(std::uint32_t* dctx, void* dst, std::size_t dst_size,
                                                  const void* src, std::size_t src_size, void* workspace,
                                                  std::size_t wksp_size, int flags);

namespace quernhold::codec {
namespace {

using namespace std::string_literals;

// The text of a failed result; "success" when it did not fail.
template <class T>
std::string ErrText(const Result<T>& r) {
  // Tests compare the whole error text, so this renders success as a fixed word.
  return r ? "success" : r.error().Text();
}

// The extreme int64 times, for gaps of 2^63 or more.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::unique_ptr<Codec> NewCodec() {
  auto c = Codec::New();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Pairs times and values by position; values must have at least as many entries as times.
std::vector<Sample> Series(std::initializer_list<std::int64_t> times, std::initializer_list<double> values) {
  std::vector<Sample> out;
  auto v = values.begin();
  for (std::int64_t t : times) out.push_back({t, *v++});
  return out;
}

// Times start at 16000 (1000 + 15000) and step by 15000, so the time mode is fixed-step.
std::vector<Sample> Evenly(std::initializer_list<double> values) {
  std::vector<Sample> out;
  std::int64_t t = 1000;
  for (double v : values) out.push_back({t += 15000, v});
  return out;
}

// These read the mode byte as ValidModeByte lays it out: time mode in bits 0-1, value mode in bits
// 2-4, compression flag in bit 5.
int TimeMode(const std::string& body) { return body[1] & 3; }
int ValueMode(const std::string& body) { return (body[1] >> 2) & 7; }
bool Compressed(const std::string& body) { return (body[1] & 0x20) != 0; }
// Drops the 4-byte header and the 4-byte trailing CRC.
std::string Payload(const std::string& body) { return body.substr(4, body.size() - 8); }

// Re-signs a body after a change, so that a test reaches the checks past
// the checksum.
std::string Resign(const Head& head, std::string body) {
  std::string hb;
  head.AppendBytes(hb);
  body.resize(body.size() - 4);
  AppendLE32(body, Crc32c(Crc32c(0, hb), body));
  return body;
}

// Decodes every sample; the error when the iterator stops early.
Result<std::vector<Sample>> DecodeAll(Codec& c, const Head& head, std::string_view body) {
  auto it = c.Decode(head, body);
  if (!it) return Fail(it.error());
  std::vector<Sample> out;
  while (it->Next()) out.push_back(it->Current());
  if (it->Err()) return Fail(it->Err());
  return out;
}

// Compares bit patterns, so NaN payloads and the sign of zero must survive.
void ExpectBitExact(const std::vector<Sample>& want, const std::vector<Sample>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].At, got[i].At) << i;
    EXPECT_EQ(BitsOf(want[i].Value), BitsOf(got[i].Value)) << i;
  }
}

// Also checks the body stays within 8 to 8,200 bytes; on failure it returns an empty vector, which
// callers treat as nothing to check.
std::vector<Sample> RoundTrip(Codec& c, const std::vector<Sample>& samples, std::string* body_out = nullptr) {
  auto enc = c.Encode(samples);
  EXPECT_TRUE(enc.has_value()) << enc.error().Text();
  if (!enc) return {};
  EXPECT_GE(enc->body.size(), 8u);
  EXPECT_LE(enc->body.size(), 8200u);
  auto got = DecodeAll(c, enc->head, enc->body);
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  if (body_out) *body_out = enc->body;
  if (got) ExpectBitExact(samples, *got);
  return got.value_or(std::vector<Sample>{});
}

TEST(Checksum, CastagnoliCheckValue) {
  // The standard check value of CRC-32C; splitting the input into "1234" and "56789" and chaining
  // must give the same result.
  EXPECT_EQ(Crc32c(0, "123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(Crc32c(0, "1234"), "56789"), 0xE3069283u);
}

// Every length, alignment and split point against a bit-at-a-time CRC-32C.
TEST(Checksum, MatchesBitwiseReference) {
  // One bit at a time with the reflected Castagnoli polynomial, starting from all ones and
  // inverted at the end.
  const auto reference = [](std::string_view s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : s) {
      c ^= static_cast<std::uint8_t>(ch);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0 - (c & 1)));
    }
    return ~c;
  };
  std::mt19937_64 rng(7);
  std::string data(300, '\0');
  for (char& ch : data) ch = static_cast<char>(rng());
  // Start offsets 0 to 7 cover every alignment of the 8-byte instruction loop. Lengths step by 1 +
  // n/16, so every length up to 16 is tested and longer ones are sampled.
  for (std::size_t at = 0; at < 8; ++at)
    for (std::size_t n = 0; at + n <= data.size(); n += 1 + n / 16) {
      const std::string_view s(data.data() + at, n);
      ASSERT_EQ(Crc32c(0, s), reference(s)) << at << " " << n;
      // Chaining at a third of the length must match the reference over the whole slice.
      ASSERT_EQ(Crc32c(Crc32c(0, s.substr(0, n / 3)), s.substr(n / 3)), reference(s)) << at << " " << n;
    }
}

TEST(Encode, SingleSampleIsEightBytes) {
  auto c = NewCodec();
  const auto s = Series({42}, {3.5});
  auto enc = c->Encode(s);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->head.Start, 42);
  EXPECT_EQ(enc->head.End, 42);
  EXPECT_EQ(enc->head.Count, 1);
  // One sample leaves both streams empty, so the body is just the 8 framing bytes.
  ASSERT_EQ(enc->body.size(), 8u);
  // Version 1; mode byte 0x04, which reads as time mode 0 and value mode 1; times length 0.
  EXPECT_EQ(enc->body.substr(0, 4), std::string("\x01\x04\x00\x00", 4));
  std::string hb;
  enc->head.AppendBytes(hb);
  EXPECT_EQ(hb.size(), 26u);
  // The CRC covers only the four header bytes, seeded with the head's checksum.
  EXPECT_EQ(LoadLE32(enc->body.data() + 4), Crc32c(Crc32c(0, hb), enc->body.substr(0, 4)));
  RoundTrip(*c, s);
}

TEST(Encode, TimeModes) {
  auto c = NewCodec();
  struct Case {
    std::vector<Sample> samples;
    int mode;
    std::string times;
  };
  // Two samples, or evenly spaced ones, need no times bytes (mode 0). Gaps of 10, 10 and 15 are
  // stored as plain deltas (mode 1).
  const std::vector<Case> cases = {
      {Series({5, 1000}, {1, 1}), 0, ""},
      {Series({0, 10, 20, 30}, {1, 1, 1, 1}), 0, ""},
      {Series({0, 10, 20, 35}, {1, 1, 1, 1}), 1, "\x0a\x0a\x0f"},
      // Steady steps with one jump: deltas of deltas are shorter.
      {Series({0, 1000, 2000, 3000, 4000, 5000, 6000, 7001}, {1, 1, 1, 1, 1, 1, 1, 1}), 2,
       std::string("\xe8\x07\x00\x00\x00\x00\x00\x02", 8)},
      // Gaps of 2^63 or more fit no delta of delta.
      {Series({kMin, -1, kMax}, {1, 2, 3}), 1, ""},
  };
  for (const auto& k : cases) {
    std::string body;
    // RoundTrip first checks every case decodes bit-exactly; the mode and times prefix are checked
    // after.
    RoundTrip(*c, k.samples, &body);
    EXPECT_EQ(TimeMode(body), k.mode);
    if (!k.times.empty()) {
      EXPECT_EQ(Payload(body).substr(0, k.times.size()), k.times);
    }
  }
}

TEST(Encode, ValueModes) {
  auto c = NewCodec();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string body;

  // 0 and -0 differ in bits, so the encoder must not treat them as one repeated value.
  RoundTrip(*c, Evenly({0.0, -0.0}), &body);
  EXPECT_NE(ValueMode(body), 1) << "-0 differs from 0";

  RoundTrip(*c, Evenly({0.1, 0.25, 1.5}), &body);
  // The expected payload is an empty times-length field followed by one packed word, both compared
  // byte for byte.
  EXPECT_EQ(ValueMode(body), 4);
  std::string want("\x00\x02", 2);
  AppendLE64(want, (std::uint64_t{9} << 60) | 30 | (250u << 8));
  EXPECT_EQ(Payload(body), want);

  RoundTrip(*c, Evenly({1.0, 2.0, 3.0}), &body);
  EXPECT_EQ(ValueMode(body), 3);
  // Integers 1, 2, 3 fit value mode 3 in a 5-byte payload.
  EXPECT_EQ(Payload(body).size(), 5u);

  RoundTrip(*c, Evenly({1.0, nan, 3.0}), &body);
  // A NaN among integers can go either way, as long as it round-trips exactly.
  EXPECT_TRUE(ValueMode(body) == 0 || ValueMode(body) == 3);
  RoundTrip(*c, Evenly({nan, nan, nan}), &body);
  EXPECT_EQ(ValueMode(body), 1);

  RoundTrip(*c, Evenly({5, 1, 7, 100, -4}), &body);
  EXPECT_EQ(ValueMode(body), 2);
  RoundTrip(*c, Evenly({-0.0, 1, 2}), &body);
  EXPECT_TRUE(ValueMode(body) == 0 || ValueMode(body) == 3);
}

TEST(Encode, Refusals) {
  auto c = NewCodec();
  // One past kMaxSamples.
  std::vector<Sample> many(241);
  for (int i = 0; i < 241; ++i) many[i] = {i, 1};
  auto r = c->Encode(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "encode 241 samples: expected 1..240");
  // Encoder refusals are about the caller's input, not a payload, so they do not wrap
  // ErrInvalidPayload.
  EXPECT_FALSE(Is(r.error(), ErrInvalidPayload));
  EXPECT_EQ(c->Encode({}).error().Text(), "encode 0 samples: expected 1..240");
  EXPECT_EQ(c->Encode(Series({1, 1}, {1, 2})).error().Text(), "encode samples: timestamps must increase strictly");
}

// An iterator made before Close still yields all its samples afterwards, and a second Close also
// returns no error.
TEST(Codec, CloseTwice) {
  auto c = NewCodec();
  auto enc = c->Encode(Evenly({1, 2, 3}));
  ASSERT_TRUE(enc);
  auto it = c->Decode(enc->head, enc->body);
  ASSERT_TRUE(it);
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->Encode(Evenly({1})).error().Text(), "metric codec is closed");
  EXPECT_EQ(c->Decode(enc->head, enc->body).error().Text(), "metric codec is closed");
  EXPECT_EQ(c->EncodeValues(std::vector<double>{1}).error().Text(), "metric codec is closed");
  // Checks before the stream step still run first.
  EXPECT_EQ(c->Decode(enc->head, "x").error().Text(), "invalid metric payload: body length");
  int n = 0;
  while (it->Next()) ++n;
  EXPECT_EQ(n, 3);
}

// DecodeValuesInto against the iterator over the same value-only stream:
// the same refusal, or the same good values and the same fault after them.
void ExpectIntoAgrees(Codec& c, int count, std::string_view stream, double first) {
  // Every slot starts at -7; only the first Ready are compared.
  std::vector<double> out(kMaxSamples, -7.0);
  auto into = c.DecodeValuesInto(count, stream, first, out);
  auto it = c.DecodeValues(count, stream, first);
  // Whichever side failed has its error shown.
  ASSERT_EQ(into.has_value(), it.has_value()) << (into ? it.error().Text() : into.error().Text());
  if (!it) {
    EXPECT_EQ(into.error().Text(), it.error().Text());
    EXPECT_TRUE(Is(into.error(), ErrInvalidPayload));
    return;
  }
  // Rest hands out every good value at once, so the two paths compare in one step.
  const std::span<const Sample> given = it->Rest();
  ASSERT_EQ(into->Ready, static_cast<int>(given.size()));
  for (std::size_t i = 0; i < given.size(); ++i) ASSERT_EQ(BitsOf(out[i]), BitsOf(given[i].Value)) << i;
  EXPECT_EQ(into->Fault.Text(), it->Err().Text());
  if (into->Fault) {
    EXPECT_TRUE(Is(into->Fault, ErrInvalidPayload));
  }
}

TEST(Values, OneValueIsOneByte) {
  auto c = NewCodec();
  auto s = c->EncodeValues(std::vector<double>{2.5});
  ASSERT_TRUE(s);
  // One value leaves only the mode byte, since the first value is kept by the caller.
  EXPECT_EQ(*s, "\x04");
  auto it = c->DecodeValues(1, *s, 2.5);
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Current().At, 0);
  EXPECT_EQ(it->Current().Value, 2.5);
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());
}

TEST(Values, RoundTripAndRefusals) {
  auto c = NewCodec();
  std::vector<double> v;
  // 240 sine values, the most a block holds.
  for (int i = 0; i < 240; ++i) v.push_back(std::sin(i) * 100);
  auto s = c->EncodeValues(v);
  ASSERT_TRUE(s);
  auto it = c->DecodeValues(240, *s, v[0]);
  ASSERT_TRUE(it);
  for (int i = 0; i < 240; ++i) {
    ASSERT_TRUE(it->Next());
    EXPECT_EQ(it->Current().At, i);
    EXPECT_EQ(BitsOf(it->Current().Value), BitsOf(v[i]));
  }
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());

  struct Case {
    int count;
    std::string stream;
    const char* text;
  };
  // The cases follow the order of the checks: count, stream length, mode byte, then the stream
  // itself. 8,194 bytes is one more than the mode byte plus the largest payload; 0x03 has time
  // mode 3, 0x01 has time mode 1, 0x14 has value mode 5.
  const std::vector<Case> cases = {
      {0, "\x04", "invalid metric payload: value count"},
      {241, "\x04", "invalid metric payload: value count"},
      {2, "", "invalid metric payload: value stream length"},
      {2, std::string(8194, '\0'), "invalid metric payload: value stream length"},
      {2, "\x03", "invalid metric payload: format header"},
      {2, "\x01", "invalid metric payload: value stream with timestamps"},
      {2, "\x14", "invalid metric payload: format header"},
      {2, "\x08", "invalid metric payload: value stream"},
      {2, "\x08\x02", "invalid metric payload: delta packing"},
      {2, "\x10\x00"s, "invalid metric payload: value stream"},
      {2, "\x10\x00\x0a"s, "invalid metric payload: scale"},
  };
  for (const auto& k : cases) {
    // Each refusal must also read the same through DecodeValuesInto.
    ExpectIntoAgrees(*c, k.count, k.stream, 1);
    auto r = c->DecodeValues(k.count, k.stream, 1);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().Text(), k.text);
    EXPECT_TRUE(Is(r.error(), ErrInvalidPayload));
  }
  // The same stream is refused or not depending on the caller's first value: 0.5 fails one value
  // mode's first-integer check, and 0.123 fails another's first-scaled-value check.
  EXPECT_EQ(c->DecodeValues(2, std::string("\x08\x00", 2), 0.5).error().Text(),
            "invalid metric payload: first integer");
  EXPECT_EQ(c->DecodeValues(2, std::string("\x10\x00\x01", 3), 0.123).error().Text(),
            "invalid metric payload: first scaled value");
  ExpectIntoAgrees(*c, 2, std::string("\x10\x00\x01", 3), 0.123);
  ExpectIntoAgrees(*c, 240, *s, v[0]);
  // Into a caller's array too small for the count: refused, nothing read.
  std::vector<double> small(239);
  auto r = c->DecodeValuesInto(240, *s, v[0], small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid metric payload: value buffer");
}

// The error of the iterator over a value-only stream, or none.
Error IterError(Codec& c, int count, std::string_view stream, double first, int* given = nullptr) {
  auto it = c.DecodeValues(count, stream, first);
  if (!it) return it.error();
  int n = 0;
  while (it->Next()) ++n;
  if (given) *given = n;
  return it->Err();
}

TEST(Decode, IteratorErrors) {
  auto c = NewCodec();
  std::string word_pad("\x08\x00", 2);
  AppendLE64(word_pad, (std::uint64_t{14} << 60) | 2 | (std::uint64_t{1} << 40));  // slot 2 of 2 set
  std::string run_long("\x08\x00", 2);
  AppendLE64(run_long, std::uint64_t{1} << 60);  // 120 ones
  std::string truncated_word("\x08\x00\x01\x02", 4);
  std::string overflow("\x08\x00", 2);
  AppendLE64(overflow, (std::uint64_t{15} << 60) | ((std::uint64_t{1} << 60) - 2));
  std::string xor_window("\x0c\xff\xff", 3);
  std::string absent_window("\x0c\x80", 2);
  std::string trailing_raw("\x00", 1);
  trailing_raw += std::string(16, '\0');
  struct Case {
    int count;
    std::string stream;
    double first;
    const char* text;
    int given;
  };
  // Each stream is built to trip one fault in the value decoders. The last field is how many
  // samples come out first: 1 when the first value (from the caller) is good and the fault hits
  // the second, 0 when it hits the first.
  const std::vector<Case> cases = {
      {2, word_pad, 0, "invalid metric payload: integer word padding", 1},
      {3, run_long, 0, "invalid metric payload: integer run length", 1},
      {3, truncated_word, 0, "invalid metric payload: truncated integer word", 1},
      {2, overflow, 9223372036854774784.0, "invalid metric payload: integer overflow", 1},
      {2, "\x00\x01"s, 0, "invalid metric payload: truncated raw value", 1},
      {2, xor_window, 0, "invalid metric payload: XOR window", 1},
      {2, absent_window, 0, "invalid metric payload: absent XOR window", 1},
      {2, "\x0c\xc0", 0, "invalid metric payload: truncated XOR bits", 1},
      {2, trailing_raw, 0, "invalid metric payload: trailing values", 1},
      {2, "\x0c\x00\x00"s, 0, "invalid metric payload: trailing XOR bits", 1},
      {2, "\x0c\x01", 0, "invalid metric payload: trailing XOR bits", 1},
      {1, std::string("\x00", 1) + std::string(8, '\0'), 0, "invalid metric payload: trailing values", 0},
      {2, "\x08\x01\xff"s, 0, "invalid metric payload: huffman table: ", 0},
  };
  for (const auto& k : cases) {
    // The into-array path must stop at the same value with the same fault.
    ExpectIntoAgrees(*c, k.count, k.stream, k.first);
    int given = -1;
    Error e = IterError(*c, k.count, k.stream, k.first, &given);
    ASSERT_TRUE(e) << k.text;
    // A prefix match only, since the Huffman error goes on with the lower layer's own text.
    EXPECT_EQ(e.Text().substr(0, std::strlen(k.text)), k.text);
    EXPECT_TRUE(Is(e, ErrInvalidPayload));
    if (given >= 0) {
      EXPECT_EQ(given, k.given) << k.text;
    }
  }
}

// A fault deep in a block: the samples before it are handed out, then the
// iterator stops with it; when the times and the values fail at the same
// sample, the times' fault is the one told.
TEST(Decode, FaultMidBlockKeepsEarlierSamples) {
  auto c = NewCodec();
  struct Case {
    int zero_gap_at;   // the sample whose time gap is 0 (none: -1)
    int values_given;  // raw values present after the first
    int given;
    const char* text;
  };
  // Zero gap at 150 with 200 values: the times fail first, leaving 150 samples. With only 90
  // values the values run out first, leaving the first plus 90 = 91. When both fail at 91 the
  // times fault is reported. With no zero gap but End one past 1000 + 239 × 7, the last time does
  // not match.
  const std::vector<Case> cases = {
      {150, 200, 150, "invalid metric payload: non-increasing or overflowing timestamp"},
      {150, 90, 91, "invalid metric payload: truncated raw value"},
      {91, 90, 91, "invalid metric payload: non-increasing or overflowing timestamp"},
      {-1, 239, 239, "invalid metric payload: last timestamp is not the head's"},
  };
  for (const Case& k : cases) {
    const Head head{1000, 1000 + 239 * 7, 240, 0.5};
    std::string times;
    for (int i = 1; i < 240; ++i) AppendUvarint(times, i == k.zero_gap_at ? 0 : 7);
    std::string values;
    for (int i = 1; i <= k.values_given; ++i) AppendLE64(values, BitsOf(0.5 + i));
    Head signed_head = head;
    if (k.zero_gap_at < 0) signed_head.End += 1;  // the gaps end one short
    // Mode byte 0x01: time mode 1, value mode 0, no compression.
    std::string body("\x01\x01", 2);           // delta times, raw values
    AppendLE16(body, static_cast<std::uint16_t>(times.size()));
    // The four trailing bytes only hold the CRC's place until Resign replaces them.
    body += times + values + "0000";
    auto it = c->Decode(signed_head, Resign(signed_head, body));
    ASSERT_TRUE(it) << it.error().Text();
    int n = 0;
    while (it->Next()) {
      ASSERT_EQ(it->Current().At, 1000 + 7 * n) << n;
      ASSERT_EQ(it->Current().Value, n == 0 ? 0.5 : 0.5 + n) << n;
      ++n;
    }
    EXPECT_EQ(n, k.given) << k.text;
    EXPECT_EQ(it->Err().Text(), k.text);
    // A second Next after the fault must keep the same error, not clear it.
    EXPECT_FALSE(it->Next());
    EXPECT_EQ(it->Err().Text(), k.text);
    // Taken whole after a few steps: the same samples, the same fault.
    auto whole = c->Decode(signed_head, Resign(signed_head, body));
    ASSERT_TRUE(whole);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(whole->Next());
    const std::span<const Sample> rest = whole->Rest();
    // Three samples were already stepped over, so Rest holds given - 3.
    ASSERT_EQ(static_cast<int>(rest.size()), k.given - 3) << k.text;
    for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i].At, 1000 + 7 * (static_cast<int>(i) + 3)) << i;
    EXPECT_EQ(whole->Err().Text(), k.text);
    // After Rest the iterator is at its end, so a second Rest is empty.
    EXPECT_TRUE(whole->Rest().empty());
    EXPECT_FALSE(whole->Next());
  }
}

// An iterator moved mid-block carries on where it was; the one it was
// moved from is empty.
TEST(Decode, MovedIteratorCarriesOn) {
  auto c = NewCodec();
  const auto samples = Series({0, 10, 20, 35}, {1.5, 2.25, 7, 9});
  auto enc = c->Encode(samples);
  ASSERT_TRUE(enc);
  auto it = c->Decode(enc->head, enc->body);
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->Next());
  // The source is left empty: Next false, no error, nothing left.
  Iterator moved = std::move(*it);
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());
  EXPECT_TRUE(it->Rest().empty());
  std::vector<Sample> rest;
  ASSERT_TRUE(moved.Next());
  rest.push_back(moved.Current());
  for (const Sample& x : moved.Rest()) rest.push_back(x);
  EXPECT_FALSE(moved.Err());
  EXPECT_FALSE(moved.Next());
  ExpectBitExact({samples.begin() + 1, samples.end()}, rest);
}

TEST(Decode, BodyErrors) {
  auto c = NewCodec();
  auto enc = c->Encode(Series({0, 10, 20, 35}, {1.5, 2.25, 7, 9}));
  ASSERT_TRUE(enc);
  const Head h = enc->head;
  const std::string& b = enc->body;
  auto with = [&](std::size_t at, char v) {
    std::string x = b;
    x[at] = v;
    return x;
  };
  Head first = h;
  first.First = 1.25;
  Head count1 = h;
  count1.Count = 1;
  Head backwards = h;
  backwards.End = -1;
  Head moved = h;
  moved.End = 36;
  struct Case {
    Head head;
    std::string body;
    const char* text;
  };
  std::string trailing_times = b;
  // Claim more times bytes than the stream holds: the value stream shrinks.
  trailing_times[2] = 4;
  // The four head cases break the count range (0, then 241), order (End before Start) and the
  // single-sample rule. The body cases break length (8,201 and 7 bytes), version, and mode byte
  // layout, then flip a payload byte, a CRC byte or the head's First to fail the checksum.
  const std::vector<Case> cases = {
      {Head{0, 0, 0, 1}, b, "invalid metric payload: head"},
      {Head{0, 10, 241, 1}, b, "invalid metric payload: head"},
      {backwards, b, "invalid metric payload: head"},
      {count1, b, "invalid metric payload: head"},
      {h, std::string(8201, '\x01'), "invalid metric payload: body length"},
      {h, b.substr(0, 7), "invalid metric payload: body length"},
      {h, with(0, 2), "invalid metric payload: format version"},
      {h, with(1, 3), "invalid metric payload: format header"},
      {h, with(1, 0x14), "invalid metric payload: format header"},
      {h, with(1, 0x41), "invalid metric payload: format header"},
      {h, with(5, static_cast<char>(b[5] ^ 1)), "invalid metric payload: checksum"},
      {h, with(b.size() - 1, static_cast<char>(b.back() ^ 1)), "invalid metric payload: checksum"},
      {first, b, "invalid metric payload: checksum"},
      {h, Resign(h, with(2, 100)), "invalid metric payload: stream lengths"},
      {h, Resign(h, with(1, static_cast<char>(b[1] | 0x20))), "invalid metric payload: zstd: "},
      {moved, Resign(moved, b), "invalid metric payload: last timestamp is not the head's"},
  };
  for (const auto& k : cases) {
    auto r = DecodeAll(*c, k.head, k.body);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().Text().substr(0, std::strlen(k.text)), k.text);
    EXPECT_TRUE(Is(r.error(), ErrInvalidPayload));
  }
  // A fixed step that does not divide the span.
  Head odd{0, 11, 3, 1};
  std::string fixed("\x01\x04\x00\x00\x00\x00\x00\x00", 8);
  EXPECT_EQ(ErrText(DecodeAll(*c, odd, Resign(odd, fixed))), "invalid metric payload: fixed step");
  // A truncated delta list.
  Head three{0, 20, 3, 1};
  std::string truncated("\x01\x05\x01\x00\x0a\x00\x00\x00\x00", 9);
  EXPECT_EQ(ErrText(DecodeAll(*c, three, Resign(three, truncated))),
            "invalid metric payload: truncated timestamps");
  // A delta of zero.
  std::string zero("\x01\x05\x02\x00\x0a\x00\x00\x00\x00\x00", 10);
  EXPECT_EQ(ErrText(DecodeAll(*c, three, Resign(three, zero))),
            "invalid metric payload: non-increasing or overflowing timestamp");
  // Delta of delta leaving the step range.
  std::string dod("\x01\x06\x02\x00\x0a\x13\x00\x00\x00\x00", 10);
  EXPECT_EQ(ErrText(DecodeAll(*c, three, Resign(three, dod))),
            "invalid metric payload: timestamp delta overflow");
  // Times bytes left over.
  Head two{0, 10, 2, 1};
  std::string extra("\x01\x05\x02\x00\x0a\x0a\x00\x00\x00\x00", 10);
  EXPECT_EQ(ErrText(DecodeAll(*c, two, Resign(two, extra))), "invalid metric payload: trailing timestamps");
}

// Seeded and hostile series, every mode forced.
// A compressed payload written by another writer reads as ours does while
// it is one frame within the 8 KiB window.
TEST(Decode, PayloadFramesOfOtherWriters) {
  namespace t = internal::testutil;
  auto c = NewCodec();
  std::vector<Sample> samples;
  const double pattern[] = {3.14159, 2.71828, 1.41421, 3.14159, 2.71828, 1.61803};
  for (int i = 0; i < 120; ++i)
    samples.push_back({1000 + 15000 * i + (i % 7) * 13, pattern[i % 6] * ((i / 6) % 2 ? 1 : 1e10)});
  auto enc = c->Encode(samples);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(Compressed(enc->body));
  const std::string frame = Payload(enc->body);
  // Big enough for the largest payload, then trimmed to what the frame held.
  std::string plain(8192, '\0');  // the largest payload
  const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), frame.data(), frame.size());
  ASSERT_FALSE(ZSTD_isError(n));
  plain.resize(n);
  // The same payload as "zstd -19" 1.5.4 writes it: content size, checksum.
  const std::string cli = t::FromHex(
      "28b52ffd645103cd02004404a57500b501b60100000072e2501942000000917a570a420000805d22421d42475e230e426e861b"
      "f0f921094090f7aa9509bf05408dd13aaa9aa0f63f6c26df6c73e3f93f060055c7a86009040f20c74e632c58285b6008ad2e"
      "3657");
  auto with = [&](const std::string& payload) {
    // The four placeholder bytes only hold the CRC's place until Resign replaces them.
    return Resign(enc->head, enc->body.substr(0, 4) + payload + "sign");
  };
  // A frame with a window log of 13 is accepted; one with 14, or two frames back to back, is
  // refused by the frame check.
  for (const std::string& payload : {cli, t::RawZstdFrame(plain, 13)}) {
    auto got = DecodeAll(*c, enc->head, with(payload));
    ASSERT_TRUE(got) << got.error().Text();
    ExpectBitExact(samples, *got);
  }
  EXPECT_EQ(ErrText(DecodeAll(*c, enc->head, with(t::RawZstdFrame(plain, 14)))),
            "invalid metric payload: zstd: a window of 16384 bytes, past 8192");
  EXPECT_EQ(ErrText(DecodeAll(*c, enc->head, with(cli + cli))), "invalid metric payload: zstd: not exactly one frame");
}

TEST(RoundTrip, SeededAndHostile) {
  auto c = NewCodec();
  std::mt19937_64 rng(7);
  const double nan_payload = FromBits(0x7ff4000000000123ull);
  const double neg_nan = FromBits(0xfff8000000000001ull);
  const double inf = std::numeric_limits<double>::infinity();
  const double sub = std::numeric_limits<double>::denorm_min();
  std::vector<std::vector<Sample>> series;
  // NaNs with payloads, both infinities, both zeros, the smallest subnormals and values near the
  // exponent limits.
  series.push_back(Evenly({nan_payload, neg_nan, inf, -inf, -0.0, 0.0, sub, -sub, 1e308, -1e-308}));
  series.push_back(Series({kMin, kMin + 1, 0, kMax}, {1, 2, 3, 4}));
  series.push_back(Series({kMax}, {neg_nan}));
  // Eight value kinds at ten sizes each. The sizes straddle the 8- and 32-sample thresholds of the
  // raw retry, and 240, the most a block holds.
  for (int kind = 0; kind < 8; ++kind) {
    for (int n : {1, 2, 7, 8, 31, 32, 33, 120, 239, 240}) {
      std::vector<Sample> s;
      // The start time is random in [-500000, 499999].
      std::int64_t t = static_cast<std::int64_t>(rng() % 1000000) - 500000;
      double v = 0;
      for (int i = 0; i < n; ++i) {
        // Kind 7 uses random gaps of up to 100,000; odd kinds step by exactly 15,000; the other
        // even kinds jitter by up to 20 either way.
        t += kind == 7   ? 1 + static_cast<std::int64_t>(rng() % 100000)
             : kind % 2 ? 15000
                        : 15000 + static_cast<std::int64_t>(rng() % 41) - 20;
        switch (kind) {
          case 0: v = 42; break;
          case 1: v += (rng() % 50 == 0) ? 1 : 0; break;
          case 2: v = (i % 60 == 59) ? 0 : v + static_cast<double>(rng() % 40); break;
          case 3: v = std::round((v + (static_cast<double>(rng() % 11) - 5) / 100) * 100) / 100; break;
          case 4: v = std::ldexp(static_cast<double>(rng() % 1000), -1074); break;
          case 5: v = static_cast<double>(static_cast<std::int64_t>(rng() >> 4)) - 5e17; break;
          case 6: v = FromBits(rng()); break;
          default: v = std::sin(i) * 1e3; break;
        }
        s.push_back({t, v});
      }
      series.push_back(std::move(s));
    }
  }
  int modes_seen[5] = {};
  int times_seen[3] = {};
  int compressed = 0;
  for (const auto& s : series) {
    std::string body;
    RoundTrip(*c, s, &body);
    if (body.empty()) continue;
    ++modes_seen[ValueMode(body)];
    ++times_seen[TimeMode(body)];
    compressed += Compressed(body);
    std::vector<double> values;
    for (const auto& x : s) values.push_back(x.Value);
    auto stream = c->EncodeValues(values);
    ASSERT_TRUE(stream);
    auto it = c->DecodeValues(static_cast<int>(values.size()), *stream, values[0]);
    ASSERT_TRUE(it);
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_TRUE(it->Next());
      EXPECT_EQ(BitsOf(it->Current().Value), BitsOf(values[i]));
    }
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->Err());
    // The same values also go through the value-only form, both by iterator and into an array.
    ExpectIntoAgrees(*c, static_cast<int>(values.size()), *stream, values[0]);
  }
  // The seeded series must between them reach every value mode, every time mode and at least one
  // compressed body.
  for (int m = 0; m < 5; ++m) EXPECT_GT(modes_seen[m], 0) << "value mode " << m;
  for (int m = 0; m < 3; ++m) EXPECT_GT(times_seen[m], 0) << "time mode " << m;
  EXPECT_GT(compressed, 0);
}

TEST(RoundTrip, HuffmanPacking) {
  auto c = NewCodec();
  std::mt19937_64 rng(3);
  std::vector<Sample> s;
  double v = 0;
  for (int i = 0; i < 240; ++i) {
    v += static_cast<double>(rng() % 3 == 0 ? 300 : rng() % 4);
    s.push_back({i * 1000, v});
  }
  std::vector<double> values;
  for (auto& x : s) values.push_back(x.Value);
  auto stream = c->EncodeValues(values);
  ASSERT_TRUE(stream);
  // Value mode 2, Huffman packing, uncompressed.
  ASSERT_EQ((*stream)[0], 0x08);
  EXPECT_EQ((*stream)[1], 1);
  RoundTrip(*c, s);
}

TEST(Words, RunsAndWidths) {
  std::vector<std::uint64_t> items(239, 1);
  std::string out;
  PackIntegers(items, out);
  // 120 ones as one run, 60 ones of width 1, 59 more of width 1.
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(LoadLE64(out.data()), std::uint64_t{1} << 60);
  items.assign(240, 1);
  out.clear();
  PackIntegers(items, out);
  // 240 ones pack into a single zero word.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(LoadLE64(out.data()), 0u);
}

TEST(Huffman, DeclinesRepeatedAndReadsOwnStreams) {
  HuffmanScratch h;
  std::string out;
  // A hundred copies of one byte are declined, and out stays empty.
  EXPECT_FALSE(h.Encode(std::string(100, 'a'), out));
  EXPECT_TRUE(out.empty());
  std::mt19937 rng(1);
  std::string src;
  for (int i = 0; i < 2000; ++i) src.push_back(static_cast<char>("aaaabbbcdefgh"[rng() % 13]));
  ASSERT_TRUE(h.Encode(src, out));
  EXPECT_LT(out.size(), src.size());
  std::string back;
  // DecodeHuffman returns an error, empty on success, so ASSERT_FALSE means it read the stream.
  ASSERT_FALSE(DecodeHuffman(out, back));
  EXPECT_EQ(back, src);
  // libzstd's decoder, told the length, reads the same bytes.
  for (int round = 0; round < 50; ++round) {
    std::string text;
    const int alphabet = 2 + round % 40;
    for (int i = 0; i < 100 + round * 40; ++i) text.push_back(static_cast<char>(rng() % alphabet * (rng() % 3 + 1)));
    std::string coded;
    // Inputs the encoder declines are skipped; only the streams it writes are cross-checked.
    if (!h.Encode(text, coded)) continue;
    std::string ours;
    ASSERT_FALSE(DecodeHuffman(coded, ours));
    ASSERT_EQ(ours, text);
    std::vector<std::uint32_t> table(1 + (1u << 12));
    table[0] = 12 * 0x01000001u;
    std::vector<std::uint32_t> workspace(4096);
    std::string theirs(text.size(), '\0');
    EXPECT_EQ(HUF_decompress1X1_DCtx_wksp(table.data(), theirs.data(), theirs.size(), coded.data(), coded.size(),
                                         workspace.data(), workspace.size() * 4, 0),
              text.size());
    EXPECT_EQ(theirs, text);
  }
  // A zero last byte and a cut stream are refused.
  std::string bad = out;
  bad.back() = 0;
  // A zero final byte and a stream cut to three bytes must both return an error.
  EXPECT_TRUE(DecodeHuffman(bad, back));
  EXPECT_TRUE(DecodeHuffman(out.substr(0, 3), back));
}

TEST(Codec, ConcurrentCalls) {
  auto c = NewCodec();
  std::vector<std::thread> threads;
  // Four threads share one codec, each doing 20 encode and decode rounds with times jittered by (i
  // × t) % 7, so contexts are taken from and returned to the pools concurrently.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int r = 0; r < 20; ++r) {
        std::vector<Sample> s;
        for (int i = 0; i < 100; ++i) s.push_back({i * 1000 + (i * t) % 7, std::sin(i + r) * 10});
        auto enc = c->Encode(s);
        ASSERT_TRUE(enc);
        auto got = DecodeAll(*c, enc->head, enc->body);
        ASSERT_TRUE(got);
        ExpectBitExact(s, *got);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quernhold::codec
