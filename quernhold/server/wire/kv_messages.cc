/*
 * Encodes and decodes the key-value engine's messages, and implements KVOwners, a short list of
 * key views kept in place until it grows onto the heap. Keys and values are read as views into the
 * body where possible. A str or bin key is viewed directly, while an integer key is spelled as
 * text into a store that is shared with the call. KVCall's fields are read by callField, both for
 * a single call and for each operation of KVCalls, where field 0 carries the method. AppendKVEntry
 * writes a whole entry into one stretch of room sized in advance, and KVEntry::Append funnels into
 * it.
 */
#include "quernhold/server/wire/kv_messages.h"

#include <algorithm>

#include "quernhold/base/utf8.h"
#include "quernhold/server/wire/message_codec.h"

namespace quernhold::server::wire {
namespace {

// An integer key (or the failure for another type) spelled into store.
std::string_view spelledKey(Decoder& d, std::shared_ptr<std::deque<std::string>>& store) {
  // KeyText gives the key as text. On failure nothing is stored and an empty view is returned.
  std::string text = d.KeyText();
  if (d.Failed()) return {};
  // The store is made only on first need, so a call whose keys are all str or bin allocates none.
  if (!store) store = std::make_shared<std::deque<std::string>>();
  // A deque's emplace_back does not move existing elements, so views handed out earlier stay valid
  // as more keys are spelled.
  return store->emplace_back(std::move(text));
}

// A key text as a view into the body; an integer key is spelled into store.
inline std::string_view keyView(Decoder& d, std::shared_ptr<std::deque<std::string>>& store) {
  // Str and Bin keys come back as views into the body, with no copy.
  switch (d.Type()) {
    case wire::Type::Str: return d.StrBytes();
    case wire::Type::Bin: return d.Bin();
    default: return spelledKey(d, store);
  }
}

// One field of a call by number; false when the number is not the call's.
[[gnu::always_inline]] inline bool callField(KVCall& c, Decoder& d, std::uint64_t n) {
  switch (n) {
    case 1: c.Handle = d.Uint(); return true;
    case 2:
      // Each owner is read as a key, and one whose read failed is not added.
      d.Items([&](std::size_t) {
        const std::string_view o = keyView(d, c.Spelled);
        if (!d.Failed()) c.Owners.push_back(o);
        return true;
      });
      return true;
    case 3: c.Key = keyView(d, c.Spelled); return true;
    case 4: ReadKVValue(d, c.Value); return true;
    case 5: c.TTL = d.Duration(); return true;
    case 6: c.ExpireAt = d.Int(); return true;
    // IfVersion is copied out of the body into its own string, and it counts as present even when
    // empty.
    case 7: c.IfVersion = std::string(d.Bin()); return true;
    case 8: c.IfAbsent = d.Bool(); return true;
    case 9: c.N = d.Int(); return true;
    // After is read into owned text, with integer keys spelled out.
    case 10: c.After = d.KeyText(); return true;
    case 11: c.Limit = d.Uint(); return true;
    default: return false;
  }
}

void optionalKey(Map& m, std::uint64_t n, std::string_view key) {
  // An empty key is not written at all.
  if (key.empty()) return;
  m.Key(n);
  AppendKey(m.Buf(), key);
}

template <class B>
void readValue(Decoder& d, BasicKVValue<B>& v) {
  // Resets first, so a nil leaves the value as its default. For B = string_view the bytes stay a
  // view into the body.
  v = {};
  switch (const wire::Type t = d.Type()) {
    case wire::Type::Nil: d.Nil(); break;
    case wire::Type::Integer:
      v.Kind = KVKind::Int;
      v.Int = d.Int();
      break;
    case wire::Type::Bin:
      v.Kind = KVKind::Bytes;
      v.Bytes = B(d.Bin());
      break;
    // Any other type fails the decoder, naming the type in the message.
    default: d.Fail("%s where a kv value, nil, an integer or a bin, belongs", String(t)); break;
  }
}

void readPairs(Decoder& d, std::vector<std::string>& list, std::string_view what) {
  // An earlier failure is kept rather than replaced. An odd count, such as 3 strings, fails
  // because the strings must come as path and JSON pairs.
  if (!d.Failed() && list.size() % 2 != 0)
    d.Fail("%s holds %d strings, not a path and its JSON each", what, list.size());
}

}  // namespace

template <class B>
void BasicKVValue<B>::Append(std::string& dst) const {
  // Nothing, and any kind besides Int and Bytes, is written as nil.
  switch (Kind) {
    case KVKind::Int: AppendInt(dst, Int); break;
    case KVKind::Bytes: AppendBin(dst, Bytes); break;
    default: AppendNil(dst); break;
  }
}
// Both forms, owning and viewing, are instantiated here because the template's body is in this
// file.
template struct BasicKVValue<std::string>;
template struct BasicKVValue<std::string_view>;

void ReadKVValue(Decoder& d, KVValueView& v) { readValue(d, v); }
void ReadKVValue(Decoder& d, KVValue& v) { readValue(d, v); }

KVOwners::KVOwners(std::initializer_list<std::string_view> owners) {
  for (std::string_view o : owners) push_back(o);
}

// Copy construction goes through copy assignment and reuses its logic for growing or reusing room.
KVOwners::KVOwners(const KVOwners& o) { *this = o; }

KVOwners::KVOwners(KVOwners&& o) noexcept { take(o); }

KVOwners& KVOwners::operator=(const KVOwners& o) {
  if (this == &o) return *this;
  // The new room is allocated before the old room is released, so a failed allocation leaves the
  // list unchanged. When capacity is already enough, the room is reused and only the views are
  // copied.
  if (o.size_ > capacity_) {
    auto* room = new std::string_view[o.size_];
    release();
    data_ = room;
    capacity_ = o.size_;
  }
  std::copy(o.begin(), o.end(), data_);
  size_ = o.size_;
  return *this;
}

KVOwners& KVOwners::operator=(KVOwners&& o) noexcept {
  if (this == &o) return *this;
  release();
  take(o);
  return *this;
}

void KVOwners::grow() {
  // Capacity doubles, and the views are copied across before the old room is freed.
  const std::size_t capacity = 2 * capacity_;
  auto* room = new std::string_view[capacity];
  std::copy(begin(), end(), room);
  release();
  data_ = room;
  capacity_ = capacity;
}

void KVOwners::release() noexcept {
  // Frees heap room only and points the list back at its in-place slots; size_ is left unchanged.
  if (!inPlace()) delete[] data_;
  data_ = few_;
  capacity_ = kInPlace;
}

// Expects this list to be in place, either new or just released. An in-place source is copied into
// few_, and a heap source hands over its room. Either way o ends up empty and in place.
void KVOwners::take(KVOwners& o) noexcept {
  size_ = o.size_;
  if (o.inPlace()) {
    std::copy(o.begin(), o.end(), few_);
  } else {
    data_ = o.data_;
    capacity_ = o.capacity_;
    o.data_ = o.few_;
    o.capacity_ = kInPlace;
  }
  o.size_ = 0;
}

bool operator==(const KVOwners& a, const KVOwners& b) noexcept {
  // Compares the sizes and then each view by content, so lists pointing into different bodies are
  // equal when their keys match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void KVBucket::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  internal::Str(m, 1, Name);
  if (Counters) m.Bool(2, true);
  internal::Duration(m, 3, DefaultTTL.count());
  internal::Duration(m, 4, Sliding.count());
  internal::Duration(m, 5, LoseAtMost.count());
  if (Config) m.Bool(6, true);
  optionalUint(m, 7, Rate);
  internal::Duration(m, 8, Per.count());
  optionalUint(m, 9, Burst);
  if (Once) m.Bool(10, true);
  // Windows go as field 11 only when there are any, each as a nested map of name, limit and
  // period.
  if (!Windows.empty()) {
    m.Key(11);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Windows.size()));
    for (const KVWindow& w : Windows) {
      Map wm = BeginMap(m.Buf());
      internal::OptStr(wm, 1, w.Name);
      optionalUint(wm, 2, w.Limit);
      internal::Duration(wm, 3, w.Per.count());
      wm.End();
    }
  }
  if (MustExist) m.Bool(12, true);
  m.End();
}

quernhold::Error KVBucket::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Name = d.Str(); break;
      case 2: Counters = d.Bool(); break;
      case 3: DefaultTTL = d.Duration(); break;
      case 4: Sliding = d.Duration(); break;
      case 5: LoseAtMost = d.Duration(); break;
      case 6: Config = d.Bool(); break;
      case 7: Rate = d.Uint(); break;
      case 8: Per = d.Duration(); break;
      case 9: Burst = d.Uint(); break;
      case 10: Once = d.Bool(); break;
      case 11:
        // Each window is its own map, and numbers other than 1 to 3 are left unread.
        internal::ReadList(d, Windows, [&](KVWindow& w) {
          d.Fields([&](std::uint64_t k) {
            switch (k) {
              case 1: w.Name = d.Str(); break;
              case 2: w.Limit = d.Uint(); break;
              case 3: w.Per = d.Duration(); break;
              default: break;
            }
            return true;
          });
        });
        break;
      case 12: MustExist = d.Bool(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void KVCall::appendFields(Map& m) const {
  m.Uint(1, Handle);
  // Owners are written only when there are some, each encoded as a key in the same way as Key.
  if (!Owners.empty()) {
    m.Key(2);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Owners.size()));
    for (std::string_view o : Owners) AppendKey(m.Buf(), o);
  }
  optionalKey(m, 3, Key);
  // A value of kind Nothing is left out. Every other kind writes field 4.
  if (Value.Kind != KVKind::Nothing) {
    m.Key(4);
    Value.Append(m.Buf());
  }
  internal::Duration(m, 5, TTL.count());
  optionalInt(m, 6, ExpireAt);
  // IfVersion is written whenever present, including when it is empty.
  if (IfVersion) m.Bin(7, *IfVersion);
  if (IfAbsent) m.Bool(8, true);
  optionalInt(m, 9, N);
  optionalKey(m, 10, After);
  optionalUint(m, 11, Limit);
}

// Also called by KVCalls for every field of an operation other than 0.
bool KVCall::decodeField(Decoder& d, std::uint64_t n) { return callField(*this, d, n); }

void KVCall::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  appendFields(m);
  m.End();
}

quernhold::Error KVCall::Decode(std::string_view body) {
  // Field by field rather than from a zeroed copy: the call is 208 bytes, most
  // of them already zero, and a kept owner list keeps its room.
  Handle = 0;
  // clear keeps the owner list's room; After.clear below keeps its capacity too.
  Owners.clear();
  Key = {};
  Value = {};
  TTL = {};
  ExpireAt = 0;
  IfVersion.reset();
  IfAbsent = false;
  N = 0;
  After.clear();
  Limit = 0;
  // The store is dropped only after Owners and Key, which may have viewed it, are cleared.
  Spelled.reset();
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    callField(*this, d, n);
    return true;
  });
  return d.End();
}

bool operator==(const KVCall& a, const KVCall& b) {
  // Spelled is left out, since the compared views already carry its text. Views are compared by
  // content, not by address.
  return a.Handle == b.Handle && a.Owners == b.Owners && a.Key == b.Key && a.Value == b.Value && a.TTL == b.TTL &&
         a.ExpireAt == b.ExpireAt && a.IfVersion == b.IfVersion && a.IfAbsent == b.IfAbsent && a.N == b.N &&
         a.After == b.After && a.Limit == b.Limit;
}

void AppendKVEntry(std::string& dst, bool found, const KVValueView& value, std::optional<std::string_view> version,
                   std::int64_t expires, std::string_view key) {
  // The whole entry through one stretch of room, its bound known from the
  // sizes: a map header, five keys, a bool, the value, the version, the
  // expiry and the key.
  using namespace internal;
  const bool key_str = !key.empty() && ValidText(key);  // a key goes as str when it is UTF-8, else as bin
  // Example: an Int value takes kPutBytesMost + kPutIntMost of room, because max picks the larger
  // size, while a 100-byte bin takes kPutBytesMost + 100. A version adds its own size and the key
  // adds its bytes. The header, the five keys and the bool take one byte each.
  const std::size_t most = 1 + 5 + 1 + (kPutBytesMost + std::max(value.Bytes.size(), kPutIntMost)) +
                           (version ? kPutBytesMost + version->size() : 0) + kPutIntMost + kPutBytesMost + key.size();
  const std::size_t old = dst.size();
  dst.resize_and_overwrite(old + most, [&](char* b, std::size_t) {
    // Writing starts one byte in; the header at old is filled last, once count is known.
    char* p = b + old + 1;
    unsigned count = 0;
    if (found) {
      *p++ = 1;
      *p++ = '\xc3';
      count++;
    }
    if (value.Kind != KVKind::Nothing) {
      *p++ = 2;
      if (value.Kind == KVKind::Int) {
        p = PutInt(p, value.Int);
      } else if (value.Kind == KVKind::Bytes) {
        p = PutBin(p, value.Bytes);
      } else {
        *p++ = '\xc0';
      }
      count++;
    }
    if (version) {
      *p++ = 3;
      p = PutBin(p, *version);
      count++;
    }
    if (expires != 0) {
      *p++ = 4;
      p = PutInt(p, expires);
      count++;
    }
    if (!key.empty()) {
      *p++ = 5;
      p = key_str ? PutStr(p, key) : PutBin(p, key);
      count++;
    }
    b[old] = static_cast<char>(0x80 | count);
    // The returned length trims the room left over.
    return static_cast<std::size_t>(p - b);
  });
}

void KVEntry::Append(std::string& dst) const {
  // The owned entry is viewed rather than copied, so both entry types share one encoding.
  const KVValueView v{.Kind = Value.Kind, .Int = Value.Int, .Bytes = Value.Bytes};
  std::optional<std::string_view> version;
  if (Version) version = *Version;
  AppendKVEntry(dst, Found, v, version, Expires, Key);
}

void KVEntry::decode(Decoder& d) {
  *this = {};
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Found = d.Bool(); break;
      case 2: ReadKVValue(d, Value); break;
      case 3: Version = std::string(d.Bin()); break;
      case 4: Expires = d.Int(); break;
      // The key is read into an owned string, with an integer key spelled as text.
      case 5: Key = d.KeyText(); break;
      default: break;
    }
    return true;
  });
}

// decode resets the entry itself.
quernhold::Error KVEntry::Decode(std::string_view body) {
  Decoder d(body);
  decode(d);
  return d.End();
}

void KVPage::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (More) m.Bool(1, true);
  optionalKey(m, 2, After);
  m.End();
}

quernhold::Error KVPage::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: More = d.Bool(); break;
      case 2: After = d.KeyText(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void KVCalls::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (!Calls.empty()) {
    m.Key(1);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Calls.size()));
    for (const KVOperation& op : Calls) {
      Map om = BeginMap(m.Buf());
      // The method travels in each operation's map as field 0, beside the call's own fields.
      om.Uint(0, op.Method);
      op.Call.appendFields(om);
      om.End();
    }
  }
  m.End();
}

quernhold::Error KVCalls::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    if (n != 1) return true;
    internal::ReadList(d, Calls, [&](KVOperation& op) {
      d.Fields([&](std::uint64_t k) {
        if (k == 0) {
          // Field 0 is the method, read as a 16-bit number; every other number goes to the call.
          op.Method = d.Uint16();
        } else {
          op.Call.decodeField(d, k);
        }
        return true;
      });
    });
    return true;
  });
  return d.End();
}

void KVResults::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Key(1);
  // Field 1 is written even for no entries, as an empty array.
  AppendArray(m.Buf(), static_cast<std::uint32_t>(Entries.size()));
  for (const KVEntry& e : Entries) e.Append(m.Buf());
  m.End();
}

quernhold::Error KVResults::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    if (n == 1) internal::ReadList(d, Entries, [&](KVEntry& e) { e.decode(d); });
    return true;
  });
  return d.End();
}

void KVAllowance::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (OK) m.Bool(1, true);
  optionalUint(m, 2, Left);
  optionalUint(m, 3, RetryAfter);
  if (!Windows.empty()) {
    m.Key(4);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Windows.size()));
    for (const KVWindowUsage& w : Windows) {
      Map wm = BeginMap(m.Buf());
      internal::OptStr(wm, 1, w.Name);
      optionalUint(wm, 2, w.Used);
      optionalUint(wm, 3, w.Limit);
      optionalUint(wm, 4, w.Left);
      optionalInt(wm, 5, w.ResetAt);
      wm.End();
    }
  }
  m.End();
}

quernhold::Error KVAllowance::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: OK = d.Bool(); break;
      case 2: Left = d.Uint(); break;
      case 3: RetryAfter = d.Uint(); break;
      case 4:
        internal::ReadList(d, Windows, [&](KVWindowUsage& w) {
          d.Fields([&](std::uint64_t k) {
            switch (k) {
              case 1: w.Name = d.Str(); break;
              case 2: w.Used = d.Uint(); break;
              case 3: w.Limit = d.Uint(); break;
              case 4: w.Left = d.Uint(); break;
              case 5: w.ResetAt = d.Int(); break;
              default: break;
            }
            return true;
          });
        });
        break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void KVConfigChange::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalUint(m, 1, Handle);
  // Set and Remove are written only when they are non-empty.
  if (!Set.empty()) {
    m.Key(2);
    internal::AppendValidStrs(m.Buf(), Set);
  }
  if (!Remove.empty()) {
    m.Key(3);
    internal::AppendValidStrs(m.Buf(), Remove);
  }
  m.End();
}

quernhold::Error KVConfigChange::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2: Set = d.Strs(); break;
      case 3: Remove = d.Strs(); break;
      default: break;
    }
    return true;
  });
  // Set must hold path and JSON pairs. It is checked after all fields are read; Remove has no such
  // check.
  readPairs(d, Set, "set");
  return d.End();
}

void KVKept::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalUint(m, 1, Changes);
  if (!Fields.empty()) {
    m.Key(2);
    internal::AppendValidStrs(m.Buf(), Fields);
  }
  m.End();
}

quernhold::Error KVKept::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Changes = d.Uint(); break;
      case 2: Fields = d.Strs(); break;
      default: break;
    }
    return true;
  });
  // Fields, like Set, must hold an even count of strings.
  readPairs(d, Fields, "fields");
  return d.End();
}

}  // namespace quernhold::server::wire
