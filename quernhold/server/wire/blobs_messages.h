// The blob engine's messages: open a bucket, one call on it (shared by every
// blob operation), an object's description, a folder's usage, a scan's
// trailer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/msgpack_writer.h"

namespace quernhold::server::wire {

class Decoder;

// The open request of a bucket; answered by a Handle.
struct BlobsBucket {
  std::string Name;                        // 1
  std::chrono::milliseconds DefaultTTL{};  // 2: applied when above 0
  std::uint64_t MaxSize = 0;               // 3: largest object in bytes; 0: none given

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const BlobsBucket&, const BlobsBucket&) = default;
};

// One call on an open bucket. Options 5 to 11 apply to put, delete, copy and
// move.
struct BlobsCall {
  std::uint64_t Handle = 0;                 // 1
  std::vector<std::string> Owners;          // 2: key texts, outermost first
  std::string Key;                          // 3
  std::string To;                           // 4: copy and move
  std::optional<std::string> ContentType;   // 5: present, even empty, sets one
  NameMap Meta;                             // 6
  std::chrono::milliseconds TTL{};          // 7
  std::int64_t ExpireAt = 0;                // 8: ms since the epoch
  std::optional<std::int64_t> Size;         // 9: the exact upload length; absent: none declared
  std::string IfMatch;                      // 10
  bool IfNoneMatch = false;                 // 11
  std::string Prefix;                       // 12: scan
  std::string After;                        // 13: scan
  std::uint64_t Limit = 0;                  // 14: scan
  std::int64_t Offset = 0;                  // 15: get, bytes
  std::int64_t Length = 0;                  // 16: get, bytes; 0 reads to the end

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const BlobsCall&, const BlobsCall&) = default;
};

// An object's description; one not found is the empty map.
struct BlobsObject {
  bool Found = false;        // 1
  std::string Key;           // 2
  std::int64_t Size = 0;     // 3: never negative on the wire
  std::string ETag;          // 4
  std::string ContentType;   // 5
  std::int64_t Modified = 0;  // 6: ms since the epoch
  std::int64_t Expires = 0;  // 7: 0 never
  NameMap Meta;              // 8

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  void decode(Decoder& d);
  friend bool operator==(const BlobsObject&, const BlobsObject&) = default;
};

// A folder's usage: both fields always written.
struct BlobsTotal {
  std::int64_t Objects = 0;  // 1
  std::int64_t Bytes = 0;    // 2

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const BlobsTotal&, const BlobsTotal&) = default;
};

// The trailer of a scan.
struct BlobsPage {
  bool More = false;  // 1
  std::string After;  // 2: the After that continues the scan

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const BlobsPage&, const BlobsPage&) = default;
};

}  // namespace quernhold::server::wire
