/*
 * Encodes and decodes the blob engine's messages as maps keyed by small field numbers. Each Append
 * opens a map on dst, writes the fields that carry a value and closes the map. Each Decode first
 * resets the struct, so a field absent from the body keeps its default. It then reads fields by
 * number, has no case for unknown numbers, and returns the decoder's final state from End.
 * BlobsObject keeps its field reading in decode, so an object can be read from a decoder that
 * another message owns.
 */
#include "quernhold/server/wire/blobs_messages.h"

#include "quernhold/server/wire/message_codec.h"

namespace quernhold::server::wire {

using internal::OptStr;

void BlobsBucket::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  OptStr(m, 1, Name);
  // The TTL goes out as its millisecond count and is read back as a duration.
  internal::Duration(m, 2, DefaultTTL.count());
  optionalUint(m, 3, MaxSize);
  m.End();
}

quernhold::Error BlobsBucket::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Name = d.Str(); break;
      case 2: DefaultTTL = d.Duration(); break;
      case 3: MaxSize = d.Uint(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void BlobsCall::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalUint(m, 1, Handle);
  // Written only when there are owners, as an array of key texts in vector order, so the outermost
  // owner stays first.
  if (!Owners.empty()) {
    m.Key(2);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Owners.size()));
    for (const std::string& o : Owners) AppendKey(m.Buf(), o);
  }
  OptStr(m, 3, Key);
  OptStr(m, 4, To);
  // Keyed on presence rather than content, so a content type that is set but empty still goes out.
  if (ContentType) internal::Str(m, 5, *ContentType);
  if (!Meta.empty()) {
    m.Key(6);
    appendNames(m.Buf(), Meta);
  }
  internal::Duration(m, 7, TTL.count());
  optionalInt(m, 8, ExpireAt);
  if (Size) m.Int(9, *Size);
  OptStr(m, 10, IfMatch);
  // Only a true value is written; when the field is absent, Decode's reset leaves it false.
  if (IfNoneMatch) m.Bool(11, true);
  OptStr(m, 12, Prefix);
  OptStr(m, 13, After);
  optionalUint(m, 14, Limit);
  internal::Duration(m, 15, Offset);
  internal::Duration(m, 16, Length);
  m.End();
}

quernhold::Error BlobsCall::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      // Read back in wire order, so the outermost owner stays first.
      case 2: internal::ReadList(d, Owners, [&](std::string& o) { o = d.KeyText(); }); break;
      case 3: Key = d.Str(); break;
      case 4: To = d.Str(); break;
      case 5: ContentType = d.Str(); break;
      case 6: Meta = d.nameMap(); break;
      case 7: TTL = d.Duration(); break;
      case 8: ExpireAt = d.Int(); break;
      case 9: Size = d.Duration().count(); break;
      case 10: IfMatch = d.Str(); break;
      case 11: IfNoneMatch = d.Bool(); break;
      case 12: Prefix = d.Str(); break;
      case 13: After = d.Str(); break;
      case 14: Limit = d.Uint(); break;
      case 15: Offset = d.Duration().count(); break;
      case 16: Length = d.Duration().count(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void BlobsObject::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // An object that was not found writes no fields, giving the empty map; when it was found, the
  // flag, key, size, ETag and modification time always go out together.
  if (Found) {
    m.Bool(1, true);
    internal::Str(m, 2, Key);
    m.Int(3, Size);
    internal::Str(m, 4, ETag);
    OptStr(m, 5, ContentType);
    m.Int(6, Modified);
    optionalInt(m, 7, Expires);
    if (!Meta.empty()) {
      m.Key(8);
      appendNames(m.Buf(), Meta);
    }
  }
  m.End();
}

// Resets the object and reads its fields but leaves End to the caller, so an object nested in
// another message can be read with that message's decoder.
void BlobsObject::decode(Decoder& d) {
  *this = {};
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Found = d.Bool(); break;
      case 2: Key = d.Str(); break;
      case 3: Size = d.Duration().count(); break;
      case 4: ETag = d.Str(); break;
      case 5: ContentType = d.Str(); break;
      case 6: Modified = d.Int(); break;
      case 7: Expires = d.Int(); break;
      case 8: Meta = d.nameMap(); break;
      default: break;
    }
    return true;
  });
}

quernhold::Error BlobsObject::Decode(std::string_view body) {
  // No reset here, because decode does it.
  Decoder d(body);
  decode(d);
  return d.End();
}

void BlobsTotal::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // Both counts are written even when they are zero.
  m.Int(1, Objects);
  m.Int(2, Bytes);
  m.End();
}

quernhold::Error BlobsTotal::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Objects = d.Int(); break;
      case 2: Bytes = d.Int(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void BlobsPage::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // More goes out only when true, so a scan that has ended writes no field 1.
  if (More) m.Bool(1, true);
  OptStr(m, 2, After);
  m.End();
}

quernhold::Error BlobsPage::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: More = d.Bool(); break;
      case 2: After = d.Str(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

}  // namespace quernhold::server::wire
