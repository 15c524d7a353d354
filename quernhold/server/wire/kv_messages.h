// The key-value engine's messages: open a bucket, one call on it (also each
// operation of a batch or view), the typed value, an entry, a scan's trailer,
// batches and their results, limiter and quota answers, config changes and
// the items of a config watch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::server::wire {

class Decoder;
class Map;

// The kind of a kv value: nothing, an integer, bytes.
enum class KVKind : std::uint8_t { Nothing = 0, Int = 1, Bytes = 2 };

// A kv value, one MessagePack value in place: nil, an integer or a bin. B
// holds the bytes: owned (KVValue) or a view into the body (KVValueView).
template <class B>
struct BasicKVValue {
  KVKind Kind = KVKind::Nothing;
  std::int64_t Int = 0;  // kind Int
  B Bytes{};             // kind Bytes

  // Writes nil, the integer or a bin (a bin also for UTF-8 bytes).
  void Append(std::string& dst) const;
  friend bool operator==(const BasicKVValue&, const BasicKVValue&) = default;
};
using KVValue = BasicKVValue<std::string>;
using KVValueView = BasicKVValue<std::string_view>;

// Reads one kv value; "%s where a kv value, nil, an integer or a bin,
// belongs" for any other type. The view form points into d's body.
void ReadKVValue(Decoder& d, KVValueView& v);
void ReadKVValue(Decoder& d, KVValue& v);

// One quota window of a KVBucket.
struct KVWindow {
  std::string Name;                 // 1
  std::uint64_t Limit = 0;          // 2
  std::chrono::milliseconds Per{};  // 3
  friend bool operator==(const KVWindow&, const KVWindow&) = default;
};

// The open request of a kv bucket; its kind follows from the fields set.
struct KVBucket {
  std::string Name;                        // 1, always written
  bool Counters = false;                   // 2
  std::chrono::milliseconds DefaultTTL{};  // 3
  std::chrono::milliseconds Sliding{};     // 4
  std::chrono::milliseconds LoseAtMost{};  // 5
  bool Config = false;                     // 6
  std::uint64_t Rate = 0;                  // 7
  std::chrono::milliseconds Per{};         // 8
  std::uint64_t Burst = 0;                 // 9
  bool Once = false;                       // 10
  std::vector<KVWindow> Windows;           // 11
  // 12: open only a bucket that exists (a reader's open, which must make
  // nothing); absent, a missing bucket is made with its kind.
  bool MustExist = false;

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const KVBucket&, const KVBucket&) = default;
};

// The owner keys of a call, outermost first, read like a vector of views.
// The first few are kept in place, so that a call under one or two owners
// allocates nothing; past them the list moves to the heap. Clearing keeps
// the room.
class KVOwners {
 public:
  static constexpr std::size_t kInPlace = 4;
  using value_type = std::string_view;
  using const_iterator = const std::string_view*;

  KVOwners() noexcept = default;
  KVOwners(std::initializer_list<std::string_view> owners);
  KVOwners(const KVOwners& o);
  KVOwners(KVOwners&& o) noexcept;
  KVOwners& operator=(const KVOwners& o);
  KVOwners& operator=(KVOwners&& o) noexcept;
  ~KVOwners() {
    if (!inPlace()) delete[] data_;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::string_view* data() const noexcept { return data_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const std::string_view& operator[](std::size_t i) const noexcept { return data_[i]; }
  const std::string_view& front() const noexcept { return data_[0]; }
  const std::string_view& back() const noexcept { return data_[size_ - 1]; }

  void push_back(std::string_view owner) {
    if (size_ == capacity_) grow();
    data_[size_++] = owner;
  }
  void clear() noexcept { size_ = 0; }

  friend bool operator==(const KVOwners& a, const KVOwners& b) noexcept;

 private:
  bool inPlace() const noexcept { return data_ == few_; }
  void grow();
  void release() noexcept;
  // Takes o's views (and o's heap room when it has some), leaving o empty.
  void take(KVOwners& o) noexcept;

  std::string_view* data_ = few_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInPlace;
  std::string_view few_[kInPlace];
};

// One call on an open bucket. Key, Owners and Value's bytes are views into
// the decoded body (which must outlive the call); a key sent as an integer is
// spelled in decimal into storage the call shares with its copies.
struct KVCall {
  std::uint64_t Handle = 0;                  // 1, always written
  KVOwners Owners;                           // 2: outermost first
  std::string_view Key;                      // 3
  KVValueView Value;                         // 4: written when its kind is not Nothing
  std::chrono::milliseconds TTL{};           // 5
  std::int64_t ExpireAt = 0;                 // 6: ms since the epoch
  std::optional<std::string> IfVersion;      // 7: present, even empty, asks for a version
  bool IfAbsent = false;                     // 8
  std::int64_t N = 0;                        // 9
  std::string After;                         // 10: scan
  std::uint64_t Limit = 0;                   // 11: scan
  std::shared_ptr<std::deque<std::string>> Spelled;  // decimal texts of integer keys

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  // The fields 1 to 11 into an open map, and one field by number (false when
  // the number is not the call's): shared with KVOperation.
  void appendFields(Map& m) const;
  bool decodeField(Decoder& d, std::uint64_t n);
  friend bool operator==(const KVCall& a, const KVCall& b);
};

// One entry: the answer of the single-key requests and of run, a scan item,
// an element of KVResults.
struct KVEntry {
  bool Found = false;                   // 1
  KVValue Value;                        // 2
  std::optional<std::string> Version;   // 3: base-36 revision; absent when there is none
  std::int64_t Expires = 0;             // 4: 0 never
  std::string Key;                      // 5: scan items

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  void decode(Decoder& d);
  friend bool operator==(const KVEntry&, const KVEntry&) = default;
};

// Writes a KVEntry straight from borrowed bytes (a scan item from the engine's
// row) without building one.
void AppendKVEntry(std::string& dst, bool found, const KVValueView& value,
                   std::optional<std::string_view> version, std::int64_t expires, std::string_view key);

// The trailer of a scan.
struct KVPage {
  bool More = false;  // 1
  std::string After;  // 2: key text

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const KVPage&, const KVPage&) = default;
};

// One operation of a batch or view: field 0 the method, 1 to 11 a KVCall's.
struct KVOperation {
  std::uint16_t Method = 0;
  KVCall Call;
  friend bool operator==(const KVOperation&, const KVOperation&) = default;
};

// The request of batch and view.
struct KVCalls {
  std::vector<KVOperation> Calls;  // 1

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const KVCalls&, const KVCalls&) = default;
};

// The answer of batch and view: one entry per operation (always written).
struct KVResults {
  std::vector<KVEntry> Entries;  // 1

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const KVResults&, const KVResults&) = default;
};

// The use of one quota window.
struct KVWindowUsage {
  std::string Name;          // 1
  std::uint64_t Used = 0;    // 2
  std::uint64_t Limit = 0;   // 3
  std::uint64_t Left = 0;    // 4
  std::int64_t ResetAt = 0;  // 5: 0 when not started
  friend bool operator==(const KVWindowUsage&, const KVWindowUsage&) = default;
};

// The answer of allow and usage.
struct KVAllowance {
  bool OK = false;                      // 1
  std::uint64_t Left = 0;               // 2
  std::uint64_t RetryAfter = 0;         // 3: ms, rounded up
  std::vector<KVWindowUsage> Windows;   // 4: a quota's windows

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const KVAllowance&, const KVAllowance&) = default;
};

// The request of configure: Set holds path and JSON text in turn.
struct KVConfigChange {
  std::uint64_t Handle = 0;         // 1
  std::vector<std::string> Set;     // 2
  std::vector<std::string> Remove;  // 3

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const KVConfigChange&, const KVConfigChange&) = default;
};

// One state of a watched config: every kept field as path and JSON text.
struct KVKept {
  std::uint64_t Changes = 0;        // 1
  std::vector<std::string> Fields;  // 2

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const KVKept&, const KVKept&) = default;
};

}  // namespace quernhold::server::wire
