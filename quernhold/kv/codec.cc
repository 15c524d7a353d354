/*
 * Holds the non-template parts of the value codecs. Keep applies the size rules that split an
 * encoded value into an inline cell value or a spilled byte string. Other functions decode each
 * stored kind that a codec accepts. The remaining functions build the error values the templates
 * in codec.h return. A corrupt value is always reported with the kind that was read and what the
 * codec expected, under ErrCorruptData; caller mistakes go under ErrInvalidRequest.
 */
#include "quernhold/kv/codec.h"

#include "quernhold/base/format.h"

namespace quernhold::kv {

// Null falls through to the spill check, so a spilled 600-byte value measures 600, and a plain
// Null with no spill measures 0.
std::int64_t StoredForm::size() const noexcept {
  switch (inline_value.kind) {
    case Stored::Kind::Blob:
    case Stored::Kind::Text: return static_cast<std::int64_t>(inline_value.bytes.size());
    case Stored::Kind::Integer:
    case Stored::Kind::Float: return 8;
    case Stored::Kind::Null: break;
  }
  return spill ? static_cast<std::int64_t>(spill->size()) : 0;
}

Error TooLarge(std::int64_t n) {
  return Errorf("%w: a value of %d bytes, over 1 MiB: keep it in blobs and its key here", ErrResourceLimit, n);
}

// Only blobs can spill or be refused: integers and Null are always kept inline. A 512-byte blob
// stays inline, a 513-byte one moves to `spill` with inline_value left Null, and anything over
// kMaxValue fails.
Result<StoredForm> Keep(Stored value) {
  StoredForm out;
  if (value.kind == Stored::Kind::Blob) {
    const auto n = static_cast<std::int64_t>(value.bytes.size());
    if (n > kMaxValue) return Fail(TooLarge(n));
    if (n > kMaxInline) {
      out.spill = std::move(value.bytes);
      return out;
    }
  }
  out.inline_value = std::move(value);
  return out;
}

namespace {
// Gives the type names Corrupt prints through %T; for example, a Text read where an integer was
// written is reported as "string".
std::string_view StoredTypeName(const Stored& s) {
  switch (s.kind) {
    case Stored::Kind::Null: return "<nil>";
    case Stored::Kind::Integer: return "int64";
    case Stored::Kind::Float: return "float64";
    case Stored::Kind::Text: return "string";
    case Stored::Kind::Blob: return "[]uint8";
  }
  return "?";
}
}  // namespace

Error Corrupt(std::string_view written, const Stored& got) {
  return Errorf("%w: a stored value is %T where %s was written", ErrCorruptData, GoType{StoredTypeName(got)}, written);
}

namespace detail {

// A kind outside the enum, such as a RawKind cast from 3, fails as ErrInvalidRequest rather than
// writing anything.
Result<Stored> EncodeRaw(const Raw& v) {
  switch (v.Kind) {
    case RawKind::Nothing: return Stored{};
    case RawKind::Integer: return Stored::Int(v.Int);
    case RawKind::Bytes: return Stored::Bytes(v.Bytes);
  }
  return Fail(Errorf("%w: a Raw of kind %d", ErrInvalidRequest, static_cast<int>(v.Kind)));
}

// Text and Float are never written by codecs, so reading either one back is corrupt data.
Result<Raw> DecodeRaw(const Stored& s) {
  switch (s.kind) {
    case Stored::Kind::Null: return Raw{};
    case Stored::Kind::Integer: return Raw::Integer(s.integer);
    case Stored::Kind::Blob: return Raw::Of(s.bytes);
    default: return Fail(Corrupt("nothing, an integer or bytes", s));
  }
}

// A Null reads as empty bytes, so a stored Null and a zero-length blob both decode to "".
Result<std::string> DecodeBytes(const Stored& s) {
  if (s.kind == Stored::Kind::Blob) return s.bytes;
  if (s.kind == Stored::Kind::Null) return std::string();
  return Fail(Corrupt("bytes", s));
}

Result<std::int64_t> DecodeInteger(const Stored& s) {
  if (s.kind != Stored::Kind::Integer) return Fail(Corrupt("an integer", s));
  return s.integer;
}

Error DoesNotFit(std::int64_t v, std::string_view type) {
  return Errorf("%w: %d does not fit a %s", ErrCorruptData, v, type);
}

// The blob must be exactly 8 bytes, read big-endian; for example, eight 0xff bytes give the
// largest uint64, and 7 bytes fail as corrupt.
Result<std::uint64_t> DecodeWide(const Stored& s) {
  if (s.kind != Stored::Kind::Blob || s.bytes.size() != 8) return Fail(Corrupt("eight bytes", s));
  std::uint64_t v = 0;
  for (unsigned char c : s.bytes) v = (v << 8) | c;
  return v;
}

// Writes the low byte last, so the output is big-endian and exactly width bytes long. For example,
// bits 0x0102 with width 2 give bytes 01 02, and any bits above width bytes are dropped.
std::string FloatBits(std::uint64_t bits, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  for (int i = width - 1; i >= 0; i--) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  return out;
}

// A length mismatch wraps the Corrupt error with the expected width, so a 4-byte blob read as a
// double says a float64's bits are 8 bytes.
Result<std::uint64_t> DecodeFloatBits(const Stored& s, int width, std::string_view type) {
  if (s.kind != Stored::Kind::Blob || s.bytes.size() != static_cast<std::size_t>(width))
    return Fail(Errorf("%w: a %s's bits are %d bytes", Corrupt("a float's bits", s), type, width));
  std::uint64_t v = 0;
  for (unsigned char c : s.bytes) v = (v << 8) | c;
  return v;
}

Result<std::string> DecodeNothing(const Stored& s) {
  if (s.kind != Stored::Kind::Null) return Fail(Corrupt("nothing", s));
  return std::string();
}

Error JsonCannotWrite(const Error& err) {
  return Errorf("%w: a value JSON cannot write: %w", ErrInvalidRequest, err);
}

// JSON is stored as a blob, so even a Text holding valid JSON is corrupt. A blob that fails to
// parse is reported through JsonNotJson.
Result<json::Value> DecodeJsonText(const Stored& s) {
  if (s.kind != Stored::Kind::Blob) return Fail(Corrupt("JSON", s));
  auto doc = json::Parse(s.bytes);
  if (!doc) return Fail(JsonNotJson(doc.error()));
  return doc;
}

Error JsonNotJson(const Error& err) {
  return Errorf("%w: a stored value is not JSON any more: %w", ErrCorruptData, err);
}

// The encode and decode failures share one text and differ only in the sentinel: ErrInvalidRequest
// for the caller's value, ErrCorruptData for what was stored.
Error CustomEncodeFailed(const Error& err) {
  return Errorf("%w: the bucket's codec: %w", ErrInvalidRequest, err);
}

Error CustomDecodeFailed(const Error& err) {
  return Errorf("%w: the bucket's codec: %w", ErrCorruptData, err);
}

Error CodecPanicked(const Error& kind, std::string_view what) {
  return Errorf("%w: the bucket's codec panicked: %v", kind, what);
}

}  // namespace detail
}  // namespace quernhold::kv
